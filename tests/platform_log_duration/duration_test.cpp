/*
 * Checks that duration_text writes a nanosecond count in the largest unit it reaches, from ns
 * through µs and ms up to s, with seconds as the largest. It writes the whole part, then a decimal
 * fraction with its trailing zeros dropped but every digit down to the nanosecond kept. A negative
 * count comes out as "0ns".
 */
#include "platform/log/duration.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(DurationText, PicksTheLargestUnitAndKeepsEveryDigitDownToTheNanosecond)
{
    // Worked example: 830'400'000 ns is 830 ms plus 400'000 ns. The six-digit fraction "400000"
    // loses its trailing zeros and becomes "830.4ms". For 1'000'001 the zeros sit before a nonzero
    // digit, so "000001" is kept whole. 3600 s stays in seconds because there is no larger unit.
    const std::vector<std::pair<int64_t, std::string>> cases{
        {0, "0ns"},
        {1, "1ns"},
        {999, "999ns"},
        {1'000, "1\u00b5s"},
        {1'500, "1.5\u00b5s"},
        {12'000, "12\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'000, "1ms"},
        {830'400'000, "830.4ms"},
        {1'000'001, "1.000001ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {1'000'000'001, "1.000000001s"},
        {1'520'000'000, "1.52s"},
        {41'700'000'000, "41.7s"},
        {3'600'000'000'000, "3600s"},
        {-5, "0ns"},
    };
    // The count is streamed into the failure message, so a broken case names its input.
    for (const auto& [count, text] : cases)
        EXPECT_EQ(platform::log::duration_text(nanoseconds(count)), text) << count;
}

} // namespace
