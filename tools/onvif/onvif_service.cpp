/*
 * Serves the three ONVIF SOAP paths. handle requires POST and parses the body once, or reuses the
 * parse that signed_in_stop left in request.parsed. It refuses SOAP 1.1, takes the Body's single
 * operation, and authenticates every operation except GetSystemDateAndTime by a Digest header or a
 * WS-Security UsernameToken. It then calls the matching Operations member and wraps its reply in a
 * SOAP 1.2 envelope or a fault. signed_in_stop checks, without taking any nonce, whether a request
 * is a signed-in PTZ Stop. A SignInThrottle, shared through setup or private, delays addresses and
 * users after failed sign-ins.
 */
#include "tools/onvif/onvif_service.h"

#include <any>
#include <iterator>
#include <memory>

#include "tools/onvif/crypto.h"
#include "tools/onvif/http_digest.h"
#include "tools/onvif/onvif_operations.h"
#include "tools/onvif/soap_names.h"
#include "tools/onvif/username_token.h"

namespace vesk::tool::onvif {
namespace {

// serves() and paths() both use this list, and serves() needs an exact match.
constexpr std::string_view kServicePaths[] = {"/onvif/device_service", "/onvif/media_service",
                                              "/onvif/ptz_service"};

// A Host value fit to build addresses from: a name or address and a port, nothing else.
bool usable_host(std::string_view host) {
    // Only letters, digits, '.', '-', ':' and brackets pass, so "cam.local:8080" and "[::1]:80"
    // are accepted while "a/b" or a quote are not. Otherwise handle uses setup_.fallbackHost, so
    // the Host text cannot bring other characters into the base address.
    if (host.empty() || host.size() > 255) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) return false;
    }
    return true;
}

http::Response soap_response(int status, std::string body) {
    http::Response response;
    response.status = status;
    response.contentType = "application/soap+xml; charset=utf-8";
    response.body = std::move(body);
    return response;
}

// The HTTP status comes from the fault itself.
http::Response fault_response(const Fault& fault) {
    return soap_response(fault.http_status(), fault_envelope(fault));
}

// A SOAP 1.1 request gets a SOAP 1.1 VersionMismatch fault that names the envelope this
// device speaks, in an Upgrade header: a 1.1 client can read it, a 1.2 answer it could not.
http::Response version_mismatch() {
    http::Response response;
    // Status 500 with text/xml, the content type of SOAP 1.1, not the soap+xml of the other
    // answers.
    response.status = 500;
    response.contentType = "text/xml; charset=utf-8";
    response.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<s11:Envelope xmlns:s11=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s11:Header><s12:Upgrade xmlns:s12=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<s12:SupportedEnvelope qname=\"s12:Envelope\"/></s12:Upgrade></s11:Header>"
        "<s11:Body><s11:Fault><faultcode>s11:VersionMismatch</faultcode>"
        "<faultstring>this device speaks SOAP 1.2 only</faultstring></s11:Fault></s11:Body>"
        "</s11:Envelope>";
    return response;
}

// The one element child of the Body, or null with why.
const XmlElement* operation_of(const XmlElement& envelope, const XmlElement*& header,
                               std::string& why) {
    // The header stays untouched unless the envelope is SOAP 1.2, and stays null when there is no
    // Header, so callers must start it at nullptr.
    const std::string_view soap = envelope.space;
    if (envelope.name != "Envelope" || soap != ns::kSoap12) {
        why = "the document is not a SOAP 1.2 envelope";
        return nullptr;
    }
    header = envelope.child(soap, "Header");
    const XmlElement* body = envelope.child(soap, "Body");
    if (body == nullptr || body->children.empty()) {
        why = "the envelope has no Body with an operation";
        return nullptr;
    }
    // Running the first and dropping the rest would leave the client believing all were done.
    if (body->children.size() > 1) {
        why = "the Body holds " + std::to_string(body->children.size()) +
              " operations: send one a request";
        return nullptr;
    }
    return &body->children.front();
}

// Elements a Stop may have, with its UsernameToken: a real one has about 15.
constexpr std::size_t kMostStopElements = 64;

// Whether a body may hold a WS-Security UsernameToken: without the word it holds none.
bool mentions_username_token(std::string_view body) {
    // A plain substring test with no parsing. A false match only means the body gets parsed and
    // checked.
    return body.find("UsernameToken") != std::string_view::npos;
}

bool soap11(const XmlElement& envelope) {
    return envelope.name == "Envelope" && envelope.space == ns::kSoap11;
}

}  // namespace

