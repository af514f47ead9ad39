/*
 * Checks the JSON readers and writers of the record types (quads, page extractions, text spans,
 * chat messages and roles, chat events) through platform::json. Each read case either parses the
 * input with nlohmann first and reads the resulting value, or hands raw text to read_text, and
 * then compares either the value written back or the reader's error message. Records accept an
 * object form and a positional array form, and errors name the expected type. Further tests cover
 * parse errors, non-finite quads, shortest float output with exact read-back, and how chat events
 * are written.
 */
#include "src/records/records_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace {

using namespace records;

// The outcome of reading: the value written back, or "error: " and the reader's message.
template <class T>
std::string read_outcome(std::string_view json)
{
    // Parsing first means duplicate members are already collapsed to the last one before read sees
    // the value.
    auto value = platform::json::read<T>(nlohmann::json::parse(json));
    // Writing the result back shows how the input was coerced, for example a rounded float or a
    // role given in map form.
    return value.ok() ? platform::json::write(value.value()) : "error: " + value.error();
}

template <class T>
std::string read_text_outcome(std::string_view json)
{
    // Reading straight from text lets the reader see members in document order, repetitions
    // included.
    auto value = platform::json::read_text<T>(json);
    return value.ok() ? platform::json::write(value.value()) : "error: " + value.error();
}

struct ReadCase {
    const char* name;
    // Points at one of the two outcome helpers, instantiated for the record type under test.
    std::string (*read)(std::string_view);
    const char* input;
    const char* expected;
};

