/*
 * Reads the ONVIF users file into a map from user name to password. load reads the file whole and
 * hands the text to parse. parse checks line by line and throws CredentialsError on the first bad
 * line, naming the source and line number.
 */
#include "tools/onvif/credentials.h"

#include <fstream>
#include <sstream>

namespace vesk::tool::onvif {

Credentials Credentials::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CredentialsError("cannot read the ONVIF users file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

Credentials Credentials::parse(const std::string& text, const std::string& source) {
    std::map<std::string, std::string> passwords;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // A trailing carriage return is cut, so files with Windows line ends parse the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t colon = line.find(':');
        const std::string where = source + ":" + std::to_string(number);
        // The first ':' splits the line, so a password may itself hold colons: a:b:c gives user a
        // and password b:c. An empty user or an empty password is refused.
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
            throw CredentialsError(where + ": expected user:password");
        }
        std::string user = line.substr(0, colon);
        for (const char c : user) {
            // Control characters, spaces, '"', '<' and '&' are refused. Bytes above 127 pass,
            // since the unsigned cast makes them compare above ' '.
            if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '&') {
                throw CredentialsError(where + ": a user name without spaces, quotes, < or &");
            }
        }
        // A repeated user stops the parse instead of letting either line win.
        if (!passwords.emplace(user, line.substr(colon + 1)).second) {
            std::string message = where;
            message += ": the user " + user + " is given twice";
            throw CredentialsError(message);
        }
    }
    // A file holding only comments and blank lines is refused as well.
    if (passwords.empty()) throw CredentialsError(source + ": no user in the file");
    return Credentials(std::move(passwords));
}

std::optional<std::string> Credentials::password_of(const std::string& user) const {
    const auto found = passwords_.find(user);
    if (found == passwords_.end()) return std::nullopt;
    return found->second;
}

}  // namespace vesk::tool::onvif
