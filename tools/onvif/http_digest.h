// HTTP Digest access authentication (RFC 7616) with qop=auth, MD5 and SHA-256, for the clients
// that use it instead of a UsernameToken. Nonces carry their own time, random bytes and a keyed
// hash, so an unauthenticated request leaves nothing behind and two challenges never share one;
// a nonce's count must grow from request to request, so a replayed Authorization is refused.
#ifndef VESK_TOOLS_ONVIF_HTTP_DIGEST_H
#define VESK_TOOLS_ONVIF_HTTP_DIGEST_H

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/onvif/credentials.h"
#include "tools/onvif/xml_time.h"

namespace vesk::tool::onvif {

enum class DigestVerdict { Accepted, Malformed, WrongCredentials, Stale, Replayed, TooBusy };

// The parameters of an "Authorization: Digest ..." value; null when it is not one.
std::optional<std::map<std::string, std::string>> parse_digest_authorization(std::string_view value);

class HttpDigest {
public:
    using Now = std::function<WallClock::time_point()>;

    HttpDigest(const Credentials& users, Now now, std::string realm,
               std::chrono::seconds nonceLife = std::chrono::seconds(300),
               std::size_t mostNonces = 65536);

    // The WWW-Authenticate values to send with a 401: SHA-256 and MD5, one fresh nonce.
    std::vector<std::string> challenges(bool stale) const;
    // Thread-safe.
    // With Nonce::Keep the nonce count is not recorded: the request is only looked at.
    enum class Nonce { Take, Keep };
    DigestVerdict check(std::string_view authorization, std::string_view method,
                        std::string_view uri, Nonce use = Nonce::Take);

private:
    std::string make_nonce(WallClock::time_point issued) const;
    bool nonce_is_ours(const std::string& nonce, WallClock::time_point& issued) const;

    const Credentials& users_;
    Now now_;
    std::string realm_;
    std::chrono::seconds nonceLife_;
    std::size_t mostNonces_;
    std::string key_;  // for the nonces' hash; new at each start
    std::mutex lock_;
    struct Used {
        unsigned long long count = 0;
        WallClock::time_point forgetAt;
    };
    std::map<std::string, Used> used_;
};

}  // namespace vesk::tool::onvif

#endif
