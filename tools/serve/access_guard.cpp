/*
 * Decides whether a bridge request is let in and keeps the page's sessions. sign_in and
 * open_session ask the shared throttle first, only then compare the token, and report each outcome
 * back to it. admits and session_known only look. Sessions live in a vector under mutex_ and are
 * pruned of expired ones on each lookup. Comparisons go through constant_time_equals, and session
 * ids come from random_hex.
 */
#include "tools/serve/access_guard.h"

#include <sys/random.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace vesk::tool::serve {

bool constant_time_equals(std::string_view a, std::string_view b) {
    const std::size_t length = std::max(a.size(), b.size());
    // Zero padding alone would make "ab" equal "ab\0", so a difference in length starts difference
    // at 1.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

std::string random_hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may fill fewer bytes than asked, so it is called until all are filled; any
        // error throws.
        const ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) throw std::runtime_error("no random bytes from the kernel");
        filled += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string read_token_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read the token file " + path +
                                 "; make one, readable by the user the bridge runs as, with: "
                                 "(umask 077; head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \\n' > " +
                                 path + ")");
    }
    std::string line;
    std::getline(file, line);
    // Blanks and a CR are trimmed at both ends, so a file saved with CRLF line ends still gives
    // the bare token.
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    std::string token =
        first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    if (token.size() < 16) {
        throw std::runtime_error("the token in " + path + " is shorter than 16 characters");
    }
    return token;
}

std::string cookie_value(const std::string& header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string_view pair(header.data() + at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // The name must be followed by '=', so "vesk_session2=x" does not match. "a=1;
        // vesk_session=abc" gives "abc", and an absent cookie gives "".
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return std::string(pair.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return {};
}

AccessGuard::AccessGuard(std::string token, Clock& clock,
                         std::shared_ptr<onvif::SignInThrottle> throttle)
    : token_(std::move(token)), clock_(clock), throttle_(std::move(throttle)) {
    if (!throttle_) {
        // The default throttle reads time from the guard's clock through this.
        throttle_ = std::make_shared<onvif::SignInThrottle>([this] { return clock_.now(); });
    }
}

AccessGuard::SignIn AccessGuard::sign_in(const std::string& authorization,
                                         const std::string& cookie, const std::string& address) {
    if (!required()) return {true, {}};
    // A session's id is too long to guess, and a page left open across a restart keeps
    // sending its old one: only the token is counted.
    if (authorization.empty()) return {admits(authorization, cookie), {}};
    // Consulted before the token is compared, so while the throttle asks address to wait, even the
    // right token is refused with that wait.
    if (const auto wait = throttle_->wait(address, kTokenUser); wait.count() > 0) return {false, wait};
    if (admits(authorization, cookie)) {
        throttle_->succeeded(address, kTokenUser);
        return {true, {}};
    }
    // A non-empty Authorization that does not admit counts as a guess: a wrong token, or another
    // scheme without a valid cookie.
    throttle_->failed(address, kTokenUser, "wrong token");
    return {false, {}};
}

bool AccessGuard::admits(const std::string& authorization, const std::string& cookie) {
    if (!required()) return true;
    constexpr std::string_view kBearer = "Bearer ";
    // The length test keeps a bare "Bearer " from being compared; any other Authorization falls
    // back to the cookie.
    if (authorization.size() > kBearer.size() &&
        std::string_view(authorization).substr(0, kBearer.size()) == kBearer) {
        return constant_time_equals(std::string_view(authorization).substr(kBearer.size()), token_);
    }
    const std::string id = cookie_value(cookie, kSessionCookie);
    return !id.empty() && session_known(id);
}

bool AccessGuard::session_known(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    // Expired sessions are dropped on each lookup, then every remaining session is compared
    // without stopping at a match.
    std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
    bool known = false;
    for (const Session& session : sessions_) known |= constant_time_equals(session.id, id);
    return known;
}

std::optional<std::string> AccessGuard::open_session(const std::string& token,
                                                     const std::string& address,
                                                     std::chrono::milliseconds& wait) {
    wait = std::chrono::milliseconds(0);
    if (!required()) return std::nullopt;
    wait = throttle_->wait(address, kTokenUser);
    if (wait.count() > 0) return std::nullopt;
    if (!constant_time_equals(token, token_)) {
        throttle_->failed(address, kTokenUser, "wrong token for a session");
        return std::nullopt;
    }
    throttle_->succeeded(address, kTokenUser);
    // 32 random bytes make a 64-character id.
    Session session{random_hex(32), clock_.now() + kSessionLife};
    std::lock_guard lock(mutex_);
    // Sessions are appended in creation order, so the front one is the oldest and is evicted when
    // 64 are held.
    if (sessions_.size() >= kMostSessions) sessions_.erase(sessions_.begin());
    sessions_.push_back(session);
    return session.id;
}

void AccessGuard::close_session(const std::string& cookie) {
    const std::string id = cookie_value(cookie, kSessionCookie);
    std::lock_guard lock(mutex_);
    // A missing cookie gives an empty id, which no 64-character session id equals, so nothing is
    // removed.
    std::erase_if(sessions_, [&](const Session& s) { return constant_time_equals(s.id, id); });
}

}  // namespace vesk::tool::serve
