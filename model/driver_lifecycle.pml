/*
 * The lifecycle of one driver object: host threads, the repeat worker, the tour workers, the
 * settings saver, the object lock, the tour-control lock, the saver's lock, the settings file's
 * lock (which another process may hold), the events, the bounded joins and the lifetime count.
 * model/README.md maps every process and step to the code it stands for; change both together.
 *
 * One step of the model is one stretch of the code between two points where another thread
 * can make a difference: a lock taken, a wait, a value shared without a lock.
 *
 * Abstractions:
 * - Time: a timed wait may end by time-out while the budget of TICKS lasts; a bounded join may
 *   end by time-out whenever its thread has not ended yet (a loaded machine can hold any
 *   thread past any bound).
 * - SendFn returns at once or, on a worker once the host has nothing left to call but Release,
 *   outstays every bound: it returns only after Release has returned.
 * - Frames: which command, the address in each of the two frames, the address each checksum
 *   was taken over, and the speed word behind each of the two speed bytes.
 *
 * - The settings file: a write is one step, the value read as it is made. Another process may
 *   hold the file's lock from the start until the host has made all its calls (OTHER_HOLDER).
 *   INLINE_SAVES leaves the saver out: every speed change writes at once (the larger run).
 *
 * Mutations are -D switches (MUT_...); scripts/model-check runs each and expects it to fail.
 */

#ifndef TICKS
#define TICKS 2
#endif
#ifndef HOSTS
#define HOSTS 2           /* host threads beside the main one */
#endif
#ifndef HOST_OPS
#define HOST_OPS 2        /* calls each of them makes */
#endif

/* A named check, for use inside atomic or d_step: spin reports the name when it fails. */
#define CHECK(name, cond) name = (cond); assert(name)

hidden byte every_host_call_returns;
hidden byte release_returns_within_bound;
hidden byte no_send_after_release;
hidden byte object_freed_exactly_once;
hidden byte object_not_touched_after_free;
hidden byte stop_frames_sent_before_return;
hidden byte no_visit_after_stop_tour;
hidden byte frame_built_under_lock;
hidden byte frame_whole;
hidden byte settings_file_holds_host_speed;
hidden byte lock_free_when_destroyed;
hidden byte tour_resources_live;

/* thread generations: 0 the repeat worker, 1.. the tour workers and the settings savers; one
   tour list per start */
#define MAXGEN (2 * HOSTS * HOST_OPS + 2)
#define MAXLIST (HOSTS * HOST_OPS + 2)

/* RepeatState */
#define EXIT 0
#define REPEATING 1
#define IDLE 2

/* command codes */
#define C_MOVE 1
#define C_STOP 16
#define C_PRESET 25
#define C_SPEED 160
#define C_START_TOUR 161
#define C_STOP_TOUR 162

/* what the frame buffer holds */
#define K_MOVE 1
#define K_PRESET 2
#define K_STOP 3

#define M_REPEAT 0
#define M_DIRECT 100

/* wait results */
#define SIGNALLED 0
#define TIMEDOUT 1
#define FAILED 2

/* speed words: 0 the stored default, host h sets h, a tour visit sets TOUR_SPEED */
#define TOUR_SPEED 5
#define PRESET_SPEED 7

/* the object */
bit freed;
byte refs = 1;                                /* lifetimeRefs */
byte olOwner; byte olDepth;                   /* objectLock: owner is _pid + 1 */
byte tclOwner;                                /* tourControlLock */
bit wakeSig;                                  /* wakeEvent */
byte repeatState = IDLE;
byte lastCommand = C_STOP;
byte addr;                                    /* linkWord's address */
byte fKind; byte fA1; byte fA2; byte fCk1; byte fCk2; byte fS1; byte fS2;
byte speedWord;
byte hostSpeedWord;                           /* the host's last speed, never a tour's */
byte svOwner;                                 /* the settings saver's lock */
bit pending; bit running; bit closing;        /* the saver's state */
bit due = 1;                                  /* the last write is an interval old, or none */
byte saverGen;                                /* the saver thread whose handle is open, 0 none */
byte tourList;                                /* list id, 0 null */
bit listLive[MAXLIST];
byte nextList = 1;
byte tourThread;                              /* generation whose handle is open, 0 null */
byte tourLock;                                /* generation whose lock is installed, 0 null */
bit tlAlive[MAXGEN];                          /* tour locks; each section under one is one step */
byte tseGen;                                  /* tourStopEvent: generation of its event, 0 null */
bit tseAlive[MAXGEN]; bit tseSig[MAXGEN];
bit tourWorkerAbandoned;
byte nextGen = 1;

