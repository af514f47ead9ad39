#include "platform/utf8/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::utf8::REPLACEMENT_CHARACTER;

// What decode reads, sequence after sequence.
struct Read {
    char32_t code_point;
    std::size_t length;
    bool valid = true;
    bool operator==(const Read&) const = default;
};
// A malformed sequence of `length` bytes.
constexpr Read bad(std::size_t length) { return {REPLACEMENT_CHARACTER, length, false}; }

std::vector<Read> read_all(std::string_view bytes)
{
    std::vector<Read> reads;
    for (std::size_t at = 0; at < bytes.size();) {
        const platform::utf8::Sequence sequence = platform::utf8::decode(bytes, at);
        reads.push_back({sequence.code_point, sequence.length, sequence.valid});
        at += sequence.length;
    }
    return reads;
}

TEST(Utf8, DecodesWellFormedSequencesAndReplacesEachMaximalSubpartOfAMalformedOne)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Read> reads;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", {}, true},
        {"ASCII, NUL included", std::string("a\0\x7f", 3), {{'a', 1}, {0, 1}, {0x7F, 1}}, true},
        {"shortest and longest of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         {{0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}}, true},
        {"U+FFFD itself", "\xEF\xBF\xBD", {{0xFFFD, 3}}, true},
        {"the code points beside the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {{0xD7FF, 3}, {0xE000, 3}}, true},
        {"a lone continuation byte", "\x80" "a\xBF", {bad(1), {'a', 1}, bad(1)}, false},
        {"truncated at the end", "a\xE2\x82", {{'a', 1}, bad(2)}, false},
        {"truncated four-byte sequences", "\xF0\x9F\x98" "a\xF0\x9F", {bad(3), {'a', 1}, bad(2)}, false},
        {"truncated before a lead byte", "\xE2\xC3\xA9", {bad(1), {0xE9, 2}}, false},
        {"overlong two-byte", "\xC0\x80\xC1\xBF", {bad(1), bad(1), bad(1), bad(1)}, false},
        {"overlong three-byte", "\xE0\x9F\xBF", {bad(1), bad(1), bad(1)}, false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", {bad(1), bad(1), bad(1), bad(1)}, false},
        {"surrogates, high and low", "\xED\xA0\x80\xED\xBF\xBF", {bad(1), bad(1), bad(1), bad(1), bad(1), bad(1)},
         false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {bad(1), bad(1), bad(1), bad(1)}, false},
        {"lead bytes that start nothing", "\xF5\x80\xF8\xFE\xFF", {bad(1), bad(1), bad(1), bad(1), bad(1)}, false},
        {"a bad third byte after a good second", "\xE2\x82" "a\xF0\x9F\x98\xC3\xA9",
         {bad(2), {'a', 1}, bad(3), {0xE9, 2}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.bytes), c.reads) << c.name;
        EXPECT_EQ(platform::utf8::is_valid(c.bytes), c.valid) << c.name;
    }
}

TEST(Utf8, AppendWritesTheSequenceThatDecodeReads)
{
    // The first and last code point of each length.
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0x0, std::string(1, '\0')}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [code_point, bytes] : cases) {
        std::string out = "a";
        platform::utf8::append(out, code_point);
        EXPECT_EQ(out, "a" + bytes) << std::hex << static_cast<std::uint32_t>(code_point);
        const auto read = platform::utf8::decode(out, 1);
        EXPECT_TRUE(read.valid);
        EXPECT_EQ(read.code_point, code_point);
        EXPECT_EQ(read.length, bytes.size());
    }
}

} // namespace
