// Who may use the bridge. On loopback without a token file anyone on this machine may; otherwise
// a request carries the token as "Authorization: Bearer TOKEN", or the page's session cookie,
// which the page gets once for the token and which never holds the token itself.
#ifndef VESK_TOOLS_SERVE_ACCESS_GUARD_H
#define VESK_TOOLS_SERVE_ACCESS_GUARD_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/onvif/sign_in_throttle.h"
#include "tools/clock/clock.h"

namespace vesk::tool::serve {

inline constexpr const char* kSessionCookie = "vesk_session";
// The user a guess at the API's token is counted against.
inline constexpr const char* kTokenUser = "(api token)";

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);
// count random bytes from the kernel, as lowercase hex.
std::string random_hex(std::size_t count);
// The token in a file: its first line without surrounding blanks. Throws std::runtime_error when
// the file cannot be read or the token is shorter than 16 characters.
std::string read_token_file(const std::string& path);

class AccessGuard {
public:
    // An empty token: every request is let in. throttle: shared with the other front, so that
    // guesses count together; null, one of the guard's own on its clock.
    explicit AccessGuard(std::string token, Clock& clock = machine_clock(),
                         std::shared_ptr<onvif::SignInThrottle> throttle = nullptr);

    bool required() const { return !token_.empty(); }
    // Whether the request's Authorization and Cookie headers admit it, only looked at: neither
    // counted as a guess nor held back by one.
    bool admits(const std::string& authorization, const std::string& cookie);

    struct SignIn {
        bool admitted = false;
        std::chrono::milliseconds wait{0};  // when not admitted: how long address must wait
    };
    // The same for a request from address, as a sign-in: a wrong token counts as a guess, and
    // while address (or the token, from an address never signed in) is locked no token it
    // sends is looked at. A session cookie alone is checked as admits() does.
    SignIn sign_in(const std::string& authorization, const std::string& cookie,
                   const std::string& address);
    // A new session for the page when the token is right; nothing when it is wrong or the
    // address must wait (wait says how long).
    std::optional<std::string> open_session(const std::string& token, const std::string& address,
                                            std::chrono::milliseconds& wait);
    std::optional<std::string> open_session(const std::string& token) {
        std::chrono::milliseconds wait{0};
        return open_session(token, "", wait);
    }
    void close_session(const std::string& cookie);

    static constexpr std::size_t kMostSessions = 64;
    static constexpr std::chrono::hours kSessionLife{12};

private:
    struct Session {
        std::string id;
        Clock::TimePoint expires;
    };
    bool session_known(std::string_view id);

    std::string token_;
    Clock& clock_;
    std::shared_ptr<onvif::SignInThrottle> throttle_;
    std::mutex mutex_;
    std::vector<Session> sessions_;
};

// The value of one cookie in a Cookie header, if present.
std::string cookie_value(const std::string& header, std::string_view name);

}  // namespace vesk::tool::serve

#endif
