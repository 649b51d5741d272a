// The demo's clock for its timeline and its status line.
#ifndef OVLEN_DEMO_CLOCK_H_
#define OVLEN_DEMO_CLOCK_H_

#include <chrono>

namespace ovlen_demo {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_CLOCK_H_
