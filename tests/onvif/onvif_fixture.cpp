/*
 * Implements the fixture's helpers. start builds the preset store, then a ManualClock at
 * wallStart_, then an OnvifService over domes_ and both of them, so the store and the clock exist
 * before the service that is handed them. post wraps a body, and optionally a header, in a SOAP
 * 1.2 envelope and fills in Host and a loopback remote. send passes the request unchanged to the
 * service's handle, copies the response into an Answer and parses its body. Answer's accessors
 * then walk the parsed envelope to the Body's first child and, for a fault, to its codes and
 * reason.
 */
#include "onvif_fixture.h"

#include "tools/onvif/crypto.h"
#include "tools/onvif/soap_names.h"

namespace vesk::tool::onvif::test {

const XmlElement* Answer::operation() const {
    // An empty envelope means the body was not parsed into a root; a missing or childless SOAP 1.2
    // Body also yields nullptr, so callers must check before use.
    if (!envelope) return nullptr;
    const XmlElement* soapBody = envelope->child(ns::kSoap12, "Body");
    return soapBody == nullptr || soapBody->children.empty() ? nullptr : &soapBody->children.front();
}

// Follows Code, then each nested Subcode, collecting each level's Value text. A fault shaped
// Code{s:Sender, Subcode{ter:InvalidArgVal, Subcode{ter:NoToken}}} gives {"s:Sender",
// "ter:InvalidArgVal", "ter:NoToken"}. A level without a Value adds nothing, but the walk still
// descends into its Subcode.
std::vector<std::string> Answer::fault_codes() const {
    std::vector<std::string> out;
    const XmlElement* fault = operation();
    // An answer that is not a fault gives an empty list, so comparing against a code list also
    // rejects successful answers.
    if (fault == nullptr || !fault->is(ns::kSoap12, "Fault")) return out;
    const XmlElement* code = fault->child(ns::kSoap12, "Code");
    while (code != nullptr) {
        if (const XmlElement* value = code->child(ns::kSoap12, "Value")) {
            out.push_back(value->trimmed_text());
        }
        code = code->child(ns::kSoap12, "Subcode");
    }
    return out;
}

// Unlike fault_codes, this does not check that the operation is a Fault; it reads Reason/Text
// under whatever element comes first in the Body. It gives an empty string when any step is
// missing.
std::string Answer::fault_reason() const {
    const XmlElement* fault = operation();
    const XmlElement* reason = fault ? fault->child(ns::kSoap12, "Reason") : nullptr;
    const XmlElement* text = reason ? reason->child(ns::kSoap12, "Text") : nullptr;
    return text ? text->trimmed_text() : std::string();
}

void OnvifTest::start(bool withUsers, std::string presetsFile) {
    presets_ = std::make_unique<PresetNames>(std::move(presetsFile), settings_.homePreset,
                                             presetDefaults_);
    OnvifSetup setup;
    setup.settings = settings_;
    // Fixed identity values keep the service's answers identical from run to run.
    setup.identity.uuid = "urn:uuid:11111111-2222-5333-8444-555555555555";
    setup.identity.serial = "VSK0001";
    setup.identity.hostname = "bridge";
    setup.identity.hardwareAddress = "02:00:00:aa:bb:cc";
    setup.fallbackHost = "192.0.2.1:8080";
    // Only with users is a credential map given, and kUser/kPassword is its only pair; otherwise
    // setup.users keeps its default.
    if (withUsers) setup.users = Credentials(std::map<std::string, std::string>{{kUser, kPassword}});
    // The clock starts at wallStart_, so a test that changes wallStart_ must do so before calling
    // start.
    clock_ = std::make_unique<ManualClock>(wallStart_);
    service_ = std::make_unique<OnvifService>(std::move(setup), domes_, *presets_, *clock_);
}

// The Header element is left out entirely when headerXml is empty. Body and header text go in
// unescaped, so callers declare their own namespaces.
std::string OnvifTest::envelope(const std::string& bodyXml, const std::string& headerXml) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
           (headerXml.empty() ? std::string() : "<s:Header>" + headerXml + "</s:Header>") +
           "<s:Body>" + bodyXml + "</s:Body></s:Envelope>";
}

std::string OnvifTest::security_header(const std::string& user, const std::string& password,
                                       const std::string& nonce, const std::string& created) {
    // PasswordDigest is Base64(SHA-1(nonce + created + password)), hashed over the raw nonce
    // bytes; the Nonce element carries the Base64 of that same raw nonce.
    const std::string digest = base64_encode(hash_bytes(HashKind::Sha1, nonce + created + password));
    return "<Security xmlns=\"" + std::string(ns::kWsse) + "\"><UsernameToken><Username>" + user +
           "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           digest + "</Password><Nonce>" + base64_encode(nonce) + "</Nonce><Created xmlns=\"" +
           std::string(ns::kWsu) + "\">" + created + "</Created></UsernameToken></Security>";
}

Answer OnvifTest::send(const http::Request& request) {
    const http::Response response = service_->handle(request);
    Answer answer;
    answer.status = response.status;
    answer.body = response.body;
    answer.contentType = response.contentType;
    answer.headers = response.headers;
    // parse_xml's root is stored as given; when it is empty, operation and the fault accessors
    // fall back to nullptr and empty results.
    answer.envelope = parse_xml(response.body).root;
    return answer;
}

Answer OnvifTest::post(const std::string& bodyXml, const std::string& headerXml, http::Fields headers,
                       const std::string& path) {
    http::Request request;
    request.method = "POST";
    request.target = path;
    request.headers = std::move(headers);
    // Host is added only when the caller gave none, so a test can send its own Host value.
    if (!request.has_header("Host")) {
        request.headers.emplace_back("Host", "127.0.0.1:8080");
    }
    request.body = envelope(bodyXml, headerXml);
    // Every posted request claims to come from loopback.
    request.remote = "127.0.0.1";
    return send(request);
}

}  // namespace vesk::tool::onvif::test