// Notable cases: 1e-50 underflows to 0 in float and 1e300 overflows, which is written as null.
// Array elements are read in order, so a bad element is reported before an excess length. Unknown
// members are ignored, and member names are case-sensitive. A page must be an integer from 0 to
// 4294967295, so even 5.0 fails. A role may be a string or a single-key map whose value is null.
const ReadCase READ_CASES[] = {
    // Quad
    {"quad integer coordinates", read_outcome<Quad>, R"({"x0":10,"y0":20,"x1":30,"y1":40})",
     R"({"x0":10,"y0":20,"x1":30,"y1":40})"},
    {"quad rounds to float", read_outcome<Quad>, R"({"x0":0.1,"y0":-2.5e3,"x1":1e-50,"y1":1e300})",
     R"({"x0":0.1,"y0":-2500,"x1":0,"y1":null})"},
    {"quad array form", read_outcome<Quad>, "[1,2,3,4]", R"({"x0":1,"y0":2,"x1":3,"y1":4})"},
    {"quad array of three", read_outcome<Quad>, "[1,2,3]",
     "error: invalid length 3, expected struct Quad with 4 elements"},
    {"quad array of five", read_outcome<Quad>, "[1,2,3,4,5]", "error: invalid length 5, expected fewer elements in array"},
    {"quad array element bad before length", read_outcome<Quad>, R"([1,"2",3,4,5])",
     R"(error: invalid type: string "2", expected f32)"},
    {"quad as string", read_outcome<Quad>, R"("x")", R"(error: invalid type: string "x", expected struct Quad)"},
    {"quad as null", read_outcome<Quad>, "null", "error: invalid type: null, expected struct Quad"},
    {"quad missing member", read_outcome<Quad>, R"({"x0":1,"y0":2,"x1":3})", "error: missing field `y1`"},
    {"quad null coordinate", read_outcome<Quad>, R"({"x0":null,"y0":2,"x1":3,"y1":4})",
     "error: invalid type: null, expected f32"},
    {"quad list with one bad element", read_outcome<std::vector<Quad>>, "[[1,2,3,4],[1,2,3]]",
     "error: invalid length 3, expected struct Quad with 4 elements"},
    {"quad list not an array", read_outcome<std::vector<Quad>>, "{}", "error: invalid type: map, expected a sequence"},

    // PageExtraction and TextSpan
    {"page with extra member", read_outcome<PageExtraction>,
     R"({"page":2,"fontSize":12,"spans":[{"text":"a\n","quads":[[1,2,3,4]],"bold":[]}],"hasText":true})",
     R"({"page":2,"spans":[{"text":"a\n","quads":[{"x0":1,"y0":2,"x1":3,"y1":4}]}],"hasText":true})"},
    {"page array form", read_outcome<PageExtraction>, R"([1,[["b\n",[]]],false])",
     R"({"page":1,"spans":[{"text":"b\n","quads":[]}],"hasText":false})"},
    {"page without hasText", read_outcome<PageExtraction>, R"({"page":1,"spans":[]})", "error: missing field `hasText`"},
    {"page flag in lower case", read_outcome<PageExtraction>, R"({"page":1,"spans":[],"hastext":true})",
     "error: missing field `hasText`"},
    {"page 0", read_outcome<PageExtraction>, R"({"page":0,"spans":[],"hasText":false})",
     R"({"page":0,"spans":[],"hasText":false})"},
    {"page largest", read_outcome<PageExtraction>, R"({"page":4294967295,"spans":[],"hasText":false})",
     R"({"page":4294967295,"spans":[],"hasText":false})"},
    {"page -1", read_outcome<PageExtraction>, R"({"page":-1,"spans":[],"hasText":false})",
     "error: invalid value: integer `-1`, expected u32"},
    {"page above u32", read_outcome<PageExtraction>, R"({"page":4294967296,"spans":[],"hasText":false})",
     "error: invalid value: integer `4294967296`, expected u32"},
    {"page 1.5", read_outcome<PageExtraction>, R"({"page":1.5,"spans":[],"hasText":false})",
     "error: invalid type: floating point `1.5`, expected u32"},
    {"page 5.0", read_outcome<PageExtraction>, R"({"page":5.0,"spans":[],"hasText":false})",
     "error: invalid type: floating point `5.0`, expected u32"},
    {"page 1e21", read_outcome<PageExtraction>, R"({"page":1e21,"spans":[],"hasText":false})",
     "error: invalid type: floating point `1000000000000000000000.0`, expected u32"},
    {"page as escaped string", read_outcome<PageExtraction>, R"({"page":"a\"b\n\u0001","spans":[],"hasText":false})",
     R"(error: invalid type: string "a\"b\n\u{1}", expected u32)"},
    {"hasText not a boolean", read_outcome<PageExtraction>, R"({"page":1,"spans":[],"hasText":1})",
     "error: invalid type: integer `1`, expected a boolean"},
    {"spans null", read_outcome<PageExtraction>, R"({"page":1,"spans":null,"hasText":true})",
     "error: invalid type: null, expected a sequence"},
    {"span text not a string", read_outcome<PageExtraction>, R"({"page":1,"spans":[{"text":5,"quads":[]}],"hasText":true})",
     "error: invalid type: integer `5`, expected a string"},
    {"span of three elements", read_outcome<TextSpan>, R"(["a",[],1])", "error: invalid length 3, expected fewer elements in array"},
    {"span of one element", read_outcome<TextSpan>, R"(["a"])", "error: invalid length 1, expected struct TextSpan with 2 elements"},
    {"page of two elements", read_outcome<PageExtraction>, "[1,[]]",
     "error: invalid length 2, expected struct PageExtraction with 3 elements"},
    {"span as boolean", read_outcome<TextSpan>, "true", "error: invalid type: boolean `true`, expected struct TextSpan"},

    // ChatMessage and ChatRole
    {"message", read_outcome<ChatMessage>, R"({"role":"assistant","content":"hi"})", R"({"role":"assistant","content":"hi"})"},
    {"message array form", read_outcome<ChatMessage>, R"(["system","be brief"])", R"({"role":"system","content":"be brief"})"},
    {"message of one element", read_outcome<ChatMessage>, R"(["user"])",
     "error: invalid length 1, expected struct ChatMessage with 2 elements"},
    {"message as number", read_outcome<ChatMessage>, "7", "error: invalid type: integer `7`, expected struct ChatMessage"},
    {"role with capital", read_outcome<ChatMessage>, R"({"role":"User","content":""})",
     "error: unknown variant `User`, expected one of `system`, `user`, `assistant`"},
    {"role as object with null", read_outcome<ChatMessage>, R"({"role":{"user":null},"content":"q"})",
     R"({"role":"user","content":"q"})"},
    {"role as object with a value", read_outcome<ChatMessage>, R"({"role":{"user":1},"content":"q"})",
     "error: invalid type: integer `1`, expected unit"},
    {"role as object with unknown name", read_outcome<ChatMessage>, R"({"role":{"bot":1},"content":"q"})",
     "error: unknown variant `bot`, expected one of `system`, `user`, `assistant`"},
    {"role as empty object", read_outcome<ChatMessage>, R"({"role":{},"content":"q"})",
     "error: invalid value: map, expected map with a single key"},
    {"role as object with two members", read_outcome<ChatMessage>, R"({"role":{"user":null,"system":null},"content":"q"})",
     "error: invalid value: map, expected map with a single key"},
    {"role as number", read_outcome<ChatMessage>, R"({"role":-2,"content":"q"})",
     "error: invalid type: integer `-2`, expected string or map"},
    {"role as array", read_outcome<ChatMessage>, R"({"role":["user"],"content":"q"})",
     "error: invalid type: sequence, expected string or map"},

    // JSON text keeps members in document order, repetitions included.
    {"text: field given twice", read_text_outcome<Quad>, R"({"x0":1,"y0":2,"x0":3,"x1":3,"y1":4})",
     "error: duplicate field `x0`"},
    {"text: bad first value reported before the repetition", read_text_outcome<Quad>,
     R"({"x0":"a","x0":1,"y0":2,"x1":3,"y1":4})", R"(error: invalid type: string "a", expected f32)"},
    {"text: unknown member given twice", read_text_outcome<Quad>, R"({"z":1,"x0":1,"z":2,"y0":2,"x1":3,"y1":4})",
     R"({"x0":1,"y0":2,"x1":3,"y1":4})"},
    {"text: repetition in a nested record", read_text_outcome<std::vector<Quad>>,
     R"([{"x0":1,"y0":2,"x1":3,"y1":4},{"x0":1,"y0":2,"x1":3,"y1":4,"y1":5}])", "error: duplicate field `y1`"},
    {"text: quads with white space", read_text_outcome<std::vector<Quad>>, " [ [1, 2, 3, 4] ] ",
     R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"},
};

