// The hashes, encodings and random bytes of the ONVIF front's authentication, from OpenSSL's
// libcrypto.
#ifndef VESK_TOOLS_ONVIF_CRYPTO_H
#define VESK_TOOLS_ONVIF_CRYPTO_H

#include <optional>
#include <string>
#include <string_view>

namespace vesk::tool::onvif {

enum class HashKind { Md5, Sha1, Sha256 };

// The raw digest of text.
std::string hash_bytes(HashKind kind, std::string_view text);
std::string hash_hex(HashKind kind, std::string_view text);
std::string base64_encode(std::string_view bytes);
// Null for text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);
// Lower-case hex of count bytes from the system's random source. Throws std::runtime_error when
// it cannot give them.
std::string random_hex(std::size_t count);
// Compares in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace vesk::tool::onvif

#endif
