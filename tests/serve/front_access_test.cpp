// Who reaches the domes through which front: a proxy on this machine does not make its clients
// local, a foreign Host is refused on the ONVIF paths as on the API, and a config that would
// lock one front and leave the other open does not start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rewriting_proxy.h"
#include "serve_harness.h"

namespace vesk::test {
namespace {

// Every ONVIF request in these tests is posted with this SOAP 1.2 content type.
constexpr const char* kSoapContentType = "application/soap+xml; charset=utf-8";
const std::string kToken = "front-access-token-0123456789";

// Wraps a body in a SOAP 1.2 envelope, so each ONVIF request below differs only in the body it
// carries.
std::string soap_request(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// A ContinuousMove on profile_1 with a pan velocity of 0.5 and no tilt; the first test sees it
// reach dome 1 as a move right.
const std::string kContinuousMove = soap_request(
    "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_1"
    "</ProfileToken><Velocity><PanTilt xmlns=\"http://www.onvif.org/ver10/schema\" x=\"0.5\" "
    "y=\"0\"/></Velocity></ContinuousMove>");

// A token file and an ONVIF users file in folder, and the config that names both.
std::string locked_config(const TempWorkdir& folder) {
    // The token is written with a trailing newline; requests then present it as "Bearer " followed
    // by kToken.
    std::ofstream(folder.path() / "token") << kToken << "\n";
    std::ofstream(folder.path() / "users") << "nvr-admin:a-long-password\n";
    // Locks both fronts at once: the API by the token file and ONVIF by the users file, with
    // discovery off. The one host name is matched by the second test even when sent as
    // Dome.Example:8443.
    return "host_names = [\"dome.example\"]\ntoken_file = \"" + (folder.path() / "token").string() +
           "\"\n[onvif]\ndiscovery = false\n" +
           "users_file = \"" + (folder.path() / "users").string() + "\"\n";
}

TEST(ServeFronts, AProxyOnThisMachineDoesNotMakeItsClientsLocal) {
    ServedDomes served({}, "[onvif]\ndiscovery = false\n");
    RewritingProxy proxy(served.port);
    http_client::Client through("127.0.0.1", proxy.port());

    const auto list = through.Get("/api/domes");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->status, 403) << list->body;
    EXPECT_NE(list->body.find("token_file"), std::string::npos) << list->body;
    const auto move = post(through, "/api/domes/1/move", {{"direction", "left"}});
    ASSERT_TRUE(move) << move.error();
    EXPECT_EQ(move->status, 403) << move->body;
    const auto onvifMove = through.Post("/onvif/ptz_service", {}, kContinuousMove, kSoapContentType);
    ASSERT_TRUE(onvifMove) << onvifMove.error();
    EXPECT_EQ(onvifMove->status, 403) << onvifMove->body;

    // The same requests straight from this machine are served: only the proxy was refused.
    auto direct = served.client();
    // Straight from this machine the same list and ONVIF move are served, so the refusals came
    // from passing through the proxy.
    EXPECT_EQ(direct.Get("/api/domes")->status, 200);
    EXPECT_EQ(direct.Post("/onvif/ptz_service", {}, kContinuousMove, kSoapContentType)->status, 200);
    // The direct ONVIF move reaches dome 1 as a move right; no "now moving left" shows that the
    // API move sent through the proxy never reached a dome.
    ASSERT_TRUE(served.dome_gets("dome 1 now moving right")) << served.received();
    EXPECT_EQ(count_of(served.received(), "now moving left"), 0u) << served.received();
}

// Once both fronts are locked, a request through the proxy that carries no credential gets 401
// rather than 403, and the right token opens the API.
TEST(ServeFronts, BothFrontsLockedTakeNoForeignHostAndNoMissingCredential) {
    TempWorkdir folder;
    ServedDomes served({}, locked_config(folder));
    RewritingProxy proxy(served.port);
    http_client::Client through("127.0.0.1", proxy.port());

    const auto onvifMove = through.Post("/onvif/ptz_service", {}, kContinuousMove, kSoapContentType);
    ASSERT_TRUE(onvifMove) << onvifMove.error();
    EXPECT_EQ(onvifMove->status, 401) << onvifMove->body;
    const auto list = through.Get("/api/domes");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->status, 401) << list->body;
    // Through the proxy with the token, the API serves.
    EXPECT_EQ(through.Get("/api/domes", {{"Authorization", "Bearer " + kToken}})->status, 200);