/* the platform's state of each thread, which outlives the object */
bit tsDone[MAXGEN]; bit tsAbandoned[MAXGEN];

/* the world around it */
byte ticks = TICKS;
byte fileSpeed;                               /* the settings file */
byte flOwner;                                 /* its writers' lock: 0, or OTHER_PROCESS */
bit dropped;                                  /* Release dropped a save: the lock stayed held */
byte hostsFinished;
bit hostsDone; bit releaseReturned;
byte stoppedUpTo;                             /* tour generations ended by a returned stop_tour */
bit stopSent[8];                              /* per _pid: a direct stop went to SendFn */

#define TOUCH CHECK(object_not_touched_after_free, !freed)

/* RecursiveLock: taking it is the guard of an atomic step that runs up to the next wait */
#define OBJECT_LOCK_FREE (olOwner == 0 || olOwner == _pid + 1)
#define TAKE_OBJECT_LOCK TOUCH; olOwner = _pid + 1; olDepth++
#define DROP_OBJECT_LOCK assert(olOwner == _pid + 1); olDepth--; if :: olDepth == 0 -> olOwner = 0 :: else fi
#define TCL_FREE (tclOwner == 0)
#define SV_FREE (svOwner == 0)
#define TAKE_SV TOUCH; svOwner = _pid + 1
#define DROP_SV assert(svOwner == _pid + 1); svOwner = 0
#define OTHER_PROCESS 255
#define TAKE_TCL TOUCH; assert(tclOwner == 0); tclOwner = _pid + 1
#define DROP_TCL assert(tclOwner == _pid + 1); tclOwner = 0

/* SendFn, called with the object lock held: the call starts ... */
inline send_start(mode) {
    TOUCH;
    CHECK(frame_built_under_lock, olOwner == _pid + 1);
    CHECK(no_send_after_release, !releaseReturned);
    CHECK(frame_whole, fA1 == fCk1 && fA2 == fCk2 && fA1 == fA2 && fA1 == addr && fS1 == fS2);
    if :: fKind == K_STOP && mode == M_DIRECT -> stopSent[_pid] = 1 :: else fi
}
/* ... and returns at once or, on a worker, possibly only after Release has returned */
inline send_return() {
    if
    :: hostsDone && !releaseReturned -> releaseReturned
    :: true
    fi
}

/* encode_command: bytes 0-1 as SetAddress left them, the second frame's address from
   linkWord, one load of speedWord */
inline encode(kind) {
    CHECK(frame_built_under_lock, olOwner == _pid + 1);
    fKind = kind; fCk1 = fA1; fA2 = addr; fCk2 = addr;
    fS1 = (kind == K_MOVE -> speedWord : (kind == K_PRESET -> PRESET_SPEED : 0));
#ifndef MUT_TORN_SPEED
    fS2 = fS1
#endif
}
#ifdef MUT_TORN_SPEED
/* the second speed byte from a second load of speedWord, a step later */
#define SECOND_SPEED_LOAD fS2 = (fKind == K_MOVE -> speedWord : (fKind == K_PRESET -> PRESET_SPEED : 0))
#endif

/* enter_repeat_state: false, changing nothing, once Release has set Exit */
inline enter_repeat_state(next) {
    if :: repeatState != EXIT -> repeatState = next; entered = 1 :: else -> entered = 0 fi
}

inline arm_repeat() {
#ifdef MUT_REARM_AFTER_EXIT
    repeatState = REPEATING; entered = 1;
#else
    enter_repeat_state(REPEATING);
#endif
    if :: entered -> TOUCH; wakeSig = 1 :: else fi
}

