/*
 * Tests the streaming chat client against the in-process fake server: the exact request bytes it
 * sends, piece-by-piece delivery, recorded streams fed one byte per chunk, and how failing
 * statuses, bodies without events, error events, broken connections and unsendable requests turn
 * into error text, plus what its debug log shows. Most tests script or name a server behaviour,
 * start a stream with stream_chat and drain it with read_stream; start_error covers failures that
 * come before any stream exists. Each test starts its own Server, so recorded requests and scripts
 * never carry from one test to another.
 */
#include "platform/log/log.h"
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

using llm::chat::openai_compat::ChatClient;
using llm::chat::openai_compat::ChatTokenStream;
using records::ChatMessage;
using records::ChatRole;
using fake_openai::Reply;
using fake_openai::Route;

namespace {

// A one-message history shared by the tests that only look at the response.
const std::vector<ChatMessage> HI = {{ChatRole::User, "hi"}};

// What a drained stream gave: its pieces in order and, when reading stopped on an error, that
// error's text.
struct Outcome {
    std::vector<std::string> pieces;
    std::optional<std::string> error; // display text of the first error item
};

// Reads a stream as the ask command does: every piece until the end or the first error.
Outcome read_stream(ChatTokenStream& stream)
{
    Outcome outcome;
    // next() yields an empty optional at the end of the stream; each item holds either a piece or
    // an error.
    while (auto item = stream.next()) {
        if (!item->ok()) {
            outcome.error = item->error().display();
            break;
        }
        outcome.pieces.push_back(item->value());
    }
    return outcome;
}

// Gives the error's display text, or a marker when the stream started, so a case expected to fail
// compares against readable text instead of aborting.
std::string start_error(platform::Result<ChatTokenStream, llm::embed::LlmError> started)
{
    return started.ok() ? "(stream started)" : started.error().display();
}

} // namespace

TEST(ChatClient, SendsTheRequestBodyByteForByte)
{
    fake_openai::Server server;
    // The trailing slashes after /v1 collapse into one separator, as the recorded path shows; a
    // temperature of nullopt is sent as null.
    ChatClient probe(server.url() + "/v1//", "sk-test", "gpt-4o-mini");
    auto stream = probe.stream_chat("You are a helpful assistant.", HI, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().display();

    // Escaped quotes, a line feed and UTF-8 bytes check that contents are encoded into JSON
    // without being altered.
    std::vector<ChatMessage> history = {{ChatRole::System, "be brief"}, {ChatRole::Assistant, "Sure \"quoted\"\n"},
                                        {ChatRole::User, "caf\xC3\xA9?"}};
    // An empty key: the request must go out without an Authorization header.
    ChatClient ask(server.url(), "", "m");
    ASSERT_TRUE(ask.stream_chat("sys", history, 0.2f).ok());

    // Both requests are recorded once stream_chat has returned ok, before either stream is read.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body,
              R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful assistant."},)"
              R"({"role":"user","content":"hi"}],"stream":true,"temperature":null})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");

    EXPECT_EQ(requests[1].path, "/chat/completions");
    // The system prompt comes first, ahead of a system message that the history carries itself.
    EXPECT_EQ(requests[1].body,
              R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"system","content":"be brief"},)"
              R"({"role":"assistant","content":"Sure \"quoted\"\n"},{"role":"user","content":"café?"}],)"
              R"("stream":true,"temperature":0.2})");
    EXPECT_FALSE(requests[1].header("Authorization")) << "an empty key sends no Authorization header";
}

TEST(ChatClient, StreamsTheAnswerPieceByPiece)
{
    fake_openai::Server server;
    ChatClient client(server.url(), "k", "default");
    auto stream = client.stream_chat("s", HI, 0.2f);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    Outcome outcome = read_stream(stream.value());
    std::vector<std::string> expected = {""}; // the role-only first delta carries ""
    for (auto& piece : fake_openai::answer_pieces(fake_openai::DEFAULT_ANSWER))
        expected.push_back(piece);
    EXPECT_EQ(outcome.pieces, expected);
    EXPECT_FALSE(outcome.error);
}

