/*
 * Reads a WS-Security UsernameToken from a SOAP header and decides whether it signs the request
 * in. check() runs format, clock, password and replay tests in that order and stops at the first
 * that fails, so only tokens with a right digest reach the nonce cache. That cache, a ReplayCache
 * guarded by lock_, is the only state shared between calls; the digest is computed without the
 * lock.
 */
#include "tools/onvif/username_token.h"

#include "tools/onvif/crypto.h"
#include "tools/onvif/soap_names.h"

namespace vesk::tool::onvif {

std::optional<UsernameToken> find_username_token(const XmlElement& header) {
    const XmlElement* security = header.child(ns::kWsse, "Security");
    const XmlElement* token = security ? security->child(ns::kWsse, "UsernameToken") : nullptr;
    if (token == nullptr) return std::nullopt;
    UsernameToken out;
    // Any part missing from the token stays empty, and check() then refuses it; a missing Type
    // reads as empty.
    if (const XmlElement* e = token->child(ns::kWsse, "Username")) out.user = e->trimmed_text();
    if (const XmlElement* e = token->child(ns::kWsse, "Password")) {
        out.password = e->trimmed_text();
        out.passwordType = e->attribute("Type").value_or("");
    }
    if (const XmlElement* e = token->child(ns::kWsse, "Nonce")) out.nonce = e->trimmed_text();
    if (const XmlElement* e = token->child(ns::kWsu, "Created")) {
        out.created = e->trimmed_text();
    } else if (const XmlElement* e2 = token->child(ns::kWsse, "Created")) {
        out.created = e2->trimmed_text();  // some clients put it in the wsse namespace
    }
    return out;
}

const char* verdict_text(TokenVerdict verdict) {
    switch (verdict) {
    // UnknownUser and WrongPassword share one text, so the reply does not tell which user names
    // exist.
    case TokenVerdict::Accepted: return "accepted";
    case TokenVerdict::UnknownUser:
    case TokenVerdict::WrongPassword: return "the user name or password is wrong";
    case TokenVerdict::NotDigest: return "only a PasswordDigest UsernameToken with a nonce is taken";
    case TokenVerdict::BadCreated: return "Created is not a date and time with a zone";
    case TokenVerdict::OutOfWindow: return "Created is too far from the device's time";
    case TokenVerdict::Replayed: return "the nonce was used already";
    case TokenVerdict::TooBusy: return "too many requests to remember: try again";
    }
    // Reached only for a value outside the listed ones.
    return "refused";
}

UsernameTokenCheck::UsernameTokenCheck(const Credentials& users, Now now,
                                       std::chrono::seconds window, std::size_t mostNonces)
    : users_(users), now_(std::move(now)), window_(window), seen_(mostNonces) {}

TokenVerdict UsernameTokenCheck::check(const UsernameToken& token, Nonce use, WhenFull whenFull) {
    static constexpr std::string_view kDigestType = "#PasswordDigest";
    // ends_with lets the full WS-Security type URI through. A PasswordText token or one without a
    // nonce is refused.
    if (!token.passwordType.ends_with(kDigestType) || token.nonce.empty()) {
        return TokenVerdict::NotDigest;
    }
    const std::optional<std::string> nonce = base64_decode(token.nonce);
    // The nonce must decode to at least one byte.
    if (!nonce || nonce->empty()) return TokenVerdict::NotDigest;
    const std::optional<WallClock::time_point> created = parse_date_time(token.created);
    if (!created) return TokenVerdict::BadCreated;
    const WallClock::time_point now = now_();
    // The window is symmetric: with a 300 s window and device time 12:00:00, Created from 11:55:00
    // to 12:05:00 passes.
    if (*created > now + window_ || *created < now - window_) return TokenVerdict::OutOfWindow;
    const std::optional<std::string> password = users_.password_of(token.user);
    // The digest is worked out for an unknown user too, so the time taken does not tell.
    const std::string expected =
        base64_encode(hash_bytes(HashKind::Sha1, *nonce + token.created + password.value_or("")));
    // An unknown user fails even when the digest matches an empty password.
    if (!same_secret(expected, token.password) || !password) {
        return password ? TokenVerdict::WrongPassword : TokenVerdict::UnknownUser;
    }
    // Created was parsed, so it holds no line break: the key is unambiguous.
    const std::string key = token.created + "\n" + *nonce;
    std::lock_guard guard(lock_);
    // Expired keys go first, so full() counts only keys that could still be replayed.
    seen_.forget_until(now);
    if (seen_.find(key) != nullptr) return TokenVerdict::Replayed;
    // A full cache stores nothing: a stop passes unremembered, and anything else is TooBusy.
    if (seen_.full()) {
        return whenFull == WhenFull::AcceptUnremembered ? TokenVerdict::Accepted
                                                        : TokenVerdict::TooBusy;
    }
    if (use == Nonce::Keep) return TokenVerdict::Accepted;
    // Kept until Created leaves the window: after that the token is refused as too old.
    seen_.add(key, true, *created + window_ + std::chrono::seconds(1));
    return TokenVerdict::Accepted;
}

}  // namespace vesk::tool::onvif
