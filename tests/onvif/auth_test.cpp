// Authentication: the UsernameToken's skew window and nonce cache on a clock the test moves,
// HTTP Digest with MD5 and SHA-256 and its nonce counts, and what the front asks of whom.
#include "onvif_fixture.h"
#include "tools/onvif/crypto.h"
#include "tools/onvif/http_digest.h"
#include "tools/onvif/username_token.h"

namespace vesk::tool::onvif::test {
namespace {

using std::chrono::seconds;

// This operation needs credentials, unlike GetSystemDateAndTime, so the service tests post it bare
// to draw the 401 and its WWW-Authenticate challenges, and signed to check sign-in.
const std::string kGetHostname = "<GetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// Builds a WS-Security UsernameToken whose digest is base64 of SHA-1 over the raw nonce, Created
// and password, with the nonce itself sent base64-encoded. A change to either nonce or Created
// changes the digest, so each nonce and Created pair is a distinct token.
UsernameToken token(const std::string& password, const std::string& nonce,
                    const std::string& created, const std::string& user = kUser) {
    return {user, base64_encode(hash_bytes(HashKind::Sha1, nonce + created + password)),
            "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest",
            base64_encode(nonce), created};
}

class TokenWindowTest : public ::testing::Test {
protected:
    // One account; any other user name gets UnknownUser.
    Credentials users_{std::map<std::string, std::string>{{kUser, kPassword}}};
    // 2026-12-15T06:00:00Z
    WallClock::time_point now_ = WallClock::time_point(seconds(1797314400));
    // Skew of 60 s and room for three remembered tokens. The lambda reads now_ on every check, so
    // a test moves time by adding to now_ instead of sleeping.
    UsernameTokenCheck check_{users_, [this] { return now_; }, seconds(60), 3};
};

TEST_F(TokenWindowTest, CreatedMustLieWithinTheWindowInAnyZoneForm) {
    struct Case {
        std::string created;
        TokenVerdict verdict;
    };
    // With now at 06:00:00Z, Created may lie up to 60 s either side: exactly 60 s early still
    // passes, 60.001 s late does not. Offsets are applied first, so 08:00:30.5+02:00 is
    // 06:00:30.5Z and passes, while 06:00:30+02:00 is 04:00:30Z and is out. A missing zone, a
    // space for the T and a year 0026 are all BadCreated.
    const std::vector<Case> cases = {
        {"2026-12-15T06:00:00Z", TokenVerdict::Accepted},
        {"2026-12-15T06:00:59.999Z", TokenVerdict::Accepted},
        {"2026-12-15T05:59:00.000Z", TokenVerdict::Accepted},
        {"2026-12-15T08:00:30.5+02:00", TokenVerdict::Accepted},
        {"2026-12-15T01:30:30-04:30", TokenVerdict::Accepted},
        {"2026-12-15T06:01:00.001Z", TokenVerdict::OutOfWindow},
        {"2026-12-15T05:58:59.999Z", TokenVerdict::OutOfWindow},
        {"2026-12-15T06:00:30+02:00", TokenVerdict::OutOfWindow},
        {"2026-12-15T06:00:00", TokenVerdict::BadCreated},
        {"2026-12-15 06:00:00Z", TokenVerdict::BadCreated},
        {"0026-12-15T06:00:00Z", TokenVerdict::BadCreated},
    };
    // A cache of 100, so the eleven cases never fill it, and a new nonce each time, so none is a
    // replay; with the right password and a known user, only Created decides the verdict.
    UsernameTokenCheck roomy(users_, [this] { return now_; }, seconds(60), 100);
    int nonce = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.created);
        EXPECT_EQ(roomy.check(token(kPassword, "nonce-" + std::to_string(++nonce), c.created)), c.verdict);
    }
}