// The server holds the rest of the body back until the test has read the first answer piece.
TEST(ChatClient, HandsOnAPieceAsSoonAsItsLineIsComplete)
{
    fake_openai::Server server;
    auto events = fake_openai::sse_events({"first", " second"});
    Reply held = Reply::stream(events);
    // Events 0 (role-only) and 1 ("first") are sent, then the server waits before " second"; the
    // two next() calls return only if the client hands on each line as soon as it is complete.
    held.hold_after = 2;
    server.script(Route::ChatCompletions, held);
    ChatClient client(server.url(), "", "m");
    auto stream = client.stream_chat("s", HI, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    ASSERT_EQ(stream->next()->value(), "");
    ASSERT_EQ(stream->next()->value(), "first");
    server.release();
    EXPECT_EQ(read_stream(stream.value()).pieces, std::vector<std::string>{" second"});
    // Had the client waited for the whole body, the hold would have ended by HOLD_LIMIT and this
    // count would be 1.
    EXPECT_EQ(server.hold_timeouts(), 0u) << "the first pieces only came once the server gave up holding";
}

TEST(ChatClient, RecordedStreamsOneBytePerChunkGiveTheirAnswers)
{
    // Each recording is sent one byte per chunk, so every line arrives split across many reads.
    for (const char* file : {"openai-gpt4o-text-stream-with-usage.txt", "openai-gpt4o-short-stream-logprobs.txt"}) {
        auto body = fake_openai::recorded_body(file);
        ASSERT_TRUE(body) << file;
        fake_openai::Server server;
        server.script(Route::ChatCompletions, Reply::stream(fake_openai::split_every(*body, 1)));
        ChatClient client(server.url(), "", "m");
        // The expected pieces come from parsing the whole body in one call with an empty carry;
        // the byte-by-byte reads must give the same list.
        auto whole_stream = [&] {
            std::string carry;
            return llm::chat::openai_compat::parse_sse_tokens(carry, std::string_view(*body)).value().pieces;
        }();
        auto stream = client.stream_chat("s", HI, std::nullopt);
        ASSERT_TRUE(stream.ok()) << stream.error().display();
        Outcome outcome = read_stream(stream.value());
        EXPECT_EQ(outcome.pieces, whole_stream) << file;
        EXPECT_FALSE(outcome.error) << file;
    }
}

TEST(ChatClient, FailingStatusesMapToTheirErrors)
{
    struct Case { int status; std::string body; std::string text; };
    // 599 has no reason phrase, and the invalid byte 0xFF in the 502 body is shown as the UTF-8
    // replacement character.
    Case cases[] = {
        {401, "{\"error\":\"bad key\"}", "authentication failed \u2014 check your API key in Settings"},
        {403, "forbidden", "authentication failed \u2014 check your API key in Settings"},
        {429, "slow down", "rate limited; retry shortly"},
        {500, "oops", "provider error: HTTP 500 Internal Server Error: oops"},
        {404, "no such model", "provider error: HTTP 404 Not Found: no such model"},
        {599, "odd", "provider error: HTTP 599 <unknown status code>: odd"},
        {502, "bad \xFF byte", "provider error: HTTP 502 Bad Gateway: bad \xEF\xBF\xBD byte"},
    };
    fake_openai::Server server;
    // One server serves every case; each script replaces the previous one.
    for (const auto& c : cases) {
        server.script(Route::ChatCompletions, Reply::with_status(c.status, c.body));
        ChatClient client(server.url(), "k", "m");
        EXPECT_EQ(start_error(client.stream_chat("s", HI, 0.2f)), c.text) << c.status;
    }

    // An error body that breaks off counts as empty.
    Reply broken = Reply::with_status(500, "half");
    // "half" is written, then the connection closes without the final chunk, and the expected text
    // ends with an empty body.
    broken.break_after = 1;
    server.script(Route::ChatCompletions, broken);
    ChatClient client(server.url(), "k", "m");
    EXPECT_EQ(start_error(client.stream_chat("s", HI, 0.2f)), "provider error: HTTP 500 Internal Server Error: ");
}

// A 200 whose body holds no stream event at all would otherwise read as an empty answer: the error
// says what came instead. A stream of events without text (tool calls) is no error.
TEST(ChatClient, BodiesWithoutAnyStreamEventEndWithAnErrorThatShowsThem)
{
    struct Case { std::string behaviour; std::optional<std::string> error; };
    // Each case names its behaviour through the model, so the server builds the reply; the
    // completion case shows the body cut short and ending in an ellipsis.
    const Case cases[] = {
        {"html", "provider error: the endpoint answered without an event stream: <!DOCTYPE html>\n<html><head><title>"
                 "Welcome</title></head><body><h1>Welcome</h1><p>This is not an API.</p></body></html>"},
        {"completion", "provider error: the endpoint answered without an event stream: "
                       "{\"id\":\"chatcmpl-fake\",\"object\":\"chat.completion\",\"created\":1727346142,\"model\":\"fake-openai\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"The document explains this on its first page\u2026"}, // trailing white space is not shown
        {"empty-body", "provider error: the endpoint answered with an empty body instead of an event stream"},
        {"recorded-openai-gpt4o-tool-calls-stream-role-only-first-delta.txt", std::nullopt},
    };
    fake_openai::Server server;
    for (const Case& c : cases) {
        ChatClient client(server.url(), "", c.behaviour);
        auto stream = client.stream_chat("s", HI, std::nullopt);
        ASSERT_TRUE(stream.ok()) << c.behaviour << ": " << stream.error().display();
        Outcome outcome = read_stream(stream.value());
        EXPECT_TRUE(outcome.pieces.empty()) << c.behaviour;
        EXPECT_EQ(outcome.error, c.error) << c.behaviour;
        // After the error item the stream stays ended.
        EXPECT_FALSE(stream->next()) << c.behaviour;
    }

    // Only the first BODY_PREFIX_LIMIT bytes are shown.
    server.script(Route::ChatCompletions, Reply::with_status(200, std::string(1000, 'x'), "text/plain"));
    ChatClient client(server.url(), "", "m");
    auto stream = client.stream_chat("s", HI, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    EXPECT_EQ(read_stream(stream.value()).error,
              "provider error: the endpoint answered without an event stream: " + std::string(200, 'x') + "\u2026");
}

// Through the stream reader itself, not only the line parser: the pieces before a last line that
// the body ends without a line feed arrive, and that line yields nothing and is no error.
TEST(ChatClient, ALastLineWithoutLineFeedYieldsNothing)
{
    fake_openai::Server server;
    auto events = fake_openai::sse_events({"Hello"});
    events.pop_back(); // [DONE]
    // This event lacks the blank line that ends an event, so its " tail" is never handed on.
    events.push_back("data: {\"choices\":[{\"delta\":{\"content\":\" tail\"}}]}");
    server.script(Route::ChatCompletions, Reply::stream(events));
    ChatClient client(server.url(), "", "m");
    auto stream = client.stream_chat("s", HI, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    Outcome outcome = read_stream(stream.value());
    EXPECT_EQ(outcome.pieces, (std::vector<std::string>{"", "Hello"}));
    EXPECT_FALSE(outcome.error);
}

TEST(ChatClient, AnErrorEventEndsTheStreamWithTheProvidersMessage)
{
    fake_openai::Server server;
    // stream-error answers 200 with one event carrying an insufficient_quota error object instead
    // of a completion chunk.
    ChatClient client(server.url(), "", "stream-error");
    auto stream = client.stream_chat("s", HI, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    Outcome outcome = read_stream(stream.value());
    EXPECT_TRUE(outcome.pieces.empty());
    EXPECT_EQ(outcome.error, "provider error: " + std::string(fake_openai::QUOTA_MESSAGE));
    EXPECT_FALSE(stream->next()) << "nothing is read after the provider's error";
}

TEST(ChatClient, BrokenConnectionGivesThePiecesThenOneNetworkError)
{
    fake_openai::Server server;
    // break-2 makes the server send the role-only event and two word events, then close the
    // connection without the final chunk.
    ChatClient client(server.url(), "", "break-2");
    auto stream = client.stream_chat("s", HI, std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    Outcome outcome = read_stream(stream.value());
    auto words = fake_openai::answer_pieces(fake_openai::DEFAULT_ANSWER);
    EXPECT_EQ(outcome.pieces, (std::vector<std::string>{"", words[0], words[1]}));
    EXPECT_EQ(outcome.error, "network error: error decoding response body");
    EXPECT_FALSE(stream->next()) << "the body has ended after the error";
}

TEST(ChatClient, RequestsThatCannotBeSentFailWithNetworkErrors)
{
    fake_openai::Server server;
    std::string gone_url;
    {
        // This server is destroyed at the end of the block, so its URL is no longer served by it
        // when the case below connects.
        fake_openai::Server gone;
        gone_url = gone.url();
    }
    struct Case { std::string base_url; std::string key; std::string text; };
    Case cases[] = {
        {server.url(), "sk-line\n", "network error: failed to parse header value"},
        {"///", "", "network error: builder error"},
        {gone_url, "", "network error: error sending request for url (" + gone_url + "/chat/completions)"},
    };
    for (const auto& c : cases) {
        ChatClient client(c.base_url, c.key, "m");
        EXPECT_EQ(start_error(client.stream_chat("s", HI, std::nullopt)), c.text) << c.base_url;
    }
    EXPECT_TRUE(server.requests().empty()) << "a key that is not a header value must not be sent";
}

TEST(ChatClient, DebugLogShowsPromptMessagesRequestAndPiecesButNeverTheKey)
{
    test_support::LogCapture& logger = test_support::LogCapture::installed();
    fake_openai::Server server;
    // One event whose content holds a quote and a line feed, to check that the logged token list
    // escapes them.
    server.script(Route::ChatCompletions, Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\\\"\\n\"}}]}\n\n"}));
    // Discards whatever was captured before the request, so only the client's lines are compared.
    logger.take();
    // Debug level is on only between these two calls and is set back to Off after the stream is
    // read.
    platform::log::set_max_level(platform::log::Level::Debug);
    ChatClient client(server.url(), "sk-secret", "m");
    std::vector<ChatMessage> messages = {{ChatRole::Assistant, "earlier"}, {ChatRole::User, "hi"}};
    auto stream = client.stream_chat("sys", messages, std::nullopt);
    ASSERT_TRUE(stream.ok());
    read_stream(stream.value());
    platform::log::set_max_level(platform::log::Level::Off);

    const std::string target = "[DEBUG quorel_pdf_lib::llm::chat::openai_compat] ";
    // No role-only event is scripted, so the tokens line holds the single piece.
    std::vector<std::string> expected = {
        target + "LLM system_prompt: sys",
        target + "LLM message[0] role=Assistant content=earlier",
        target + "LLM message[1] role=User content=hi",
        target + "LLM request to " + server.url() + "/chat/completions: {\n"
                 "  \"model\": \"m\",\n"
                 "  \"messages\": [\n"
                 "    {\n      \"role\": \"system\",\n      \"content\": \"sys\"\n    },\n"
                 "    {\n      \"role\": \"assistant\",\n      \"content\": \"earlier\"\n    },\n"
                 "    {\n      \"role\": \"user\",\n      \"content\": \"hi\"\n    }\n"
                 "  ],\n"
                 "  \"stream\": true,\n"
                 "  \"temperature\": null\n"
                 "}",
        target + "LLM response tokens: [\"a\\\"\\n\"]",
    };
    std::vector<std::string> lines = logger.take_text();
    ASSERT_GE(lines.size(), expected.size());
    // Only the first lines must match; the log may carry more after them.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    // Every captured line, including any beyond the expected ones, must contain neither the key
    // nor the header name.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
    }
}
