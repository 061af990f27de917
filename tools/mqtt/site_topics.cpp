/*
 * Builds every topic of one site from a single base, PREFIX/SITE/. That keeps the state, command
 * and reply topics in step with the subscription filter and with dome_of_command, which parses a
 * command topic back into its dome key.
 */
#include "tools/mqtt/site_topics.h"

namespace vesk::tool::mqtt {
namespace {
constexpr const char* kDomes = "dome/";
constexpr const char* kCommand = "/command";
}  // namespace

SiteTopics::SiteTopics(std::string prefix, std::string site)
    : base_(std::move(prefix) + "/" + std::move(site) + "/") {}

std::string SiteTopics::availability() const { return base_ + "availability"; }

std::string SiteTopics::state(const std::string& dome) const { return base_ + kDomes + dome + "/state"; }

std::string SiteTopics::command(const std::string& dome) const {
    return base_ + kDomes + dome + kCommand;
}

// '+' matches exactly one level, so the filter takes every dome's command topic and nothing
// deeper.
std::string SiteTopics::commands() const { return base_ + kDomes + "+" + kCommand; }

std::string SiteTopics::reply(const std::string& client) const {
    return client.empty() ? base_ + "errors" : base_ + "reply/" + client;
}

std::optional<std::string> SiteTopics::dome_of_command(const std::string& topic) const {
    const std::string head = base_ + kDomes;
    const std::string tail = kCommand;
    // The length test needs at least one character between head and tail, so
    // PREFIX/SITE/dome//command is refused. A key that holds '/' is refused just below.
    if (topic.size() <= head.size() + tail.size() || !topic.starts_with(head) ||
        !topic.ends_with(tail)) {
        return std::nullopt;
    }
    std::string dome = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    if (dome.find('/') != std::string::npos) return std::nullopt;
    return dome;
}

}  // namespace vesk::tool::mqtt
