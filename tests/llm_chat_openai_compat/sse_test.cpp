/*
 * Tests parse_sse_tokens, which turns the server-sent-event bytes of an OpenAI-compatible chat
 * stream into text pieces. Between calls it keeps an unfinished line in a carry string that the
 * caller owns. The helpers feed a body either whole or as a list of chunks, always through one
 * shared carry. The tests can then check that chunk boundaries never change the pieces. The
 * remaining cases cover recorded streams, lines that yield nothing, transport errors, and error
 * objects that a provider sends inside the stream.
 */
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "tests/fake_openai/fake_openai.h"

#include <gtest/gtest.h>

using llm::chat::openai_compat::parse_sse_tokens;
using Pieces = std::vector<std::string>;

namespace {

// The pieces of `body` fed as the given chunks, in order; an error is a test failure.
Pieces parse_chunks(const std::vector<std::string_view>& chunks)
{
    // One carry lives across all the chunks, so a line cut at the end of one chunk is completed by
    // the next; a fresh carry per chunk would drop the cut line.
    std::string carry;
    Pieces pieces;
    for (auto chunk : chunks) {
        auto parsed = parse_sse_tokens(carry, chunk);
        // Each chunk must parse and must hold no provider error. Pieces are appended only from a
        // successful result, so a failed chunk shows up as an assertion failure and as missing
        // pieces in the comparison.
        EXPECT_TRUE(parsed.ok());
        EXPECT_FALSE(parsed.ok() && parsed.value().error) << parsed.value().error->display();
        if (parsed.ok())
            pieces.insert(pieces.end(), parsed.value().pieces.begin(), parsed.value().pieces.end());
    }
    return pieces;
}

// A single chunk gives the reference result that the split tests compare against.
Pieces parse_whole(std::string_view body) { return parse_chunks({body}); }

// Puts a carriage return before each line feed, e.g. "a\nb\n" becomes "a\r\nb\r\n", so CR LF line
// endings can be checked to give the same pieces as bare line feeds.
std::string with_crlf(std::string_view body)
{
    std::string out;
    for (char c : body) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A missing recording fails the test and returns an empty body, which then parses to no pieces
// instead of aborting the run.
std::string recorded(const char* name)
{
    auto body = fake_openai::recorded_body(name);
    EXPECT_TRUE(body) << "cannot read the recorded stream " << name;
    return body.value_or("");
}

// Concatenates the pieces so that a whole answer can be compared as one string.
std::string join(const Pieces& pieces)
{
    std::string text;
    for (const auto& p : pieces)
        text += p;
    return text;
}

} // namespace

// The recorded streams carry a role-only first delta (content "" or null), a finish chunk with an
// empty delta and a usage chunk with empty choices; none of these may add text.
TEST(ParseSseTokens, RecordedStreamsGiveTheirAnswers)
{
    // pieces is the expected count and text is their concatenation. The tool-call stream has no
    // content text, so both are expected to be zero or empty.
    struct Case { const char* file; std::size_t pieces; const char* text; };
    for (auto c : {Case{"openai-gpt4o-text-stream-with-usage.txt", 31,
                        "I'm unable to provide real-time weather updates. To get the current weather in San Francisco, "
                        "I recommend checking a reliable weather website or a weather app."},
                   Case{"openai-gpt4o-short-stream-logprobs.txt", 3, "Foo!"},
                   Case{"openai-gpt4o-tool-calls-stream-role-only-first-delta.txt", 0, ""}}) {
        Pieces pieces = parse_whole(recorded(c.file));
        EXPECT_EQ(pieces.size(), c.pieces) << c.file;
        EXPECT_EQ(join(pieces), c.text) << c.file;
    }
}

// A chunk may end anywhere: inside "data: ", inside a multi-byte character, between a carriage
// return and its line feed. Every split of the body into two chunks, and one byte per chunk, must
// give the pieces of the whole body.
TEST(ParseSseTokens, EverySplitGivesThePiecesOfTheWholeBody)
{
    // The three bodies are a recorded stream with line feeds, a recorded stream rewritten to CR LF
    // so that a cut can fall between the two bytes, and a generated stream whose pieces hold
    // multi-byte characters so that a cut can fall inside one.
    std::vector<std::string> bodies = {
        recorded("openai-gpt4o-text-stream-with-usage.txt"),
        with_crlf(recorded("openai-gpt4o-short-stream-logprobs.txt")),
        fake_openai::sse_stream({"Caf\xC3\xA9", " \xF0\x9F\x98\x81", " \xE2\x80\x94 ok"}),
    };
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        std::string_view body = bodies[b];
        Pieces whole = parse_whole(body);
        // A body with no pieces would make every comparison below pass trivially, so it is
        // rejected first.
        ASSERT_FALSE(whole.empty());
        // Every cut from 1 to size-1 gives two non-empty chunks; a 10-byte body, for example, is
        // tried at 9 cuts. ASSERT stops at the first mismatch instead of reporting one failure per
        // cut.
        for (std::size_t at = 1; at < body.size(); ++at)
            ASSERT_EQ(parse_chunks({body.substr(0, at), body.substr(at)}), whole) << "body " << b << " split at " << at;
        // At the extreme, each chunk is a single byte, so every line has to be rebuilt entirely in
        // the carry.
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < body.size(); ++i)
            bytes.push_back(body.substr(i, 1));
        EXPECT_EQ(parse_chunks(bytes), whole) << "body " << b << " one byte per chunk";
    }
}

