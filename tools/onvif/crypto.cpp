/*
 * Wraps libcrypto for the ONVIF authentication: digests returned raw or as lower-case hex, base64
 * in both directions, random hex, and a comparison whose time does not depend on where two secrets
 * differ. Library failures surface as std::runtime_error. Decoding is the exception: it returns
 * nothing for text of the wrong form.
 */
#include "tools/onvif/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace vesk::tool::onvif {
namespace {

const EVP_MD* digest_of(HashKind kind) {
    switch (kind) {
    case HashKind::Md5: return EVP_md5();
    case HashKind::Sha1: return EVP_sha1();
    case HashKind::Sha256: return EVP_sha256();
    }
    // Reached only for a HashKind value outside the three named cases.
    return EVP_sha256();
}

// Each byte becomes two lower-case digits, high nibble first: 0x3F gives "3f".
std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

}  // namespace

std::string hash_bytes(HashKind kind, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), out, &length, digest_of(kind), nullptr) != 1) {
        throw std::runtime_error("hash failed");
    }
    return {reinterpret_cast<const char*>(out), length};
}

std::string hash_hex(HashKind kind, std::string_view text) {
    return to_hex(hash_bytes(kind, text));
}

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, then a
    // terminating zero, hence the extra byte. For 5 bytes that is 4*2+1 = 9, and the string is
    // then cut to the 8 characters returned.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock accepts white space and keeps the padding's zero bytes: check the form
    // here and drop the padding's bytes after.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '=' is accepted only in the last two places. Once one is seen, any further character but
        // '=' is refused, so padding can only end the text.
        if (c == '=' && i + 2 >= text.size()) {
            ++padding;
        } else if (!is_base64_char(c) || padding > 0) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: a four-character group ending in == decodes to
    // 3 bytes, and subtracting the 2 padding characters leaves 1.
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::string random_hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("no random bytes from the system");
    }
    return to_hex({reinterpret_cast<const char*>(bytes.data()), count});
}

bool same_secret(std::string_view a, std::string_view b) {
    // Different lengths return at once. Equal lengths go through CRYPTO_memcmp, which reads every
    // byte.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::tool::onvif