TEST_F(TokenWindowTest, ANonceIsTakenOnceWhileItsCreatedIsInTheWindow) {
    const UsernameToken first = token(kPassword, "once", "2026-12-15T06:00:00.250Z");
    EXPECT_EQ(check_.check(first), TokenVerdict::Accepted);
    EXPECT_EQ(check_.check(first), TokenVerdict::Replayed);
    now_ += seconds(59);
    // At 06:00:59, Created 06:00:00.250 is 58.75 s old, still inside the window, so the pair is
    // still remembered.
    EXPECT_EQ(check_.check(first), TokenVerdict::Replayed);
    // Past the window the nonce is forgotten, and the token is too old anyway.
    now_ += seconds(3);
    // At 06:01:02 Created is 61.75 s old, so the verdict is OutOfWindow rather than Replayed.
    EXPECT_EQ(check_.check(first), TokenVerdict::OutOfWindow);
    // A client that reuses its nonce with a fresh Created each time signs in each time: the
    // pair is the token (its digest differs). The same pair again is refused.
    for (const char* created : {"2026-12-15T06:01:02Z", "2026-12-15T06:01:03Z", "2026-12-15T06:01:02.5Z"}) {
        // The first entry has left, so these three pairs fill the three-place cache exactly.
        EXPECT_EQ(check_.check(token(kPassword, "again", created)), TokenVerdict::Accepted) << created;
    }
    // The cache is full, yet a repeated pair is reported as Replayed, not TooBusy.
    EXPECT_EQ(check_.check(token(kPassword, "again", "2026-12-15T06:01:03Z")), TokenVerdict::Replayed);
    // At 06:01:02 this Created is 121 s old, so it is refused on time before anything else.
    EXPECT_EQ(check_.check(token(kPassword, "again", "2026-12-15T05:59:01Z")), TokenVerdict::OutOfWindow);
}

TEST_F(TokenWindowTest, TokensAreForgottenInTheOrderTheirCreatedLeavesTheWindow) {
    // Taken in another order than they run out: at 06:01:01, 06:00:11 and 06:00:31.
    EXPECT_EQ(check_.check(token(kPassword, "late", "2026-12-15T06:00:00Z")), TokenVerdict::Accepted);
    EXPECT_EQ(check_.check(token(kPassword, "early", "2026-12-15T05:59:10Z")), TokenVerdict::Accepted);
    EXPECT_EQ(check_.check(token(kPassword, "middle", "2026-12-15T05:59:30Z")), TokenVerdict::Accepted);
    // Three entries fill the cache, so a fourth new nonce is TooBusy; being refused, it is not
    // stored and can be offered again later.
    EXPECT_EQ(check_.check(token(kPassword, "next", "2026-12-15T06:00:00Z")), TokenVerdict::TooBusy);

    now_ += seconds(12);  // 06:00:12: only "early" may go
    EXPECT_EQ(check_.check(token(kPassword, "next", "2026-12-15T06:00:12Z")), TokenVerdict::Accepted);
    // "next" took the place "early" left, so the cache is full again.
    EXPECT_EQ(check_.check(token(kPassword, "after", "2026-12-15T06:00:12Z")), TokenVerdict::TooBusy);
    // At 06:00:12, "middle" has 18 s of window left and "late" 48 s, so both are still refused as
    // replays.
    EXPECT_EQ(check_.check(token(kPassword, "middle", "2026-12-15T05:59:30Z")), TokenVerdict::Replayed);
    EXPECT_EQ(check_.check(token(kPassword, "late", "2026-12-15T06:00:00Z")), TokenVerdict::Replayed);

    now_ += seconds(20);  // 06:00:32: "middle" goes too
    // "after" was refused for room earlier and never stored, so the same nonce and Created now
    // pass, being 20 s old.
    EXPECT_EQ(check_.check(token(kPassword, "after", "2026-12-15T06:00:12Z")), TokenVerdict::Accepted);
    // "late" is 32 s old, still inside its window.
    EXPECT_EQ(check_.check(token(kPassword, "late", "2026-12-15T06:00:00Z")), TokenVerdict::Replayed);
}

TEST_F(TokenWindowTest, ATokenCreatedAheadOfTheClockIsRememberedUntilItsCreatedLeavesTheWindow) {
    // Created 50 s ahead, inside the 60 s skew: valid until 06:01:50, so remembered as long.
    const UsernameToken ahead = token(kPassword, "ahead", "2026-12-15T06:00:50Z");
    EXPECT_EQ(check_.check(ahead), TokenVerdict::Accepted);
    now_ += seconds(100);  // 06:01:40, 100 s after it was first taken
    // Entries are kept until Created leaves the window, not for a fixed time after they are taken:
    // 100 s after first use it is still a replay.
    EXPECT_EQ(check_.check(ahead), TokenVerdict::Replayed);
    now_ += seconds(10);  // 06:01:50: the last moment it is valid
    EXPECT_EQ(check_.check(ahead), TokenVerdict::Replayed);
    now_ += seconds(1);
    // 06:01:51 is 61 s after Created, so the token is now out of the window.
    EXPECT_EQ(check_.check(ahead), TokenVerdict::OutOfWindow);
}

