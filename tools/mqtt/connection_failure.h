// What libmosquitto's error lines about a failed connection attempt mean to the person who
// wrote the [mqtt] section: a broker certificate that does not chain to the trusted authority,
// one made out for another host, or the library's own words when nothing plainer fits.
#ifndef VESK_TOOLS_MQTT_CONNECTION_FAILURE_H
#define VESK_TOOLS_MQTT_CONNECTION_FAILURE_H

#include <optional>
#include <string>

namespace vesk::tool::mqtt {

class ConnectionFailure {
public:
    explicit ConnectionFailure(std::string host) : host_(std::move(host)) {}

    // One error line of the library, in order; the plain reason, or nothing when the line only
    // repeats the reason given for the line before it.
    std::optional<std::string> explain(const std::string& errorLine);

private:
    std::string host_;
    bool hostNameFailed_ = false;
};

}  // namespace vesk::tool::mqtt

#endif
