// The ONVIF users: a file named in the config, one "user:password" a line (blank lines and
// lines starting with # are skipped). Passwords are kept in memory only; the file is never
// written and its contents are never printed.
#ifndef VESK_TOOLS_ONVIF_CREDENTIALS_H
#define VESK_TOOLS_ONVIF_CREDENTIALS_H

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::tool::onvif {

class CredentialsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Credentials {
public:
    Credentials() = default;
    explicit Credentials(std::map<std::string, std::string> passwords)
        : passwords_(std::move(passwords)) {}

    // Throws CredentialsError naming the file and line (never the password).
    static Credentials load(const std::string& path);
    static Credentials parse(const std::string& text, const std::string& source);

    bool empty() const { return passwords_.empty(); }
    std::optional<std::string> password_of(const std::string& user) const;

private:
    std::map<std::string, std::string> passwords_;
};

}  // namespace vesk::tool::onvif

#endif