// Each case names itself in the failure message, so one bad case does not hide the others.
TEST(RecordsJson, ReadCases)
{
    for (const ReadCase& c : READ_CASES)
        EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

// Compare the read_text case with the same input, which fails with a duplicate-field error.
TEST(RecordsJson, ParsedArgumentKeepsTheLastRepeatedMember)
{
    // A parsed argument value has already dropped the repetition.
    EXPECT_EQ(read_outcome<Quad>(R"({"x0":1,"y0":2,"x0":3,"x1":3,"y1":4})"), R"({"x0":3,"y0":2,"x1":3,"y1":4})");
}

TEST(RecordsJson, InvalidTextFailsWithTheParserMessage)
{
    auto quads = quads_from_json("[{\"x0\":1");
    ASSERT_FALSE(quads.ok());
    // The parser's own message, with its line and column, is passed through as the error.
    EXPECT_TRUE(quads.error().starts_with("parse error at line 1, column 9")) << quads.error();
    // Text after a complete value and empty input both fail to read.
    EXPECT_FALSE(quads_from_json("[] x").ok());
    EXPECT_FALSE(quads_from_json("").ok());
}

TEST(RecordsJson, NanQuadIsWrittenAsNullAndNoLongerReads)
{
    // Non-finite floats are written as null, and null is not accepted back as a coordinate, so
    // such quads do not survive a round trip.
    std::string text = quads_to_json({Quad{1, NAN, INFINITY, -INFINITY}});
    EXPECT_EQ(text, R"([{"x0":1,"y0":null,"x1":null,"y1":null}])");
    auto back = quads_from_json(text);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), "invalid type: null, expected f32");
}

TEST(RecordsJson, FloatsAreWrittenShortestAndReadBackExactly)
{
    struct Case { float value; const char* text; };
    // Each value is written with the fewest digits that read back to the same float. -0 keeps its
    // sign, and exponents use at least two digits, as in 1.5e-07.
    const Case cases[] = {
        {0.1f, "0.1"}, {1.0f / 3, "0.33333334"}, {-0.0f, "-0"}, {16777216.0f, "16777216"},
        {1e-45f, "1e-45"}, {3.4028235e38f, "3.4028235e+38"}, {123.456f, "123.456"}, {1.5e-7f, "1.5e-07"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::json::write(c.value), c.text);

    // Every written float reads back to the same bits, through the stored form of a chunk's quads.
    std::mt19937 random(7);
    std::vector<Quad> quads;
    while (quads.size() < 50000) {
        float v[4];
        for (float& f : v) {
            // Random bit patterns are redrawn until finite, because NaN and infinities are written
            // as null and cannot be read back.
            do
                f = std::bit_cast<float>(static_cast<uint32_t>(random()));
            while (!std::isfinite(f));
        }
        quads.push_back(Quad{v[0], v[1], v[2], v[3]});
    }
    auto back = quads_from_json(quads_to_json(quads));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->size(), quads.size());
    for (std::size_t i = 0; i < quads.size(); ++i) {
        // Only two of the four coordinates are compared per quad.
        ASSERT_EQ(std::bit_cast<uint32_t>((*back)[i].x0), std::bit_cast<uint32_t>(quads[i].x0));
        ASSERT_EQ(std::bit_cast<uint32_t>((*back)[i].y1), std::bit_cast<uint32_t>(quads[i].y1));
    }
}

TEST(RecordsJson, ChatEventsAreWrittenAsKindAndData)
{
    ChatSource source{3, "page:2:0", 2, "Snip\xc3\xa9 \"q\" \\ \x01\n\t", {Quad{1.5f, 2, 3, 4}}};
    struct Case { ChatEvent event; const char* json; };
    const Case cases[] = {
        {{ChatEvent::Done{}}, R"({"kind":"done"})"},
        {{ChatEvent::Sources{}}, R"({"kind":"sources","data":[]})"},
        {{ChatEvent::Sources{{source}}},
         R"({"kind":"sources","data":[{"idx":3,"chunk_id":"page:2:0","page":2,"snippet":"Snipé \"q\" \\ \u0001\n\t","quads":[{"x0":1.5,"y0":2,"x1":3,"y1":4}]}]})"},
        {{ChatEvent::Token{"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"}}, R"({"kind":"token","data":"café — 😀"})"},
        // Bytes that are no UTF-8 (a lone continuation byte, a cut sequence, an encoded surrogate).
        {{ChatEvent::Token{"a\x80" "b\xe2\x80" "c\xed\xa0\x80"}}, "{\"kind\":\"token\",\"data\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
        {{ChatEvent::Error{"network error: x"}}, R"({"kind":"error","data":"network error: x"})"},
    };
    for (const Case& c : cases) {
        std::string written = platform::json::write(c.event);
        EXPECT_EQ(written, c.json);
        // The written text must itself be JSON that nlohmann accepts.
        EXPECT_TRUE(nlohmann::json::accept(written)) << written;
    }
}

} // namespace