/* the lifetime count: the last one out tears the object down */
inline drop_lifetime_ref() {
    d_step { refs--; last = (refs == 0) };
    if
    :: last ->
        d_step {
            TOUCH;
            CHECK(lock_free_when_destroyed, olOwner == 0 && tclOwner == 0 && svOwner == 0);
            CHECK(object_freed_exactly_once, !freed);
            freed = 1
        }
    :: else
    fi
}

/* Thread::join_for: true once the thread has ended, false at the bound; on Windows a thread
   past its entry but not yet gone can still time the join out */
inline join_for(g) {
    if
    :: tsDone[g] -> ok = 1
    :: true -> ok = 0
    fi
}

/* abandon_worker over Thread::abandon: a late thread is left to finish, never killed */
#ifdef MUT_KILL_LATE_WORKER
/* the thread is ended outright where it stands, holding whatever it holds */
bit killed[MAXGEN];
#define RUNS_UNTIL_KILLED(g) provided (!killed[g])
inline abandon_worker(g) {
    d_step { if :: !tsDone[g] -> killed[g] = 1; tsDone[g] = 1 :: else fi; abandoned = 0 }
}
#else
#define RUNS_UNTIL_KILLED(g)
inline abandon_worker(g) {
    d_step {
#ifndef MUT_MISSING_LIFETIME_REF
        refs++;
#endif
        if :: !tsDone[g] -> tsAbandoned[g] = 1 :: else fi
    };
    if
    :: tsAbandoned[g] -> abandoned = 1
    :: else ->
        abandoned = 0;
#ifndef MUT_MISSING_LIFETIME_REF
        refs--
#endif
    fi
}
#endif

/* a timed wait on the tourStopEvent field */
inline wait_tour_stop() {
    e = tseGen;
    if
    :: e == 0 -> result = FAILED
    :: else ->
        atomic {
            if
            :: tseSig[e] -> result = SIGNALLED
            :: !tseSig[e] && ticks > 0 -> ticks--; result = TIMEDOUT
            :: !tseAlive[e] -> CHECK(tour_resources_live, 0)
            fi
        }
    fi
}

inline stop_tour() {
    atomic {
        TCL_FREE -> TAKE_TCL;
        g = tourThread;
        if
        :: g != 0 -> CHECK(tour_resources_live, tseGen != 0 && tseAlive[tseGen]); tseSig[tseGen] = 1
        :: else
        fi
    };
    if
    :: g != 0 ->
        join_for(g);
        abandoned = 0;
        if
        :: !ok ->
            tourWorkerAbandoned = 1;
            abandon_worker(g);
            if :: !abandoned -> tourWorkerAbandoned = 0 :: else fi
        :: else
        fi;
        d_step {
            tourThread = 0;
            if
            :: !abandoned ->
                tseAlive[tseGen] = 0; tseGen = 0;
                tlAlive[tourLock] = 0; tourLock = 0
            :: else
            fi
        }
    :: else
    fi;
    /* free the list, under the tour lock while one exists */
    atomic {
        if
        :: tourList != 0 ->
            if :: tourLock != 0 -> CHECK(tour_resources_live, tlAlive[tourLock]) :: else fi;
            listLive[tourList] = 0; tourList = 0
        :: else
        fi;
        stoppedUpTo = nextGen - 1;
        DROP_TCL
    }
}

inline start_tour() {
    atomic {
        TCL_FREE -> TAKE_TCL;
        list = nextList; nextList++; listLive[list] = 1; replaced = tourList;
        if :: tourLock == 0 -> tourList = list :: else fi
    };
    if
    :: tourLock != 0 ->
        atomic { CHECK(tour_resources_live, tlAlive[tourLock]); tourList = list }
    :: else
    fi;
    atomic {
        if :: replaced != 0 -> CHECK(tour_resources_live, listLive[replaced]); listLive[replaced] = 0 :: else fi;
        if
#ifdef MUT_RESTART_WHILE_ABANDONED
        :: tourThread == 0 ->
#else
        :: tourThread == 0 && !tourWorkerAbandoned ->
#endif
            g = nextGen; nextGen++;
            tseGen = g; tseAlive[g] = 1; tseSig[g] = 0;
            tourLock = g; tlAlive[g] = 1;
            tourThread = g;
            run TourWorker(g)
        :: else          /* a running tour reads the new list; after an abandoned one, result 3 */
        fi;
        DROP_TCL
    }
}