TEST(ParseSseTokens, LinesThatAreNotChunksAreDropped)
{
    struct Case { const char* name; std::string body; Pieces pieces; };
    // Each case pairs a body with the exact pieces it must give; an empty list means that every
    // line in the body is ignored.
    Case cases[] = {
        {"no blank after the colon", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", {}},
        {"[DONE] does not end the stream", "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n", {"after"}},
        {"empty, null and absent content", "data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"delta\":{\"content\":null}},{\"delta\":{}}]}\n", {""}},
        {"a choice without delta voids its line", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"finish_reason\":\"stop\"}]}\n", {}},
        {"several choices in order", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n", {"a", "b"}},
        {"a last line without a line feed", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", {}},
        {"a bare chunk without prefix", "{\"choices\":[{\"delta\":{\"content\":\"bare\"}}]}\n", {"bare"}},
        {"records as arrays of their fields", "data: [[[[\"arr\"]]]]\n", {"arr"}},
        {"a non-streamed completion", "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"hi\"}}]}\n", {}},
        {"comments and other fields", ": keep-alive\nevent: ping\nid: 7\nretry: 100\n", {}},
        {"an error member that is null", "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"n\"}}]}\n", {"n"}},
        {"content of the wrong type", "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n", {}},
        {"white space around the JSON", "data:  {\"choices\":[{\"delta\":{\"content\":\"sp\"}}]} \t\r\n", {"sp"}},
        {"invalid UTF-8 becomes U+FFFD", "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}\n", {"a\xEF\xBF\xBD" "b"}},
        {"lines after a broken one go on", "data: {oops\ndata: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n", {"ok"}},
    };
    // Each body is parsed whole. In these cases a line counts only after its line feed, so a final
    // unterminated line stays in the carry. Content is read only after "data: " with its blank, or
    // from bare JSON. One choice without a delta voids the whole line. Empty content gives an
    // empty piece, while null or absent content gives none.
    for (const auto& c : cases)
        EXPECT_EQ(parse_whole(c.body), c.pieces) << c.name;
}

TEST(ParseSseTokens, TransportErrorKeepsTheCarry)
{
    std::string carry;
    // This leaves a partial line in the carry.
    ASSERT_TRUE(parse_sse_tokens(carry, std::string_view("data: {\"choi")).ok());
    // A transport error is passed in place of bytes. It comes back as a network error, and the
    // buffered partial line must stay in the carry untouched.
    auto failed = parse_sse_tokens(carry, platform::Err{platform::http::Error{"error decoding response body"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "network error: error decoding response body");
    EXPECT_EQ(carry, "data: {\"choi");
}

// A provider that fails after its 200 says so in an event; that must end the answer with its text,
// not read as an empty answer. The pieces before it stand; the lines after it are not read.
TEST(ParseSseTokens, AnErrorObjectInTheStreamIsTheProvidersError)
{
    // text is the expected display of the error, and pieces are those parsed before the error
    // event.
    struct Case { const char* name; std::string body; Pieces pieces; std::string text; };
    // The 300-character type makes the error JSON longer than the cut. The expected text keeps its
    // first 200 characters and then an ellipsis: the 9 characters of {"type":" followed by 191
    // t's.
    const std::string long_type(300, 't');
    Case cases[] = {
        {"OpenAI's quota error", "data: {\"error\":{\"message\":\"You exceeded your current quota\",\"type\":\"insufficient_quota\"}}\n\n",
         {}, "provider error: You exceeded your current quota"},
        {"after some pieces, before others",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"error\":{\"message\":\"overloaded\"}}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n",
         {"a"}, "provider error: overloaded"},
        {"a bare error text", "{\"error\":\"model not found\"}\n", {}, "provider error: model not found"},
        {"no message: the error as JSON", "data: {\"error\":{\"code\":500}}\n", {}, "provider error: {\"code\":500}"},
        {"a long one without message is cut",
         "data: {\"error\":{\"type\":\"" + long_type + "\"}}\n", {},
         "provider error: " + std::string("{\"type\":\"") + std::string(200 - 9, 't') + "\u2026"},
    };
    // Each case gets a fresh carry, so no partial line leaks from one body into the next.
    for (const auto& c : cases) {
        std::string carry;
        auto parsed = parse_sse_tokens(carry, std::string_view(c.body));
        ASSERT_TRUE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.value().pieces, c.pieces) << c.name;
        // The call itself succeeds: the provider error travels inside the result next to the
        // pieces read before it, and the result's events flag must also be set.
        ASSERT_TRUE(parsed.value().error) << c.name;
        EXPECT_EQ(parsed.value().error->display(), c.text) << c.name;
        EXPECT_TRUE(parsed.value().events) << c.name;
    }
}