http::Response refusal_fault(int status, const std::string& message) {
    // Statuses below 500 other than 429 are the client's fault: NotAuthorized for 401 and 403,
    // otherwise InvalidArgVal. 429 and 5xx become a receiver Action fault. The status is set again
    // afterwards because the fault's own http_status may differ, for example 413.
    const bool sender = status < 500 && status != 429;
    const Fault fault =
        sender ? sender_fault({status == 401 || status == 403 ? "NotAuthorized" : "InvalidArgVal"},
                              message)
               : receiver_fault({"Action"}, message);
    http::Response response = fault_response(fault);
    response.status = status;
    return response;
}

class OnvifService::Impl {
public:
    // now_ captures clock by reference, so the clock must outlive the service. tokens_, digest_
    // and operations_ take setup_ after it is moved in, which relies on setup_ being declared
    // before them.
    Impl(OnvifSetup setup, DomeControl& domes, PresetNames& presets, const Clock& clock)
        : setup_(std::move(setup)), now_([&clock] { return clock.wall_now(); }),
          tokens_(setup_.users, now_, setup_.settings.authWindow),
          digest_(setup_.users, now_, "vesk", setup_.settings.authWindow),
          operations_(setup_, domes, presets, now_), throttle_(setup_.throttle) {
        // With no throttle shared through the setup, a private one is built on the clock's now().
        if (!throttle_) throttle_ = std::make_shared<SignInThrottle>([&clock] { return clock.now(); });
    }

    http::Response handle(const http::Request& request);
    bool signed_in_stop(const http::Request& request);
    bool carries_credentials(const http::Request& request) const {
        // With no users, every request counts as carrying credentials. Otherwise a request needs
        // an Authorization header or the word UsernameToken in its body.
        return setup_.users.empty() || !request.header("Authorization").empty() ||
               mentions_username_token(request.body);
    }

private:
    // The request's body as a document, parsed here or taken from the request, where the
    // priority test left it.
    const XmlResult& document(const http::Request& request) const {
        // Present only when signed_in_stop already parsed this request.
        if (const auto* kept = std::any_cast<std::shared_ptr<const XmlResult>>(&request.parsed)) {
            return **kept;
        }
        // A fresh parse uses the full element limit and is stored on the request, so later calls
        // reuse it.
        return keep(request, parse_xml(request.body, limits(XmlLimits{}.mostElements)));
    }
    static const XmlResult& keep(const http::Request& request, XmlResult result) {
        // The result is kept in a shared_ptr inside request.parsed, so the returned reference
        // lives as long as the request holds it.
        auto kept = std::make_shared<const XmlResult>(std::move(result));
        request.parsed = kept;
        return *kept;
    }
    XmlLimits limits(std::size_t mostElements) const {
        XmlLimits limits;
        limits.mostBytes = setup_.mostBodyBytes;
        limits.mostElements = mostElements;
        return limits;
    }
    // Header-only: whether a Digest Authorization signs in, without taking its nonce count.
    bool digest_signs_in(const http::Request& request, const std::string& authorization);
    // Null when the request may go on; otherwise the refusal. user is who it is. whenFull: what
    // a full replay cache does with it (a stop is let through).
    std::optional<http::Response> authenticate(const http::Request& request,
                                             const XmlElement* header, WhenFull whenFull,
                                             std::string& user);
    http::Response unauthorized(bool stale, const std::string& reason) const;
    // Who the domes see as the client, and other clients as a dome's holder: the address
    // without users; with them a short id of user and address, which names no account.
    std::string client_label(const std::string& user, const std::string& peer) const {
        // The label is "onvif-" plus the first 10 hex digits of SHA-256 over the start key, user
        // and peer: 16 characters. The same user from another address gets another label.
        if (user.empty()) return peer;
        return "onvif-" +
               hash_hex(HashKind::Sha256, labelKey_ + ":" + user + "@" + peer).substr(0, 10);
    }

    OnvifSetup setup_;
    Now now_;
    UsernameTokenCheck tokens_;
    HttpDigest digest_;
    Operations operations_;
    std::shared_ptr<SignInThrottle> throttle_;
    std::string labelKey_ = random_hex(16);  // new at each start: labels cannot be undone
};

http::Response OnvifService::Impl::unauthorized(bool stale, const std::string& reason) const {
    http::Response response = fault_response(sender_fault({"NotAuthorized"}, reason));
    response.status = 401;
    // Each challenge goes into its own WWW-Authenticate header. With stale set, the client may
    // retry with the new nonce without asking the user again.
    for (std::string& challenge : digest_.challenges(stale)) {
        response.set_header("WWW-Authenticate", std::move(challenge));
    }
    return response;
}