/* The settings file's lock is tried for a bounded time: taken when free, else busy (the real
   wait of 20, 100 or 500 ms ends without it only when another writer held it throughout). The
   value is read once the lock is held, and the write is one step: a write that takes long is a
   lock held long, which the other process stands for. */
inline caller_write() {
    atomic {
        TOUCH;
        if
        :: flOwner == 0 -> busy = 0;
#if defined(MUT_SPEED_WRITE_BACK)
            fileSpeed = speedWord
#elif defined(MUT_SPEED_WRITE_STALE)
            fileSpeed = id
#else
            fileSpeed = hostSpeedWord
#endif
#ifndef MUT_CALLER_WAITS_FOR_FILE
        :: flOwner != 0 -> busy = 1
#endif
        fi
    }
}

inline saver_write() {
    atomic {
        TOUCH;
        if
        :: flOwner == 0 -> busy = 0;
#if defined(MUT_SPEED_WRITE_BACK)
            fileSpeed = speedWord
#else
            fileSpeed = hostSpeedWord
#endif
        :: flOwner != 0 -> busy = 1
        fi
    }
}

/* hand_to_saver, with the saver's lock held: the previous saver has ended its work and is only
   returning; it is joined, then a new one starts; the lock is dropped */
inline start_saver() {
    if :: saverGen != 0 -> tsDone[saverGen]; saverGen = 0 :: else fi;
    atomic { sg = nextGen; nextGen++; saverGen = sg; running = 1; run Saver(sg); DROP_SV }
}

/* one host call of PtzControl or SetAddress; the host's own sends return at once */
inline host_call() {
    if
    :: atomic {
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            encode(K_MOVE); arm_repeat(); lastCommand = C_MOVE;
#ifndef MUT_TORN_SPEED
            DROP_OBJECT_LOCK
#endif
        };
#ifdef MUT_TORN_SPEED
        d_step { SECOND_SPEED_LOAD; DROP_OBJECT_LOCK }
#endif
    :: atomic {
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            encode(K_PRESET); send_start(M_DIRECT); arm_repeat(); lastCommand = C_PRESET;
            DROP_OBJECT_LOCK
        }
    :: atomic {
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            stopSent[_pid] = 0;
            encode(K_STOP);
#ifdef MUT_STOP_DEFERRED
            arm_repeat();
#else
            enter_repeat_state(IDLE);
            if :: entered -> TOUCH; wakeSig = 0 :: else fi;
            lastCommand = C_STOP;
            send_start(M_DIRECT);
#endif
            DROP_OBJECT_LOCK;
            CHECK(stop_frames_sent_before_return, stopSent[_pid])
        }
    :: atomic {
            /* the speed change */
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            speedWord = id;
            hostSpeedWord = id;
            if
            :: lastCommand == C_MOVE -> encode(K_MOVE); arm_repeat(); lastCommand = C_MOVE
            :: else
            fi;
            DROP_OBJECT_LOCK
        };
        /* SettingsSaver::save: write here when the file's lock is free and the interval is
           over with no saver running, else leave it to the saver */
#ifdef INLINE_SAVES
        caller_write()
#else
        atomic {
            SV_FREE -> TAKE_SV;
            if
            :: running || !due -> pending = 1; writeHere = 0; start = !running
            :: else -> due = 0; writeHere = 1; start = 0
            fi;
            if :: !start -> DROP_SV :: else fi
        };
        if :: start -> start_saver() :: else fi;
        if
        :: writeHere ->
            caller_write();
            if
            :: busy ->
                atomic { SV_FREE -> TAKE_SV; pending = 1; start = !running; if :: !start -> DROP_SV :: else fi };
                if :: start -> start_saver() :: else fi
            :: else
            fi
        :: else
        fi;
        d_step { writeHere = 0; start = 0; busy = 0; sg = 0 }   /* locals back to one state */
#endif
    :: atomic { OBJECT_LOCK_FREE -> TOUCH };   /* 161 waits out a send in progress */
        start_tour()
    :: atomic { OBJECT_LOCK_FREE -> TOUCH };   /* 162 likewise */
        stop_tour()
#ifdef MUT_SETADDRESS_UNLOCKED
    :: addr = 3 - addr;
        atomic {
            CHECK(frame_built_under_lock, olOwner == _pid + 1);
            fA1 = addr; fCk1 = addr; fA2 = addr; fCk2 = addr
        }
#else
    :: atomic {
            /* SetAddress */
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            addr = 3 - addr;
            CHECK(frame_built_under_lock, olOwner == _pid + 1);
            fA1 = addr;
#ifndef MUT_SETADDRESS_LEAVES_FRAMES
            fCk1 = addr; fA2 = addr; fCk2 = addr;
#endif
            DROP_OBJECT_LOCK
        }
#endif
    fi
}

