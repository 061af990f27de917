// The topics of one site on the broker:
//   PREFIX/SITE/availability          online / offline, retained (offline is the bridge's will)
//   PREFIX/SITE/dome/KEY/state        the dome's state, retained
//   PREFIX/SITE/dome/KEY/command      commands, JSON
//   PREFIX/SITE/reply/CLIENT          answers and errors for a named client
//   PREFIX/SITE/errors                errors for commands that name no client
#ifndef VESK_TOOLS_MQTT_SITE_TOPICS_H
#define VESK_TOOLS_MQTT_SITE_TOPICS_H

#include <optional>
#include <string>

namespace vesk::tool::mqtt {

class SiteTopics {
public:
    SiteTopics(std::string prefix, std::string site);

    std::string availability() const;
    std::string state(const std::string& dome) const;
    std::string command(const std::string& dome) const;
    // What the bridge subscribes to: every dome's command topic.
    std::string commands() const;
    // The reply topic of a client; the site's error topic for an empty name.
    std::string reply(const std::string& client) const;
    // The dome a command topic names; nothing for any other topic.
    std::optional<std::string> dome_of_command(const std::string& topic) const;

private:
    std::string base_;  // "PREFIX/SITE/"
};

}  // namespace vesk::tool::mqtt

#endif