std::optional<http::Response> OnvifService::Impl::authenticate(const http::Request& request,
                                                             const XmlElement* header,
                                                             WhenFull whenFull,
                                                             std::string& user) {
    // With no users, everyone is let in and user stays empty.
    if (setup_.users.empty()) return std::nullopt;
    const std::string authorization = request.header("Authorization");
    const std::optional<UsernameToken> token =
        header != nullptr ? find_username_token(*header) : std::nullopt;
    std::string claimed;
    // A Digest header wins over a UsernameToken when both are sent. A Digest without username is
    // throttled under an empty name.
    if (!authorization.empty()) {
        const auto params = parse_digest_authorization(authorization);
        if (params && params->contains("username")) claimed = params->at("username");
    } else if (token) {
        claimed = token->user;
    } else {
        // With neither kind of credentials, the answer is a 401 carrying fresh challenges.
        return unauthorized(false, "sender not authorized: credentials are required");
    }
    // While the address or the user is locked, nothing sent is looked at.
    if (const auto wait = throttle_->wait(request.remote, claimed); wait.count() > 0) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        http::Response response = fault_response(sender_fault(
            {"NotAuthorized"},
            "too many failed sign-ins: try again in " + std::to_string(seconds) + " s"));
        response.status = 429;
        response.set_header("Retry-After", std::to_string(seconds));
        return response;
    }
    if (!authorization.empty()) {
        const DigestVerdict verdict = digest_.check(authorization, request.method, request.target,
                                                    HttpDigest::Nonce::Take, whenFull);
        switch (verdict) {
        case DigestVerdict::Accepted:
            throttle_->succeeded(request.remote, claimed);
            user = claimed;
            return std::nullopt;
        // Stale and replayed nonces are recorded as refused, not as failed sign-ins, unlike wrong
        // credentials.
        case DigestVerdict::Stale:
            throttle_->refused(request.remote, claimed, "digest nonce expired");
            return unauthorized(true, "the digest nonce has expired");
        case DigestVerdict::Replayed:
            throttle_->refused(request.remote, claimed, "digest nonce count replayed");
            return unauthorized(false, "the digest nonce count was used already");
        // A full nonce cache is not the client's fault, so it is answered with a receiver fault
        // and nothing is recorded with the throttle.
        case DigestVerdict::TooBusy:
            return fault_response(receiver_fault({"Action"}, "too many requests to remember"));
        case DigestVerdict::Malformed:
        case DigestVerdict::WrongCredentials:
            throttle_->failed(request.remote, claimed,
                              verdict == DigestVerdict::Malformed ? "malformed digest"
                                                                  : "wrong user or password (digest)");
            return unauthorized(false, "sender not authorized");
        }
    }
    // Only reached without an Authorization header. The earlier return guarantees token is set.
    const TokenVerdict verdict = tokens_.check(*token, UsernameTokenCheck::Nonce::Take, whenFull);
    switch (verdict) {
    case TokenVerdict::Accepted:
        throttle_->succeeded(request.remote, claimed);
        user = claimed;
        return std::nullopt;
    case TokenVerdict::TooBusy:
        return fault_response(receiver_fault({"Action"}, verdict_text(verdict)));
    case TokenVerdict::UnknownUser:
        throttle_->failed(request.remote, claimed, "unknown user (UsernameToken)");
        break;
    case TokenVerdict::WrongPassword:
        throttle_->failed(request.remote, claimed, "wrong password (UsernameToken)");
        break;
    case TokenVerdict::NotDigest:
        throttle_->failed(request.remote, claimed, "password not as a digest");
        break;
    case TokenVerdict::BadCreated:
    case TokenVerdict::OutOfWindow:
    case TokenVerdict::Replayed:
        throttle_->refused(request.remote, claimed, verdict_text(verdict));
        break;
    }
    // Every token verdict except Accepted and TooBusy ends here. The status comes from the fault,
    // and there are no Digest challenges.
    return fault_response(
        sender_fault({"NotAuthorized"}, std::string("sender not authorized: ") + verdict_text(verdict)));
}

bool OnvifService::Impl::digest_signs_in(const http::Request& request,
                                         const std::string& authorization) {
    // The claimed user is taken from the header so the throttle can be asked before any hashing.
    const auto params = parse_digest_authorization(authorization);
    const std::string claimed =
        params && params->contains("username") ? params->at("username") : std::string();
    if (throttle_->wait(request.remote, claimed).count() > 0) return false;
    // Nonce::Keep leaves the nonce count untaken, so the later handle() of the same request can
    // still take it.
    return digest_.check(authorization, request.method, request.target, HttpDigest::Nonce::Keep,
                         WhenFull::AcceptUnremembered) == DigestVerdict::Accepted;
}

