/*
 * Converts a settings file between UTF-16 and the 8-bit text the INI parser reads, so that
 * decoding and encoding again gives back every byte. encoding_of picks the byte order from the
 * mark. decode_utf16 then reads two-byte units, joins surrogate pairs and appends each code
 * point's UTF-8 form; a last odd byte goes to oddTail. encode_utf16 walks that text with utf8_at,
 * splits code points of 0x10000 and up into surrogate pairs, and appends the tail unchanged.
 * Unpaired surrogates survive the round trip because append_utf8 gives them a three-byte form that
 * utf8_at accepts.
 */
#include "utf16_text.h"

#include <cstddef>
#include <cstdint>

namespace vesk::platform {
namespace {

constexpr std::string_view kLittleEndianMark = "\xFF\xFE";
constexpr std::string_view kBigEndianMark = "\xFE\xFF";

// The caller keeps at + 1 < file.size(). For example, bytes 41 00 give unit 0x0041 in
// little-endian order and 0x4100 in big-endian order.
uint32_t unit_at(std::string_view file, std::size_t at, TextEncoding encoding) {
    const auto first = static_cast<unsigned char>(file[at]);
    const auto second = static_cast<unsigned char>(file[at + 1]);
    return encoding == TextEncoding::Utf16LittleEndian ? first | (second << 8u) : (first << 8u) | second;
}

// Surrogate values 0xD800 to 0xDFFF take the three-byte branch, so 0xD800 becomes ED A0 80.
void append_utf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Units passed here are below 0x10000, so the high and low bytes hold the whole unit.
void append_unit(std::string& out, uint32_t unit, TextEncoding encoding) {
    const auto high = static_cast<char>(unit >> 8);
    const auto low = static_cast<char>(unit & 0xFF);
    if (encoding == TextEncoding::Utf16LittleEndian) {
        out.push_back(low);
        out.push_back(high);
    } else {
        out.push_back(high);
        out.push_back(low);
    }
}

bool is_continuation(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The code point of the UTF-8 sequence at text[at] and its length; a byte that starts no
// whole sequence stands for itself.
struct Decoded {
    uint32_t codePoint;
    std::size_t length;
};

// Leads C0, C1 and F5 to FF start no valid sequence, so they fall to the single-byte case. The
// caller keeps at < text.size().
Decoded utf8_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    uint32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
    } else {
        return {lead, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(text, at + i)) return {lead, 1};
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    // Overlong and out-of-range forms count as single bytes. For example, E0 80 80 decodes to 0,
    // below 0x800, and F4 90 80 80 decodes to 0x110000, above 0x10FFFF.
    const uint32_t shortest = length == 2 ? 0x80 : (length == 3 ? 0x800 : 0x10000);
    if (codePoint < shortest || codePoint > 0x10FFFF) return {lead, 1};
    return {codePoint, length};
}

}  // namespace

// A file shorter than two bytes, or with neither mark, reads as Bytes.
TextEncoding encoding_of(std::string_view file) {
    if (file.substr(0, 2) == kLittleEndianMark) return TextEncoding::Utf16LittleEndian;
    if (file.substr(0, 2) == kBigEndianMark) return TextEncoding::Utf16BigEndian;
    return TextEncoding::Bytes;
}

DecodedText decode_utf16(std::string_view file, TextEncoding encoding) {
    DecodedText decoded;
    decoded.text.reserve(file.size());
    // Assumes the file begins with the mark that encoding_of found.
    std::size_t at = 2;  // past the mark
    for (; at + 1 < file.size(); at += 2) {
        const uint32_t unit = unit_at(file, at, encoding);
        // A high surrogate pairs only when a whole unit follows it. For example, D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < file.size()) {
            const uint32_t next = unit_at(file, at + 2, encoding);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(decoded.text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                at += 2;
                continue;
            }
        }
        // A lone surrogate, high or low, is written as its three-byte form.
        append_utf8(decoded.text, unit);
    }
    // With an even length, at ends at file.size() and oddTail is empty; with an odd length,
    // oddTail holds the last byte.
    decoded.oddTail = std::string(file.substr(at));
    return decoded;
}

std::string encode_utf16(const DecodedText& decoded, TextEncoding encoding) {
    // Any encoding other than little-endian, Bytes included, gets the big-endian mark.
    std::string out(encoding == TextEncoding::Utf16LittleEndian ? kLittleEndianMark : kBigEndianMark);
    out.reserve(2 + decoded.text.size() * 2 + decoded.oddTail.size());
    const std::string_view text = decoded.text;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded next = utf8_at(text, at);
        at += next.length;
        // For example, 0x1F600 leaves 0xF600 above 0x10000, which splits into 0xD800 + 0x3D =
        // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (next.codePoint >= 0x10000) {
            const uint32_t above = next.codePoint - 0x10000;
            append_unit(out, 0xD800 + (above >> 10), encoding);
            append_unit(out, 0xDC00 + (above & 0x3FF), encoding);
        } else {
            append_unit(out, next.codePoint, encoding);
        }
    }
    out.append(decoded.oddTail);
    return out;
}

}  // namespace vesk::platform