TEST_F(TokenWindowTest, WrongPasswordsAndTextPasswordsDoNotFillTheCache) {
    // A wrong digest is refused, and n1 stays free, as the accepted n1 below shows.
    EXPECT_EQ(check_.check(token("guess", "n1", "2026-12-15T06:00:00Z")), TokenVerdict::WrongPassword);
    // Same nonce under a user not in Credentials: UnknownUser, and n1 is still not taken.
    EXPECT_EQ(check_.check(token(kPassword, "n1", "2026-12-15T06:00:00Z", "nobody")), TokenVerdict::UnknownUser);
    UsernameToken text = token(kPassword, "n2", "2026-12-15T06:00:00Z");
    text.passwordType = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
    text.password = kPassword;
    // A text password is refused even when it is the right one.
    EXPECT_EQ(check_.check(text), TokenVerdict::NotDigest);
    // The cache holds 3: the refused ones above took no room.
    for (const char* nonce : {"n1", "n2", "n3"}) {
        // Each pass stores its pair, so after the loop all three places are taken.
        EXPECT_EQ(check_.check(token(kPassword, nonce, "2026-12-15T06:00:00Z")), TokenVerdict::Accepted);
    }
    // Refused for room and not stored, which is why n4 can sign in later.
    EXPECT_EQ(check_.check(token(kPassword, "n4", "2026-12-15T06:00:00Z")), TokenVerdict::TooBusy);
    // A stop is never refused for a full cache: it goes through unremembered. What is
    // remembered is still refused.
    constexpr auto kTake = UsernameTokenCheck::Nonce::Take;
    const UsernameToken stop = token(kPassword, "n5", "2026-12-15T06:00:00Z");
    EXPECT_EQ(check_.check(stop, kTake, WhenFull::AcceptUnremembered), TokenVerdict::Accepted);
    // n2 is still stored, so waiving the room check does not let it through twice.
    EXPECT_EQ(check_.check(token(kPassword, "n2", "2026-12-15T06:00:00Z"), kTake, WhenFull::AcceptUnremembered),
              TokenVerdict::Replayed);
    // The password check still applies under AcceptUnremembered.
    EXPECT_EQ(check_.check(token("guess", "n6", "2026-12-15T06:00:00Z"), kTake, WhenFull::AcceptUnremembered),
              TokenVerdict::WrongPassword);
    // At 06:01:02 all three stored entries, created at 06:00:00, have left the window and free
    // their places; n4 needs a fresh Created because the old one is now out of window too.
    now_ += seconds(62);
    EXPECT_EQ(check_.check(token(kPassword, "n4", "2026-12-15T06:01:02Z")), TokenVerdict::Accepted);
}

