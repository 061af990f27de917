/*
 * Implements HTTP Digest authentication with qop=auth over MD5 or SHA-256, using stateless nonces
 * and a bounded table of nonce counts. challenges issues one nonce offered under both algorithms.
 * check parses an Authorization header, verifies the nonce against the instance key and its age,
 * recomputes the response from the stored password, and then records the nonce count under lock_
 * to refuse replays. The key is random per instance, so nonces from another instance fail as
 * Stale.
 */
#include "tools/onvif/http_digest.h"

#include <cstdio>

#include "tools/onvif/crypto.h"

namespace vesk::tool::onvif {
namespace {

// A nonce is 16 hex digits of issue time in milliseconds, 32 random hex digits and the first 32
// hex digits of SHA-256(key:time+salt), 80 characters in all.
constexpr std::size_t kTimeDigits = 16;
// Random, so that two challenges in the same millisecond never share a nonce.
constexpr std::size_t kSaltDigits = 32;
constexpr std::size_t kNonceHashDigits = 32;

void skip_spaces(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',')) ++at;
}

// One value, quoted (with backslash escapes) or a token; false when malformed.
bool read_value(std::string_view text, std::size_t& at, std::string& value) {
    if (at < text.size() && text[at] == '"') {
        ++at;
        while (at < text.size() && text[at] != '"') {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at++];
        }
        // Running out of text before the closing quote makes the header malformed.
        if (at >= text.size()) return false;
        ++at;
        return true;
    }
    while (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t') {
        value += text[at++];
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<HashKind> algorithm_of(const std::map<std::string, std::string>& params) {
    const auto found = params.find("algorithm");
    // No algorithm parameter means MD5; any name other than MD5 or SHA-256, in any case, yields no
    // kind, and check then reports Malformed.
    if (found == params.end() || lower(found->second) == "md5") return HashKind::Md5;
    if (lower(found->second) == "sha-256") return HashKind::Sha256;
    return std::nullopt;
}

std::string value_or_empty(const std::map<std::string, std::string>& params, const char* key) {
    const auto found = params.find(key);
    return found == params.end() ? std::string() : found->second;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_digest_authorization(std::string_view value) {
    static constexpr std::string_view kScheme = "digest ";
    // The scheme is matched case-insensitively and must be followed by at least one character.
    if (value.size() <= kScheme.size() || lower(value.substr(0, kScheme.size())) != kScheme) {
        return std::nullopt;
    }
    std::map<std::string, std::string> params;
    std::size_t at = kScheme.size();
    for (skip_spaces(value, at); at < value.size(); skip_spaces(value, at)) {
        const std::size_t equals = value.find('=', at);
        if (equals == std::string_view::npos || equals == at) return std::nullopt;
        const std::string key = lower(value.substr(at, equals - at));
        at = equals + 1;
        std::string text;
        // A duplicate key or a seventeenth parameter makes the whole header malformed, which
        // bounds the work done per header.
        if (!read_value(value, at, text) || params.contains(key) || params.size() >= 16) {
            return std::nullopt;
        }
        params.emplace(key, std::move(text));
    }
    return params;
}

HttpDigest::HttpDigest(const Credentials& users, Now now, std::string realm,
                       std::chrono::seconds nonceLife, std::size_t mostNonces)
    : users_(users), now_(std::move(now)), realm_(std::move(realm)), nonceLife_(nonceLife),
      mostNonces_(mostNonces), key_(random_hex(32)) {}

std::string HttpDigest::make_nonce(WallClock::time_point issued) const {
    char time[kTimeDigits + 1];
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(issued.time_since_epoch());
    std::snprintf(time, sizeof time, "%016llx", static_cast<unsigned long long>(ms.count()));
    // random_hex(16) gives 32 digits, matching kSaltDigits.
    const std::string salted = time + random_hex(kSaltDigits / 2);
    const std::string hash = hash_hex(HashKind::Sha256, key_ + ":" + salted);
    return salted + hash.substr(0, kNonceHashDigits);
}

bool HttpDigest::nonce_is_ours(const std::string& nonce, WallClock::time_point& issued) const {
    if (nonce.size() != kTimeDigits + kSaltDigits + kNonceHashDigits) return false;
    const std::string salted = nonce.substr(0, kTimeDigits + kSaltDigits);
    if (salted.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    const std::string hash = hash_hex(HashKind::Sha256, key_ + ":" + salted);
    // Only a nonce whose hash part was made with this instance's key_ passes this comparison.
    if (!same_secret(hash.substr(0, kNonceHashDigits), nonce.substr(salted.size()))) return false;
    issued = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::milliseconds(std::stoll(salted.substr(0, kTimeDigits), nullptr, 16))));
    return true;
}

std::vector<std::string> HttpDigest::challenges(bool stale) const {
    const std::string nonce = make_nonce(now_());
    const std::string common = "Digest realm=\"" + realm_ + "\", qop=\"auth\", nonce=\"" + nonce +
                               "\"" + (stale ? ", stale=true" : "");
    // Both challenges carry the same nonce, with SHA-256 offered first.
    return {common + ", algorithm=SHA-256", common + ", algorithm=MD5"};
}

DigestVerdict HttpDigest::check(std::string_view authorization, std::string_view method,
                                std::string_view uri, Nonce use) {
    const auto params = parse_digest_authorization(authorization);
    if (!params) return DigestVerdict::Malformed;
    const std::optional<HashKind> kind = algorithm_of(*params);
    const std::string nonce = value_or_empty(*params, "nonce");
    const std::string count = value_or_empty(*params, "nc");
    const std::string cnonce = value_or_empty(*params, "cnonce");
    // nc must be exactly eight hex digits, such as 00000001, and realm and uri must equal this
    // server's realm and the request URI exactly.
    if (!kind || value_or_empty(*params, "qop") != "auth" || count.size() != 8 ||
        count.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || cnonce.empty() ||
        value_or_empty(*params, "realm") != realm_ || value_or_empty(*params, "uri") != uri) {
        return DigestVerdict::Malformed;
    }
    WallClock::time_point issued;
    if (!nonce_is_ours(nonce, issued)) return DigestVerdict::Stale;
    const WallClock::time_point now = now_();
    // A nonce dated more than a second ahead, or older than nonceLife_, makes the client retry
    // with a fresh one.
    if (issued > now + std::chrono::seconds(1) || issued + nonceLife_ < now) {
        return DigestVerdict::Stale;
    }
    const std::string user = value_or_empty(*params, "username");
    const std::optional<std::string> password = users_.password_of(user);
    // An unknown user is hashed with an empty password and then rejected below, giving the same
    // verdict as a wrong password.
    const std::string ha1 = hash_hex(*kind, user + ":" + realm_ + ":" + password.value_or(""));
    const std::string ha2 = hash_hex(*kind, std::string(method) + ":" + std::string(uri));
    const std::string expected =
        hash_hex(*kind, ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
    if (!same_secret(expected, lower(value_or_empty(*params, "response"))) || !password) {
        return DigestVerdict::WrongCredentials;
    }
    const unsigned long long number = std::stoull(count, nullptr, 16);
    std::lock_guard guard(lock_);
    std::erase_if(used_, [now](const auto& entry) { return entry.second.forgetAt <= now; });
    auto found = used_.find(nonce);
    if (found != used_.end()) {
        // Each nonce's nc must strictly increase: sending 00000001 again after it was recorded is
        // Replayed.
        if (number <= found->second.count) return DigestVerdict::Replayed;
        // Keep checks the request without recording the new count.
        if (use == Nonce::Keep) return DigestVerdict::Accepted;
        found->second.count = number;
        return DigestVerdict::Accepted;
    }
    // Only new nonces are refused when the table is full; nonces already tracked keep working.
    if (used_.size() >= mostNonces_) return DigestVerdict::TooBusy;
    if (use == Nonce::Keep) return DigestVerdict::Accepted;
    // forgetAt is one second past the point where the age check above already calls the nonce
    // Stale, so dropping the entry never lets an old count be reused.
    used_.try_emplace(nonce, Used{number, issued + nonceLife_ + std::chrono::seconds(1)});
    return DigestVerdict::Accepted;
}

}  // namespace vesk::tool::onvif
