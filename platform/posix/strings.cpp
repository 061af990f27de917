#include "platform/strings.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "resources/display_names.h"

namespace vesk::platform {
namespace {

// First non-empty of LC_ALL, LC_MESSAGES and LANG, as the C library picks the message locale.
std::string_view message_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

bool starts_with_any(std::string_view locale, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (locale.substr(0, prefix.size()) == prefix) return true;
    return false;
}

const char* display_name() {
    const std::string_view locale = message_locale();
    if (starts_with_any(locale, {"zh_CN", "zh_SG"})) return VESK_DISPLAY_NAME_ZH_CN;
    if (starts_with_any(locale, {"zh_TW", "zh_HK", "zh_MO"})) return VESK_DISPLAY_NAME_ZH_TW;
    return VESK_DISPLAY_NAME_EN_US;
}

}  // namespace

void load_string(void* /*module*/, uint32_t id, char* buffer, int bufferSize) {
    if (id != VESK_DISPLAY_NAME_ID || buffer == nullptr || bufferSize <= 0) return;
    const char* text = display_name();
    std::size_t length = std::strlen(text);
    const auto room = static_cast<std::size_t>(bufferSize - 1);
    if (length > room) {
        length = room;
        // Back up over UTF-8 continuation bytes so that no character is split.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0u) == 0x80u) --length;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

}  // namespace vesk::platform
