/*
 * Implements `vesk decode`. It reads a capture from a file or from standard input. Input in which
 * every byte is printable or white space is parsed as hex text; anything else is taken as raw
 * bytes. The bytes go through split_frames, and each resulting item prints as one line with its
 * offset, hex and a verdict, followed by a summary of counts. A file that cannot be opened, or hex
 * text that does not parse, ends with kExitFailure before any frame is printed.
 */
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/commands.h"
#include "tools/console.h"
#include "tools/frame_decoder.h"

namespace vesk::tool {
namespace {

// Text when every byte is printable or white space; a binary capture always holds the start
// byte 0x02.
bool looks_like_text(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        // Bytes of 0x7F and above, and control bytes other than newline, carriage return and tab,
        // mark the input as binary. Empty input counts as text and parses to no bytes.
        if (b >= 0x7F || (b < 0x20 && b != '\n' && b != '\r' && b != '\t')) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is not a hex digit; the caller checks both digits of each pair.
    return -1;
}

// Hex pairs separated by blanks, commas, colons or dashes, with optional 0x prefixes and
// # comments to the end of the line.
std::vector<uint8_t> parse_hex_text(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::size_t lineNumber = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // lineNumber counts newlines only so that error messages can name the line.
        if (c == '\n') ++lineNumber;
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':' || c == '-') {
            ++i;
            continue;
        }
        // A token runs to the next separator or '#', so "1f#note" yields the token "1f".
        std::size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               text[end] != ',' && text[end] != ':' && text[end] != '-' && text[end] != '#') {
            ++end;
        }
        std::string token = text.substr(i, end - i);
        // Only tokens longer than 2 lose the prefix: "0x1F02" becomes "1F02", giving 0x1F and
        // 0x02, while a bare "0x" stays and then fails as not hex.
        if (token.size() > 2 && (token.starts_with("0x") || token.starts_with("0X"))) {
            token = token.substr(2);
        }
        // An odd digit count, such as "ABC", cannot form byte pairs and is rejected with its line.
        if (token.size() % 2 != 0) {
            throw std::runtime_error("line " + std::to_string(lineNumber) + ": '" + token +
                                     "' is not a sequence of hex byte pairs");
        }
        for (std::size_t k = 0; k < token.size(); k += 2) {
            const int high = hex_digit(token[k]);
            const int low = hex_digit(token[k + 1]);
            if (high < 0 || low < 0) {
                throw std::runtime_error("line " + std::to_string(lineNumber) + ": '" +
                                         text.substr(i, end - i) + "' is not hex");
            }
            // Each pair is high * 16 + low; "a5" gives 10 * 16 + 5 = 165.
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        i = end;
    }
    return bytes;
}

}  // namespace

int cmd_decode(const std::string& file) {
    std::vector<uint8_t> raw;
    if (file.empty() || file == "-") {
        // An empty name or "-" reads all of standard input.
        raw.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            report_error("cannot read " + file);
            return kExitFailure;
        }
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Binary input is decoded as read; text replaces it with the parsed bytes.
    std::vector<uint8_t> bytes = raw;
    if (looks_like_text(raw)) {
        try {
            bytes = parse_hex_text(std::string(raw.begin(), raw.end()));
        } catch (const std::exception& e) {
            report_error(std::string("not a hex capture: ") + e.what());
            return kExitFailure;
        }
    }
    std::size_t frames = 0;
    std::size_t bad = 0;
    std::size_t stray = 0;
    std::size_t truncated = 0;
    for (const StreamItem& item : split_frames(bytes)) {
        // snprintf truncates the prefix at 96 bytes; %-17s pads short hex so that the verdicts
        // line up.
        char head[96];
        std::snprintf(head, sizeof head, "%6llu  %-17s  ",
                      static_cast<unsigned long long>(item.offset),
                      hex_bytes(item.bytes.data(), item.bytes.size()).c_str());
        std::string verdict;
        switch (item.kind) {
        case ItemKind::Frame:
            ++frames;
            verdict = "dome " + std::to_string(item.address()) + "  " + describe(item) +
                      "  checksum ok";
            break;
        case ItemKind::BadChecksum:
            ++bad;
            verdict = "dome " + std::to_string(item.address()) + "  " + describe(item);
            break;
        case ItemKind::Stray:
            // Stray bytes are counted one by one, while frames, checksum errors and incomplete
            // items are counted per item.
            stray += item.bytes.size();
            verdict = describe(item);
            break;
        case ItemKind::Truncated:
            ++truncated;
            verdict = describe(item);
            break;
        }
        print_line(head + verdict);
    }
    // The byte total is that of the decoded bytes, which for a hex capture is fewer than the
    // characters in the file.
    print_line(std::to_string(bytes.size()) + " bytes: " + std::to_string(frames) +
               " good frames, " + std::to_string(bad) + " checksum errors, " +
               std::to_string(stray) + " stray bytes, " + std::to_string(truncated) +
               " incomplete");
    return 0;
}

}  // namespace vesk::tool
