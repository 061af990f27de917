/*
 * Turns each error line libmosquitto logs into a plain reason, remembering across calls whether
 * the previous line was a host-name failure so that the certificate failure logged right after it
 * is swallowed.
 */
#include "tools/mqtt/connection_failure.h"

namespace vesk::tool::mqtt {

std::optional<std::string> ConnectionFailure::explain(const std::string& errorLine) {
    const bool hostName = errorLine.find("host name verification failed") != std::string::npos;
    const bool unverified = errorLine.find("certificate verify failed") != std::string::npos;
    // OpenSSL follows a wrong host name with its own "verify failed": the first line says it.
    const bool repeat = unverified && hostNameFailed_;
    // The flag is overwritten on every line, so only the line directly after a host-name failure
    // is swallowed: host name, verify, verify gives the host-name reason, nothing, then the trust
    // reason.
    hostNameFailed_ = hostName;
    if (repeat) return std::nullopt;
    if (hostName) {
        return "TLS refused: the broker's certificate is not made out for " + host_ +
               " (the host in mqtt.broker)";
    }
    if (unverified) {
        return "TLS refused: the broker's certificate is not signed by a trusted authority "
               "(mqtt.ca_file, or the system's when it is not set)";
    }
    std::string text = errorLine;
    // Any other line is passed on without a leading "Error: " of 7 characters.
    if (text.starts_with("Error: ")) text.erase(0, 7);
    return text;
}

}  // namespace vesk::tool::mqtt