// Builds an HTTP Digest Authorization header with qop=auth: HA1 over user, realm vesk and
// password, HA2 over POST and the uri, and the response over HA1, nonce, count, a fixed cnonce,
// qop and HA2. The signed uri is independent of the path the request is sent to, which lets a test
// sign for one path and post to another.
std::string digest_authorization(HashKind kind, const std::string& nonce, const std::string& count,
                                 const std::string& password, const std::string& uri = "/onvif/ptz_service",
                                 const std::string& user = kUser) {
    const std::string ha1 = hash_hex(kind, user + ":vesk:" + password);
    const std::string ha2 = hash_hex(kind, "POST:" + uri);
    const std::string response = hash_hex(kind, ha1 + ":" + nonce + ":" + count + ":c0ffee:auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"vesk\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", algorithm=" + (kind == HashKind::Md5 ? "MD5" : "SHA-256") +
           ", qop=auth, nc=" + count + ", cnonce=\"c0ffee\", response=\"" + response + "\"";
}

// Returns the value of the first nonce= field; 7 is the length of that prefix with its opening
// quote, and the value ends before the next quote.
std::string nonce_of(const std::string& challenge) {
    const std::size_t at = challenge.find("nonce=\"") + 7;
    return challenge.substr(at, challenge.find('"', at) - at);
}

TEST(HttpDigestTest, BothAlgorithmsAndGrowingCountsAreAcceptedReplaysAndStaleNoncesAreNot) {
    const Credentials users(std::map<std::string, std::string>{{kUser, kPassword}});
    WallClock::time_point now = WallClock::time_point(seconds(1797314400));
    HttpDigest digest(users, [&now] { return now; }, "vesk", seconds(60));
    // Without stale, two challenges are offered, SHA-256 first and MD5 second.
    const std::vector<std::string> offered = digest.challenges(false);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_NE(offered[0].find("algorithm=SHA-256"), std::string::npos);
    EXPECT_NE(offered[1].find("algorithm=MD5"), std::string::npos);
    // The nonce of the SHA-256 challenge is also signed with MD5 below and accepted, so the nonce
    // is not tied to one algorithm.
    const std::string nonce = nonce_of(offered[0]);
    for (const HashKind kind : {HashKind::Md5, HashKind::Sha256}) {
        // Each algorithm uses its own count on the shared nonce; repeating a count on that nonce
        // is Replayed.
        const std::string first = kind == HashKind::Md5 ? "00000001" : "00000002";
        EXPECT_EQ(digest.check(digest_authorization(kind, nonce, first, kPassword), "POST", "/onvif/ptz_service"),
                  DigestVerdict::Accepted);
        EXPECT_EQ(digest.check(digest_authorization(kind, nonce, first, kPassword), "POST", "/onvif/ptz_service"),
                  DigestVerdict::Replayed);
    }
    // Count 3 is unused, so only the password is wrong.
    EXPECT_EQ(digest.check(digest_authorization(HashKind::Md5, nonce, "00000003", "guess"), "POST", "/onvif/ptz_service"),
              DigestVerdict::WrongCredentials);
    // Signed for another path.
    EXPECT_EQ(digest.check(digest_authorization(HashKind::Md5, nonce, "00000004", kPassword), "POST", "/onvif/device_service"),
              DigestVerdict::Malformed);
    // A nonce the bridge did not make, and one past its life.
    std::string forged = nonce;
    // Swapping the last character between 0 and 1 always yields a string other than the issued
    // nonce.
    forged.back() = forged.back() == '0' ? '1' : '0';
    // A nonce the bridge never issued gets Stale, the same verdict as an expired one below.
    EXPECT_EQ(digest.check(digest_authorization(HashKind::Md5, forged, "00000001", kPassword), "POST", "/onvif/ptz_service"),
              DigestVerdict::Stale);
    // Nonces live 60 s here; at 61 s even the genuine one with an unused count is Stale.
    now += seconds(61);
    EXPECT_EQ(digest.check(digest_authorization(HashKind::Md5, nonce, "00000009", kPassword), "POST", "/onvif/ptz_service"),
              DigestVerdict::Stale);
    // challenges(true) marks the first offer stale=true.
    EXPECT_NE(digest.challenges(true)[0].find("stale=true"), std::string::npos);
}

TEST(HttpDigestTest, AFullCacheRefusesANewNonceButNeverAStop) {
    const Credentials users(std::map<std::string, std::string>{{kUser, kPassword}});
    WallClock::time_point now = WallClock::time_point(seconds(1797314400));
    // Room for one remembered nonce.
    HttpDigest digest(users, [&now] { return now; }, "vesk", seconds(60), 1);
    const std::string first = nonce_of(digest.challenges(false)[0]);
    now += seconds(1);
    // Issued a second after the first, so it differs from it.
    const std::string second = nonce_of(digest.challenges(false)[0]);
    ASSERT_NE(first, second);
    const auto check = [&](const std::string& nonce, const char* count, WhenFull whenFull) {
        return digest.check(digest_authorization(HashKind::Sha256, nonce, count, kPassword), "POST",
                            "/onvif/ptz_service", HttpDigest::Nonce::Take, whenFull);
    };
    // first takes the only place.
    EXPECT_EQ(check(first, "00000001", WhenFull::Refuse), DigestVerdict::Accepted);
    EXPECT_EQ(check(second, "00000001", WhenFull::Refuse), DigestVerdict::TooBusy);
    // The same nonce that was TooBusy under Refuse passes under AcceptUnremembered without being
    // stored.
    EXPECT_EQ(check(second, "00000002", WhenFull::AcceptUnremembered), DigestVerdict::Accepted);
    // The nonce remembered goes on counting, and its counts taken are still refused.
    EXPECT_EQ(check(first, "00000003", WhenFull::Refuse), DigestVerdict::Accepted);
    // Count 3 was stored on first, so waiving the room check does not let it repeat.
    EXPECT_EQ(check(first, "00000003", WhenFull::AcceptUnremembered), DigestVerdict::Replayed);
    // Once the first nonce's life is over it goes, and a new one is remembered in its place.
    now += seconds(61);
    // At 62 s first has outlived its 60 s and is dropped, freeing its place for this fresh nonce.
    const std::string third = nonce_of(digest.challenges(false)[0]);
    // A new nonce is accepted here with count 00000004, so the count need not start at 1.
    EXPECT_EQ(check(third, "00000004", WhenFull::Refuse), DigestVerdict::Accepted);
}

TEST(HttpDigestTest, TwoChallengesInTheSameMillisecondShareNoNonce) {
    const Credentials users(std::map<std::string, std::string>{{kUser, kPassword}});
    const WallClock::time_point now = WallClock::time_point(seconds(1797314400));
    // now is const, so both challenges are issued at the same instant.
    HttpDigest digest(users, [&now] { return now; }, "vesk", seconds(60));
    const std::string first = nonce_of(digest.challenges(false)[0]);
    const std::string second = nonce_of(digest.challenges(false)[0]);
    EXPECT_NE(first, second);
    // Each client starts its own count at 1.
    for (const std::string& nonce : {first, second}) {
        // Both pass with count 1, so counts are kept per nonce.
        EXPECT_EQ(digest.check(digest_authorization(HashKind::Sha256, nonce, "00000001", kPassword),
                               "POST", "/onvif/ptz_service"),
                  DigestVerdict::Accepted);
    }
}

class ServiceAuthTest : public OnvifTest {
protected:
    void SetUp() override {
        // Sets the service's wall clock to 06:00:00Z before start(true), matching the Created
        // values the tests sign and the hour GetSystemDateAndTime reports.
        wallStart_ = WallClock::time_point(seconds(1797314400));
        start(true);
    }
};

TEST_F(ServiceAuthTest, TheTimeIsAlwaysOpenEverythingElseNeedsCredentials) {
    // A token with a wrong password does not hinder this operation: it answers 200 with the fixed
    // hour.
    const Answer time = post("<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                             security_header(kUser, "wrong", "n", "2026-12-15T06:00:00Z"));
    EXPECT_EQ(time.status, 200);
    EXPECT_NE(time.body.find("<tt:Hour>6</tt:Hour><tt:Minute>0</tt:Minute>"), std::string::npos);

    const Answer bare = post(kGetHostname);
    // With no credentials the answer is HTTP 401 carrying a SOAP NotAuthorized fault.
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:NotAuthorized"}));
    int challenges = 0;
    // One WWW-Authenticate header per offered digest algorithm.
    for (const auto& [name, value] : bare.headers) challenges += name == "WWW-Authenticate" ? 1 : 0;
    EXPECT_EQ(challenges, 2);

    // An unknown operation tells nothing before the client is known.
    EXPECT_EQ(post("<Nothing xmlns=\"urn:x\"/>").status, 401);

    const Answer wrong = post(kGetHostname, security_header(kUser, "wrong", "n1", "2026-12-15T06:00:00Z"));
    // A failed UsernameToken is answered 400, not 401, though with the same fault codes.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:NotAuthorized"}));

    const std::string right = security_header(kUser, kPassword, "n2", "2026-12-15T06:00:00.123Z");
    // The header string is reused unchanged, so both posts carry the same nonce and Created.
    EXPECT_EQ(post(kGetHostname, right).status, 200);
    EXPECT_EQ(post(kGetHostname, right).status, 400);  // the same request again
}

TEST_F(ServiceAuthTest, AUserWhoDoesNotExistIsRefusedWhateverPasswordTheDigestWasWorkedOverIn) {
    const std::string stop =
        "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken></Stop>";
    // The nonce from the first challenge of a bare request serves both digest cases, which take
    // counts 1 and 2 on it.
    const std::string nonce = nonce_of(http::field_value(post(kGetHostname).headers, "WWW-Authenticate"));
    struct Case {
        const char* what;
        std::string header;
        http::Fields headers;
        int status;
    };
    // An unknown user is refused whether the password is empty or the real account's: 400 for a
    // token, 401 for a digest.
    const Case cases[] = {
        {"token, empty password", security_header("nobody", "", "u1", "2026-12-15T06:00:00Z"), {}, 400},
        {"token, the admin's password", security_header("nobody", kPassword, "u2", "2026-12-15T06:00:00Z"), {}, 400},
        {"digest, empty password", {},
         {{"Authorization", digest_authorization(HashKind::Sha256, nonce, "00000001", "", "/onvif/ptz_service", "nobody")}},
         401},
        {"digest, the admin's password", {},
         {{"Authorization", digest_authorization(HashKind::Md5, nonce, "00000002", kPassword, "/onvif/ptz_service", "nobody")}},
         401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request request;
        request.method = "POST";
        request.target = "/onvif/ptz_service";
        request.headers = c.headers;
        request.body = envelope(stop, c.header);
        request.remote = "127.0.0.1";
        // Not a priority stop either.
        EXPECT_FALSE(service_->signed_in_stop(request));
        const Answer answer = send(request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:NotAuthorized"}));
    }
    // No case reached the dome.
    EXPECT_TRUE(domes_.stops.empty());
}

TEST_F(ServiceAuthTest, AnExpiredDigestNonceIsAnsweredStaleAWrongPasswordIsNot) {
    // Counts WWW-Authenticate headers that carry stale=true.
    auto staleChallenges = [](const Answer& answer) {
        int stale = 0;
        for (const auto& [name, value] : answer.headers) {
            if (name == "WWW-Authenticate" && value.find("stale=true") != std::string::npos) ++stale;
        }
        return stale;
    };
    const std::string nonce = nonce_of(http::field_value(post(kGetHostname).headers, "WWW-Authenticate"));
    const Answer wrong = post(kGetHostname, {},
                              {{"Authorization", digest_authorization(HashKind::Md5, nonce, "00000001", "guess")}});
    EXPECT_EQ(wrong.status, 401);
    // Wrong credentials on a live nonce mark neither challenge stale.
    EXPECT_EQ(staleChallenges(wrong), 0);
    // The nonce lives for the skew window (300 s): one second past it, it is stale.
    ASSERT_TRUE(clock_->advance(seconds(301)));
    const Answer expired = post(kGetHostname, {},
                                {{"Authorization", digest_authorization(HashKind::Md5, nonce, "00000002", kPassword)}});
    EXPECT_EQ(expired.status, 401);
    // Both challenges come back stale=true, each with a new nonce.
    EXPECT_EQ(staleChallenges(expired), 2) << expired.body;
    // The fresh nonce of the stale answer signs in.
    const std::string fresh = nonce_of(http::field_value(expired.headers, "WWW-Authenticate"));
    // The new nonce starts its own count at 1.
    EXPECT_EQ(post(kGetHostname, {},
                   {{"Authorization", digest_authorization(HashKind::Md5, fresh, "00000001", kPassword)}})
                  .status,
              200);
}

TEST_F(ServiceAuthTest, DigestAuthenticatesTheRequestAndNamesTheClient) {
    const Answer challenge = post(kGetHostname);
    const std::string nonce = nonce_of(http::field_value(challenge.headers, "WWW-Authenticate"));
    // Count 00000001 on the challenged nonce; this exact header is sent again below.
    const http::Fields headers = {{"Authorization", digest_authorization(HashKind::Sha256, nonce, "00000001", kPassword)}};
    const Answer move = post("<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken>"
                             "<Velocity><Zoom xmlns=\"http://www.onvif.org/ver10/schema\" x=\"1\"/></Velocity></ContinuousMove>",
                             {}, headers);
    EXPECT_EQ(move.status, 200) << move.body;
    ASSERT_EQ(domes_.moves.size(), 1u);
    // The client is a label that other clients may see as the holder: no account name in it.
    const std::string label = domes_.moves[0].client;
    EXPECT_TRUE(label.starts_with("onvif-")) << label;
    EXPECT_EQ(label.find(kUser), std::string::npos) << label;
    // Same nonce and count again, so the digest is refused with 401.
    EXPECT_EQ(post(kGetHostname, {}, headers).status, 401);

    // The same user from the same address is the same client again; from elsewhere, another.
    const std::string zoom = "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1"
                             "</ProfileToken><Velocity><Zoom xmlns=\"http://www.onvif.org/ver10/schema\" x=\"1\"/>"
                             "</Velocity></ContinuousMove>";
    // Same user, now by UsernameToken from the same address: the label matches the digest one, so
    // it does not depend on the sign-in scheme.
    EXPECT_EQ(post(zoom, security_header(kUser, kPassword, "again", "2026-12-15T06:00:00Z")).status, 200);
    http::Request elsewhere;
    elsewhere.method = "POST";
    elsewhere.target = "/onvif/ptz_service";
    elsewhere.body = envelope(zoom, security_header(kUser, kPassword, "other", "2026-12-15T06:00:00Z"));
    elsewhere.remote = "192.0.2.44";
    EXPECT_EQ(send(elsewhere).status, 200);
    ASSERT_EQ(domes_.moves.size(), 3u);
    EXPECT_EQ(domes_.moves[1].client, label);
    EXPECT_NE(domes_.moves[2].client, label);
    EXPECT_TRUE(domes_.moves[2].client.starts_with("onvif-")) << domes_.moves[2].client;
}

TEST_F(ServiceAuthTest, AnAuthenticatedStopIsToldApartWithoutTakingItsNonce) {
    const std::string stop =
        "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken></Stop>";
    auto request = [](const std::string& body, http::Fields headers = {}) {
        http::Request out;
        out.method = "POST";
        out.target = "/onvif/ptz_service";
        out.headers = std::move(headers);
        out.body = body;
        out.remote = "127.0.0.1";
        return out;
    };
    // One token, nonce n7, carried by every send of signedStop.
    const std::string token = security_header(kUser, kPassword, "n7", "2026-12-15T06:00:00Z");
    const http::Request signedStop = request(envelope(stop, token));
    EXPECT_TRUE(service_->signed_in_stop(signedStop));
    EXPECT_TRUE(service_->signed_in_stop(signedStop));  // looking took nothing
    // Sending takes the nonce and the stop reaches the dome.
    EXPECT_EQ(send(signedStop).status, 200);
    EXPECT_EQ(domes_.stops.size(), 1u);
    EXPECT_FALSE(service_->signed_in_stop(signedStop));  // now a replay

    struct Case {
        const char* what;
        std::string body;
    };
    // None of these counts as a priority stop: missing or wrong credentials, a signed request that
    // is not a PTZ Stop, a Stop in another namespace, or a body that is not XML.
    const Case refused[] = {
        {"no credentials", envelope(stop)},
        {"wrong password",
         envelope(stop, security_header(kUser, "wrong", "n8", "2026-12-15T06:00:00Z"))},
        {"another operation",
         envelope(kGetHostname, security_header(kUser, kPassword, "n9", "2026-12-15T06:00:00Z"))},
        {"a Stop of another service",
         envelope("<Stop xmlns=\"http://www.onvif.org/ver10/deviceIO/wsdl\"/>",
                  security_header(kUser, kPassword, "n10", "2026-12-15T06:00:00Z"))},
        {"not XML", "Stop"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(service_->signed_in_stop(request(c.body))) << c.what;
    }

    const Answer challenge = post(kGetHostname);
    const std::string nonce = nonce_of(http::field_value(challenge.headers, "WWW-Authenticate"));
    const http::Request digestStop = request(
        envelope(stop), {{"Authorization", digest_authorization(HashKind::Md5, nonce, "00000001", kPassword)}});
    // A digest Stop is recognised the same way; once sent its count is taken, so the same header
    // no longer qualifies.
    EXPECT_TRUE(service_->signed_in_stop(digestStop));
    EXPECT_EQ(send(digestStop).status, 200);
    EXPECT_FALSE(service_->signed_in_stop(digestStop));
}

// The priority test runs where every request passes: it parses nothing that cannot sign in,
// and what it parses the handler takes over instead of parsing again.
TEST_F(ServiceAuthTest, AStopIsParsedOnlyWhenItCanSignInAndThenOnce) {
    // Left open so each case can append filler before the closing tag.
    const std::string stop =
        "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken>";
    std::string filler;
    // Eighty extra elements give a signed Stop that is not a priority stop but is still served.
    for (int i = 0; i < 80; ++i) filler += "<Extra/>";
    const std::string nonce = nonce_of(http::field_value(post(kGetHostname).headers, "WWW-Authenticate"));
    // Each call signs over the one nonce with its own count, so no case replays another.
    auto digest = [&](const char* count, const std::string& password) {
        return http::Fields{{"Authorization", digest_authorization(HashKind::Md5, nonce, count, password)}};
    };
    struct Case {
        const char* what;
        std::string body;
        http::Fields headers;
        bool priority;
        bool parsedThere;
        int status;
    };
    const Case cases[] = {
        {"no credentials", envelope(stop + "</Stop>"), {}, false, false, 401},
        {"a digest with a wrong password", envelope(stop + "</Stop>"), digest("00000001", "wrong"), false, false, 401},
        {"a digest that signs in", envelope(stop + "</Stop>"), digest("00000002", kPassword), true, true, 200},
        {"a token that signs in",
         envelope(stop + "</Stop>", security_header(kUser, kPassword, "p1", "2026-12-15T06:00:00Z")), {}, true,
         true, 200},
        {"a signed body of many elements, served on its lane",
         envelope(stop + filler + "</Stop>", security_header(kUser, kPassword, "p2", "2026-12-15T06:00:00Z")), {},
         false, false, 200},
    };
    std::size_t stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request request;
        request.method = "POST";
        request.target = "/onvif/ptz_service";
        request.headers = c.headers;
        request.body = c.body;
        request.remote = "127.0.0.1";
        EXPECT_EQ(service_->signed_in_stop(request), c.priority);
        // The body is parsed exactly in the cases that became priority stops; refused and
        // oversized requests are left unparsed.
        EXPECT_EQ(request.parsed.has_value(), c.parsedThere);
        const Answer answer = send(request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 200) ++stops;
        // Every served case is a stop, the long one included, so the dome's count follows the 200
        // answers.
        EXPECT_EQ(domes_.stops.size(), stops);
    }
}

TEST_F(ServiceAuthTest, GuessingCostsTimeButNeverTheStopOfAClientSignedInElsewhere) {
    const std::string stop =
        "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1</ProfileToken></Stop>";
    int nonce = 0;
    // Each request gets a new nonce from the counter, so no refusal is a replay and each failure
    // below is a wrong password.
    auto from = [&](const std::string& peer, const std::string& password, const std::string& body) {
        http::Request request;
        request.method = "POST";
        request.target = "/onvif/ptz_service";
        request.headers = {{"Host", "127.0.0.1:8080"}};
        request.body = envelope(body, security_header(kUser, password, "n" + std::to_string(++nonce),
                                                      "2026-12-15T06:00:00Z"));
        request.remote = peer;
        return request;
    };
    // The NVR signs in from its own address before the guessing starts.
    EXPECT_EQ(send(from("192.0.2.10", kPassword, kGetHostname)).status, 200);

    // One guess past kFreeFailures, each answered 400 like any wrong token.
    for (unsigned i = 0; i < SignInThrottle::kFreeFailures + 1; ++i) {
        EXPECT_EQ(send(from("198.51.100.7", "guess" + std::to_string(i), kGetHostname)).status, 400) << i;
    }
    // Locked: even the right password is not looked at, from the guesser's address or a new one.
    for (const char* peer : {"198.51.100.7", "203.0.113.9"}) {
        const Answer locked = send(from(peer, kPassword, kGetHostname));
        EXPECT_EQ(locked.status, 429) << peer;
        // Retry-After of one second matches the one-second advance that lifts the lock below.
        EXPECT_EQ(http::field_value(locked.headers, "Retry-After"), "1") << peer;
        EXPECT_EQ(locked.fault_codes(), (std::vector<std::string>{"s:Sender", "ter:NotAuthorized"}));
    }
    // The NVR's stop goes through, as a priority stop and as a request.
    const http::Request nvrStop = from("192.0.2.10", kPassword, stop);
    // The NVR signed in before the lock and its Stop is still recognised as a priority stop.
    EXPECT_TRUE(service_->signed_in_stop(nvrStop));
    EXPECT_EQ(send(nvrStop).status, 200);
    EXPECT_EQ(domes_.stops.size(), 1u);
    // The guesser's address with the right password is not a priority stop while the lock holds.
    EXPECT_FALSE(service_->signed_in_stop(from("198.51.100.7", kPassword, stop)));

    // The lock runs out on the clock: the right password is taken again.
    ASSERT_TRUE(clock_->advance(seconds(1)));
    // One second, as Retry-After said, is enough.
    EXPECT_EQ(send(from("198.51.100.7", kPassword, kGetHostname)).status, 200);
}

}  // namespace
}  // namespace vesk::tool::onvif::test
