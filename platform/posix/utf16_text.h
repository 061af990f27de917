#ifndef VESK_PLATFORM_POSIX_UTF16_TEXT_H
#define VESK_PLATFORM_POSIX_UTF16_TEXT_H

#include <string>
#include <string_view>

namespace vesk::platform {

// How a settings file's bytes are text. Windows' profile functions read and write a file that
// starts with a UTF-16 byte-order mark in UTF-16, in that byte order; any other file as bytes.
enum class TextEncoding { Bytes, Utf16LittleEndian, Utf16BigEndian };

TextEncoding encoding_of(std::string_view file);

// A UTF-16 file (its mark included) as the 8-bit text the INI parser reads, and back. Each code
// unit pair becomes its UTF-8 form; an unpaired surrogate its three-byte form, and an odd last
// byte is kept aside, so that decoding and encoding again gives back every byte.
struct DecodedText {
    std::string text;
    std::string oddTail;
};
DecodedText decode_utf16(std::string_view file, TextEncoding encoding);
// Bytes that are not UTF-8 (only a caller's own section, key or value can hold them) become
// the code units of the same value.
std::string encode_utf16(const DecodedText& decoded, TextEncoding encoding);

}  // namespace vesk::platform

#endif