    // A page whose own name now points at 127.0.0.1 (DNS rebinding) sends its name as Host.
    auto client = served.client();
    // A foreign Host is refused with 403 on both ONVIF paths even from this machine, before any
    // credential is looked at.
    for (const char* path : {"/onvif/ptz_service", "/onvif/device_service"}) {
        const auto rebound = client.Post(path, {{"Host", "evil.test"}}, kContinuousMove, kSoapContentType);
        ASSERT_TRUE(rebound) << rebound.error();
        EXPECT_EQ(rebound->status, 403) << path << ": " << rebound->body;
    }
    // A valid token does not save a request whose Host is not among host_names.
    const auto rebound = client.Get("/api/domes", {{"Host", "evil.test"},
                                                   {"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403) << rebound->body;
    // The public name a proxy passes on, as the config names it, is answered.
    const auto named = client.Get("/api/domes", {{"Host", "Dome.Example:8443"},
                                                 {"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 200) << named->body;
    // None of the refused ONVIF moves reached a dome.
    EXPECT_EQ(count_of(served.received(), "now moving"), 0u) << served.received();
}

// Each case signs a direct client in first, then sends six wrong tokens through the proxy, so the
// lockout shows whom the guesses were counted against.
TEST(ServeFronts, GuessesThroughATrustedProxyCountAgainstTheClientBehindIt) {
    struct Case {
        std::string trusted;
        std::string loggedAddress;
        int directAfterwards;  // a client on this machine, signed in before the guessing
    };
    for (const Case& c : std::vector<Case>{
             {"trusted_proxies = [\"127.0.0.1\"]\n", "address 198.51.100.7", 200},
             {"", "address 127.0.0.1", 429},
         }) {
        SCOPED_TRACE(c.trusted);
        TempWorkdir folder;
        std::ofstream(folder.path() / "token") << kToken << "\n";
        ServedDomes served({}, c.trusted + "token_file = \"" + (folder.path() / "token").string() + "\"\n");
        auto direct = served.client();
        const http_client::Headers signedIn = {{"Authorization", "Bearer " + kToken}};
        ASSERT_EQ(direct.Get("/api/domes", signedIn)->status, 200);

        RewritingProxy proxy(served.port);
        http_client::Client through("127.0.0.1", proxy.port());
        for (int i = 0; i < 6; ++i) {
            const auto guess = through.Get("/api/domes", {{"Authorization", "Bearer guess-" + std::to_string(i)}});
            ASSERT_TRUE(guess) << guess.error();
            EXPECT_EQ(guess->status, 401) << i;
        }
        // After the sixth wrong guess even the right token is refused through the proxy with 429.
        const auto locked = through.Get("/api/domes", signedIn);
        ASSERT_TRUE(locked) << locked.error();
        EXPECT_EQ(locked->status, 429) << locked->body;
        // The log names the address the guesses were counted against and never shows the guessed
        // tokens.
        EXPECT_TRUE(served.bridge->wait_for_text(c.loggedAddress)) << served.bridge->out();
        EXPECT_EQ(served.bridge->out().find("guess-"), std::string::npos) << served.bridge->out();
        EXPECT_EQ(direct.Get("/api/domes", signedIn)->status, c.directAfterwards);
    }
}

// Each config either locks one front but not the other or holds a malformed entry; the process
// must exit with status 2 and name the problem on stderr.
TEST(ServeFronts, AConfigThatLocksOnlyOneFrontDoesNotStart) {
    TempWorkdir folder;
    std::ofstream(folder.path() / "token") << kToken << "\n";
    std::ofstream(folder.path() / "users") << "nvr-admin:a-long-password\n";
    const std::string token = "token_file = \"" + (folder.path() / "token").string() + "\"\n";
    const std::string users = "users_file = \"" + (folder.path() / "users").string() + "\"\n";
    struct Case {
        std::string toml;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {token + "[onvif]\n", "set onvif.users_file"},
             {"[onvif]\n" + users, "set token_file"},
             {"trusted_proxies = [\"proxy.example\"]\n", "trusted_proxies (line 1): expected a list of IP"},
             {"host_names = [\"dome.example:443\"]\n", "host_names (line 1): expected a list"},
         }) {
        // Opening the stream truncates serve.toml, so each run reads only its own case's config.
        std::ofstream(folder.path() / "serve.toml") << c.toml;
        ChildProcess serve(kVesk, {"serve", "--device", "/dev/null", "--dome", "1", "--config",
                                   (folder.path() / "serve.toml").string()});
        EXPECT_EQ(serve.wait_exit(), 2) << c.toml;
        EXPECT_NE(serve.err().find(c.message), std::string::npos) << serve.err();
    }
}

}  // namespace
}  // namespace vesk::test
