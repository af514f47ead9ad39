// Elapsed times as log lines write them: a decimal number and its unit, "s" from one second up,
// otherwise the largest of "ms", "µs" and "ns" in which the number is at least 1; the fraction
// keeps every digit down to the nanosecond without trailing zeros, and there is no decimal point
// when nothing is left ("41.7s", "830.4ms", "12µs", "1.000000001s", "0ns").
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::log {

inline std::string duration_text(std::chrono::nanoseconds elapsed)
{
    struct Unit {
        uint64_t nanoseconds;
        int fraction_digits;
        const char* suffix;
    };
    static constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
    const uint64_t count = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
    for (const Unit& unit : UNITS) {
        if (count < unit.nanoseconds)
            continue;
        std::string text = fmt::format("{}", count / unit.nanoseconds);
        if (uint64_t rest = count % unit.nanoseconds; rest != 0) {
            std::string fraction = fmt::format("{:0{}}", rest, unit.fraction_digits);
            fraction.erase(fraction.find_last_not_of('0') + 1);
            text += "." + fraction;
        }
        return text + unit.suffix;
    }
    return fmt::format("{}ns", count);
}

} // namespace platform::log
