// WS-Security UsernameToken with PasswordDigest: Base64(SHA-1(nonce + Created + password)).
// Created must lie within the skew window of the bridge's clock, and a nonce with its Created
// is taken once in that window: a request replayed inside it is refused, one replayed after it
// is too old. The same nonce with another Created is another token (its digest differs).
#ifndef VESK_TOOLS_ONVIF_USERNAME_TOKEN_H
#define VESK_TOOLS_ONVIF_USERNAME_TOKEN_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "tools/onvif/credentials.h"
#include "tools/onvif/replay_cache.h"
#include "tools/onvif/xml_time.h"
#include "tools/onvif/xml_tree.h"

namespace vesk::tool::onvif {

struct UsernameToken {
    std::string user;
    std::string password;  // the digest, base64
    std::string passwordType;
    std::string nonce;  // base64
    std::string created;
};

// The UsernameToken of a SOAP Header (wsse:Security), if there is one.
std::optional<UsernameToken> find_username_token(const XmlElement& header);

enum class TokenVerdict { Accepted, UnknownUser, WrongPassword, NotDigest, BadCreated, OutOfWindow,
                          Replayed, TooBusy };
const char* verdict_text(TokenVerdict verdict);

class UsernameTokenCheck {
public:
    using Now = std::function<WallClock::time_point()>;

    UsernameTokenCheck(const Credentials& users, Now now,
                       std::chrono::seconds window = std::chrono::seconds(300),
                       std::size_t mostNonces = 65536);

    // Thread-safe. A nonce is remembered only once the password is right, so a wrong guess
    // cannot fill the cache on someone else's behalf.
    // With Nonce::Keep the nonce is left untaken: the request is only looked at, and the same
    // token is then checked again for real.
    enum class Nonce { Take, Keep };
    TokenVerdict check(const UsernameToken& token, Nonce use = Nonce::Take,
                       WhenFull whenFull = WhenFull::Refuse);

private:
    const Credentials& users_;
    Now now_;
    std::chrono::seconds window_;
    std::mutex lock_;
    ReplayCache<bool> seen_;  // "Created\nnonce" of the tokens taken
};

}  // namespace vesk::tool::onvif

#endif