bool OnvifService::Impl::signed_in_stop(const http::Request& request) {
    // The cheap checks come first: most requests are told apart without parsing, and one that
    // carries no credentials, or a Digest that does not sign in, is never parsed here.
    if (request.method != "POST" || request.body.find("Stop") == std::string::npos) return false;
    const std::string authorization = request.header("Authorization");
    const bool digest = !setup_.users.empty() && !authorization.empty();
    if (digest && !digest_signs_in(request, authorization)) return false;
    // With users but no Digest, the body must at least mention a UsernameToken before it is
    // parsed.
    if (!setup_.users.empty() && !digest && !mentions_username_token(request.body)) return false;
    // A Stop is a few elements: a body of many more is no stop, and is parsed on its lane.
    XmlResult small = parse_xml(request.body, limits(kMostStopElements));
    if (!small.root) return false;
    const XmlResult& parsed = keep(request, std::move(small));
    const XmlElement* header = nullptr;
    std::string why;
    const XmlElement* operation = operation_of(*parsed.root, header, why);
    if (operation == nullptr || operation->name != "Stop" || operation->space != ns::kPtz) return false;
    // With no users there is nothing to check. With a Digest, it was already checked before
    // parsing.
    if (setup_.users.empty() || digest) return true;
    const std::optional<UsernameToken> token =
        header != nullptr ? find_username_token(*header) : std::nullopt;
    // The token's user is throttle-checked before its digest is computed. The nonce is kept for
    // handle.
    return token && throttle_->wait(request.remote, token->user).count() == 0 &&
           tokens_.check(*token, UsernameTokenCheck::Nonce::Keep, WhenFull::AcceptUnremembered) ==
               TokenVerdict::Accepted;
}

http::Response OnvifService::Impl::handle(const http::Request& request) {
    if (request.method != "POST") {
        http::Response response =
            fault_response(sender_fault({"InvalidArgVal"}, "send SOAP requests with POST"));
        response.status = 405;
        response.set_header("Allow", "POST");
        return response;
    }
    // A client that meets Digest first sends an empty request for the challenge.
    const bool bare = !setup_.users.empty() && request.header("Authorization").empty();
    const XmlResult& parsed = document(request);
    if (!parsed.root) {
        // An empty body with no Authorization is taken as a request for the challenge, so the
        // answer is a 401 rather than a WellFormed fault.
        if (bare && request.body.empty()) return unauthorized(false, "credentials are required");
        return fault_response(sender_fault({"WellFormed"}, parsed.error));
    }
    // Tested on the parsed root, before operation_of, which would refuse it with a generic
    // message.
    if (soap11(*parsed.root)) return version_mismatch();
    const XmlElement* header = nullptr;
    std::string why;
    const XmlElement* operation = operation_of(*parsed.root, header, why);
    if (operation == nullptr) return fault_response(sender_fault({"InvalidArgVal"}, why));

    const Operations::Handler handler = Operations::find(operation->space, operation->name);
    // The only operation served without authentication.
    const bool open = handler == &Operations::get_system_date_and_time;
    std::string user;
    if (!open) {
        // Stopping again is harmless: a full replay cache never refuses a stop.
        const bool stop = operation->name == "Stop" && operation->space == ns::kPtz;
        const WhenFull whenFull = stop ? WhenFull::AcceptUnremembered : WhenFull::Refuse;
        // Unknown operations are authenticated too, so a client without credentials learns nothing
        // about what is implemented.
        if (auto refused = authenticate(request, header, whenFull, user)) return *refused;
    }
    if (handler == nullptr) {
        return fault_response(receiver_fault(
            {"ActionNotSupported"},
            operation->name + " (" + operation->space + ") is not implemented"));
    }
    const std::string host = request.header("Host");
    // The Host is used only when usable_host accepts it.
    Call call{*operation, "http://" + (usable_host(host) ? host : setup_.fallbackHost),
              client_label(user, request.remote)};
    // Calls the member function that Operations::find chose.
    const Reply reply = (operations_.*handler)(call);
    if (reply.fault) return fault_response(*reply.fault);
    return soap_response(200, soap_envelope(reply.body));
}

OnvifService::OnvifService(OnvifSetup setup, DomeControl& domes, PresetNames& presets,
                           const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(setup), domes, presets, clock)) {}

OnvifService::~OnvifService() = default;

bool OnvifService::serves(std::string_view path) {
    for (const std::string_view known : kServicePaths) {
        if (path == known) return true;
    }
    return false;
}

std::vector<std::string_view> OnvifService::paths() {
    return {std::begin(kServicePaths), std::end(kServicePaths)};
}

http::Response OnvifService::handle(const http::Request& request) { return impl_->handle(request); }

bool OnvifService::signed_in_stop(const http::Request& request) {
    return impl_->signed_in_stop(request);
}

bool OnvifService::carries_credentials(const http::Request& request) const {
    return impl_->carries_credentials(request);
}

}  // namespace vesk::tool::onvif
