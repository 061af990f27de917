#ifndef VESK_PLATFORM_PROFILE_VALUE_LISTS_H
#define VESK_PLATFORM_PROFILE_VALUE_LISTS_H

#include <cstddef>

#include "platform/settings_file.h"

namespace vesk::platform {

// The small value lists that each platform's writer of one value hands its writer of many.

// A value known when the write is asked for.
class FixedValue final : public ProfileValue {
public:
    explicit FixedValue(const char* text) : text_(text) {}
    const char* text() override { return text_; }

private:
    const char* text_;
};

// One key and its value, as a list of one.
class SingleValue final : public ProfileValues {
public:
    SingleValue(const char* key, ProfileValue& value) : key_(key), value_(value) {}
    std::size_t collect() override { return 1; }
    const char* key(std::size_t /*index*/) override { return key_; }
    const char* text(std::size_t /*index*/) override { return value_.text(); }

private:
    const char* key_;
    ProfileValue& value_;
};

}  // namespace vesk::platform

#endif
