// Speeds from a client are applied in steps of kSpeedStep percent: a joystick's jitter within a
// step sends nothing to the library, which stores every change it is given.
#ifndef VESK_TOOLS_SERVE_SPEED_STEPS_H
#define VESK_TOOLS_SERVE_SPEED_STEPS_H

#include <algorithm>

namespace vesk::tool::serve {

inline constexpr int kSpeedStep = 10;

// The step nearest to percent (0-100).
constexpr int speed_step_of(int percent) {
    const int clamped = std::clamp(percent, 0, 100);
    return (clamped + kSpeedStep / 2) / kSpeedStep * kSpeedStep;
}

}  // namespace vesk::tool::serve

#endif
