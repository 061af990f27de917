/* The PTZ calls of Debian's libonvif (the library under onvif-util and onvif-gui, whose arrow
 * buttons send these calls), one step per line read from stdin, so a test can watch the dome
 * between steps:
 *   libonvif_ptz USER PASSWORD HOST PROFILE_INDEX
 *   move X Y Z   ContinuousMove (libonvif sends no Timeout)
 *   stop         Stop of pan-tilt
 *   preset N     GotoPreset
 * It finds HOST by libonvif's own multicast probe, as onvif-util does, prints "ready PROFILE"
 * once signed in and "ok STEP" or "error STEP: REASON" after each step. Exits 1 when the host is
 * not found or the sign-in fails.
 * libonvif signs every call of a session with the same nonce and a Created in milliseconds, so
 * two calls in one millisecond carry the same pair, which the bridge refuses as a replay: each
 * call here starts in a later millisecond than the last one ended in. */
#define _POSIX_C_SOURCE 200809L
#include <onvif.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* A call's Created lies between its start and its end: the next call starts in a later
 * millisecond than the one the last call ended in. */
static long long last_call_ended;

static void before_call(void) {
  const struct timespec tick = {0, 100000};
  while (now_ms() <= last_call_ended) nanosleep(&tick, NULL);
}

static int after_call(int result) {
  last_call_ended = now_ms();
  return result;
}

#define SPACED(call) (before_call(), after_call(call))

static int find_host(struct OnvifSession *session, struct OnvifData *data, const char *host) {
  char wanted[128];
  snprintf(wanted, sizeof wanted, "//%s:", host);
  int found = broadcast(session);
  for (int i = 0; i < found; i++) {
    prepareOnvifData(i, session, data);
    if (strstr(data->xaddrs, wanted)) return 0;
  }
  return -1;
}

static int run_step(char *line, struct OnvifData *data) {
  float x, y, z;
  char preset[16];
  if (sscanf(line, "move %f %f %f", &x, &y, &z) == 3) return SPACED(continuousMove(x, y, z, data));
  if (strncmp(line, "stop", 4) == 0) return SPACED(moveStop(PAN_TILT_STOP, data));
  if (sscanf(line, "preset %15s", preset) == 1) return SPACED(gotoPreset(preset, data));
  snprintf(data->last_error, sizeof data->last_error, "unknown step");
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: libonvif_ptz USER PASSWORD HOST PROFILE_INDEX\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct OnvifSession *session = calloc(1, sizeof *session);
  struct OnvifData *data = calloc(1, sizeof *data);
  if (!session || !data) return 1;
  initializeSession(session);
  if (find_host(session, data, argv[3]) != 0) {
    printf("error find: no camera at %s answered the probe\n", argv[3]);
    return 1;
  }
  snprintf(data->username, sizeof data->username, "%s", argv[1]);
  snprintf(data->password, sizeof data->password, "%s", argv[2]);
  if (SPACED(getTimeOffset(data)) || SPACED(getCapabilities(data)) ||
      SPACED(getProfileToken(data, atoi(argv[4]))) || SPACED(getProfile(data))) {
    printf("error sign-in: %s\n", data->last_error);
    return 1;
  }
  printf("ready %s\n", data->profileToken);
  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    if (run_step(line, data) == 0)
      printf("ok %s\n", line);
    else
      printf("error %s: %s\n", line, data->last_error);
  }
  closeSession(session);
  free(session);
  free(data);
  return 0;
}