/* the platform's trampoline: notes the end; an abandoned thread runs its exit hook */
inline thread_exit(g) {
    d_step { tsDone[g] = 1; hook = tsAbandoned[g] }
}

proctype RepeatWorker() RUNS_UNTIL_KILLED(0) {
    bit hook; bit last; bit sendNow;
    atomic { TOUCH; if :: repeatState == EXIT -> goto ended :: else fi };
    do
    :: atomic {
            /* wait_for(waitTimeout) on wakeEvent */
            TOUCH;
            if
            :: wakeSig -> skip
            :: !wakeSig && ticks > 0 -> ticks--
            fi
        };
#ifdef MUT_SEND_AFTER_RELEASE
        sendNow = (repeatState == REPEATING);
        atomic {
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            if :: sendNow -> wakeSig = 0; send_start(M_REPEAT) :: else fi
        };
#else
        atomic {
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
            sendNow = (repeatState == REPEATING);
            if :: sendNow -> wakeSig = 0; send_start(M_REPEAT) :: else fi
        };
#endif
        if :: sendNow -> send_return() :: else fi;
        atomic {
            DROP_OBJECT_LOCK;
            TOUCH;
            if :: repeatState == EXIT -> break :: else fi
        }
    od;
ended:
    thread_exit(0);
    if :: hook -> drop_lifetime_ref() :: else fi
}

proctype TourWorker(byte gen) RUNS_UNTIL_KILLED(gen) {
    bit hook; bit last; bit entered; bit visitGoes; byte e; byte result; byte t;
    wait_tour_stop();                    /* the start delay */
    if :: result != TIMEDOUT -> goto ended :: else fi;
    do
    :: atomic {
            /* read one entry under the tour lock */
            TOUCH;
            t = tourLock;
            CHECK(tour_resources_live, t != 0 && tlAlive[t]);
#ifndef MUT_NO_STOP_CHECK_UNDER_TOUR_LOCK
            if :: tseGen != 0 && tseSig[tseGen] -> goto ended :: else fi;
#endif
            CHECK(tour_resources_live, tourList != 0 && listLive[tourList]);
            speedWord = TOUR_SPEED
        };
        atomic {
            /* the visit: control(kGotoPreset, ..., true) */
            OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK;
#ifdef MUT_VISIT_NOT_HELD_BACK
            visitGoes = 1;
#else
            visitGoes = !tourWorkerAbandoned;
#endif
            if
            :: visitGoes ->
                CHECK(no_visit_after_stop_tour, gen > stoppedUpTo);
                encode(K_PRESET);
                send_start(M_DIRECT)
            :: else -> DROP_OBJECT_LOCK
            fi
        };
        if
        :: visitGoes ->
            send_return();
            atomic { arm_repeat(); lastCommand = C_PRESET; DROP_OBJECT_LOCK }
        :: else
        fi;
        wait_tour_stop();                /* the dwell */
        if :: result != TIMEDOUT -> break :: else fi
    od;
ended:
    thread_exit(gen);
    if
    :: hook ->
        /* abandoned_tour_worker_exit */
        atomic {
            TCL_FREE -> TAKE_TCL;
            CHECK(tour_resources_live, tseGen != 0 && tourLock != 0);
            tseAlive[tseGen] = 0; tseGen = 0;
            tlAlive[tourLock] = 0; tourLock = 0;
            tourWorkerAbandoned = 0;
            DROP_TCL
        };
        drop_lifetime_ref()
    :: else
    fi
}

/* SettingsSaver::serve: after an interval it writes the latest speed if one is pending and
   ends otherwise; a busy file leaves the write pending; closing (Release) makes one last try.
   Its decision under its lock and the write that follows are one step: what another thread can
   do in between (set pending again) leads to one more write of the latest speed either way. */
proctype Saver(byte gen) RUNS_UNTIL_KILLED(gen) {
    bit hook; bit last; bit busy;
    do
    :: atomic {
            SV_FREE -> TAKE_SV;
            if
            :: closing && pending -> pending = 0; saver_write(); dropped = busy; busy = 0
            :: !closing && due && pending -> pending = 0; due = 0; saver_write(); pending = busy; busy = 0
#ifdef MUT_SAVER_ENDS_WITH_PENDING
            :: closing || due -> running = 0; DROP_SV; thread_exit(gen); break
#else
            :: (closing || due) && !pending -> running = 0; DROP_SV; thread_exit(gen); break
#endif
            :: !closing && !due ->
                DROP_SV;
                /* the interval's wait on the saver's event, which Release sets */
                if :: closing -> skip :: ticks > 0 -> ticks--; due = 1 :: !pending -> due = 1 fi
            fi;
            if :: svOwner == _pid + 1 -> DROP_SV :: else fi
        }
    od;
    if :: hook -> drop_lifetime_ref() :: else fi
}

/* Another process that writes the file may hold its lock from the start (init chooses) until
   the host has made all its calls: a holder that keeps it for long. */
active proctype OtherProcess() {
end_holding:
    atomic { flOwner == OTHER_PROCESS && hostsFinished == HOSTS -> flOwner = 0 }
}

proctype Host(byte id) {
    byte n; bit entered; byte g; bit ok; bit abandoned; byte list; byte replaced;
    bit writeHere; bit start; bit busy; byte sg;
    do
    :: n < HOST_OPS -> host_call(); n++
    :: else -> break
    od;
    hostsFinished++
}

/* the host's main thread: FactroyCXDrv, SetAddress, two more host threads, Release */
init {
    bit last; byte g; bit ok; bit abandoned;
    atomic {
        speedWord = fileSpeed; hostSpeedWord = speedWord;
#if defined(OTHER_HOLDER) || defined(MUT_CALLER_WAITS_FOR_FILE)
        if :: flOwner = OTHER_PROCESS :: skip fi;
#endif
        run RepeatWorker();
        addr = 1; fA1 = 1; fCk1 = 1; fA2 = 1; fCk2 = 1;
        run Host(1);
        run Host(2);
#if HOSTS > 2
        run Host(3)
#endif
    };
    hostsFinished == HOSTS;
    hostsDone = 1;

    /* Release */
    stop_tour();
#ifdef MUT_RELEASE_TAKES_LOCK
    atomic { OBJECT_LOCK_FREE -> TAKE_OBJECT_LOCK; repeatState = EXIT; wakeSig = 1; DROP_OBJECT_LOCK };
#else
    d_step { TOUCH; repeatState = EXIT; wakeSig = 1 };
#endif
    join_for(0);
    if :: !ok -> abandon_worker(0) :: else fi;
    /* stop_settings_saver */
    atomic { SV_FREE -> TAKE_SV; closing = 1; DROP_SV };
#ifndef MUT_SAVER_NOT_JOINED
    if
    :: saverGen != 0 ->
        join_for(saverGen);
        if :: !ok -> abandon_worker(saverGen) :: else fi
    :: else
    fi;
#endif
    drop_lifetime_ref();
    releaseReturned = 1
}

/* Runs only when nothing else can: at the end, or in a deadlock. */
active proctype Watchdog() {
    atomic {
        timeout ->
        CHECK(every_host_call_returns, hostsDone);
        CHECK(release_returns_within_bound, releaseReturned);
        CHECK(object_freed_exactly_once, freed);
        CHECK(settings_file_holds_host_speed,
              (fileSpeed == hostSpeedWord || dropped) && fileSpeed != TOUR_SPEED)
    }
}
