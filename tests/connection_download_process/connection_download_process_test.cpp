// The real executable, headless in a fresh data folder, spoken to through its command protocol on
// loopback: test_connection against a loopback fake endpoint (set through set_settings and the key
// commands), and download_model_cmd where it needs no network (an unknown id, a model already in
// place). Downloads over the network are tested against the stand-in host in tests/models_download.
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/app_process.h"
#include "tests/support/command_call.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Error texts compared verbatim, em dash included.
const std::string AUTH_TEXT = "authentication failed \u2014 check your API key in Settings";
const std::string NOT_DOWNLOADED_TEXT = "Model 'bge-small-en-v1.5' is not downloaded \u2014 open Settings to download it";
// The executable's data directory under its XDG_DATA_HOME.
constexpr std::string_view APP_FOLDER = "app.quorel.pdf";
// The executable's HTTP stall limit, shortened through its test-only variable, and its text.
constexpr const char* STALL_LIMIT_MS = "1500";
// Only the prefix; each case appends the endpoint URL and a closing parenthesis.
const std::string STALL_TEXT = "network error: request stalled: no byte received for 1.5 s for url (";

using Answer = test_support::CommandAnswer;

// Members are destroyed in reverse order of declaration, so the process object goes before the
// fake server and the temporary data home.
class Process : public ::testing::Test {
protected:
    // A fresh executable for every test: a settings row once stored is never removed.
    void SetUp() override { start(); }

    // (Re)starts the executable on the same data folder, with `environment` set for it only.
    void start(const std::vector<std::pair<std::string, std::string>>& environment = {})
    {
        // Destroys any earlier executable before another is launched on the same folder.
        m_process.reset();
        ::setenv("QUOREL_TEST_HTTP_STALL_MS", STALL_LIMIT_MS, 1);
        // Keeps each variable's earlier value, or its absence, so the test runner's own
        // environment is restored right after the launch.
        std::vector<std::pair<std::string, std::optional<std::string>>> earlier;
        for (const auto& [name, value] : environment) {
            const char* was = std::getenv(name.c_str());
            earlier.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        m_process = test_support::AppProcess::start(QUOREL_EXE, m_data_home.path());
        // Restores or removes each variable, so later launches in this binary see the original
        // environment.
        for (const auto& [name, was] : earlier) {
            if (was)
                ::setenv(name.c_str(), was->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::unsetenv("QUOREL_TEST_HTTP_STALL_MS");
        ASSERT_NE(m_process, nullptr) << "no launch URL line on standard output";
    }

    // Sends one command and returns its answer: last holds the final reply and channel_lines any
    // messages sent on a channel.
    Answer call(const std::string& name, const Json& arguments) { return test_support::call_command(*m_process, name, arguments); }

    // Stores the key of a slot, or removes it.
    void set_key(const std::string& slot, const std::optional<std::string>& key)
    {
        // A present key is stored and nullopt deletes the slot's key; either command must answer
        // {"ok": null}.
        Answer answer = key ? call("set_api_key", {{"slot", slot}, {"key", *key}}) : call("delete_api_key", {{"slot", slot}});
        ASSERT_EQ(answer.last, Json({{"ok", nullptr}}));
    }

    // Settings with both endpoints at the fake server and the remote embedder, `patch` merged over them.
    void set_settings(const Json& patch)
    {
        // Both base URLs end in /v1 on the fake server, so the probes reach /v1/chat/completions
        // and /v1/embeddings.
        Json settings = {{"chatBaseUrl", m_server.url() + "/v1"},  {"chatModel", "gpt-4o-mini"},
                         {"embedBackend", "remote"},                {"embedModel", "bge-small-en-v1.5"},
                         {"embedBaseUrl", m_server.url() + "/v1"}, {"embedModelRemote", "m"},
                         {"topK", 6},                               {"persona", "Explain simply"},
                         {"configured", true},                      {"logLevel", "info"}};
        // update replaces top-level members, so a patch can also set a field to null, as the test
        // without a base URL does.
        settings.update(patch);
        ASSERT_EQ(call("set_settings", {{"settings", settings}}).last, Json({{"ok", nullptr}}));
    }

    fs::path data_dir() const { return m_data_home.path() / APP_FOLDER; }

    test_support::TempDir m_data_home;
    fake_openai::Server m_server;
    std::unique_ptr<test_support::AppProcess> m_process;
};

// A missing error text becomes JSON null; for example, result(true, {}, false, "x") gives
// {"ok":{"chatOk":true,"chatErr":null,"embedOk":false,"embedErr":"x"}}.
Json result(bool chat_ok, std::optional<std::string> chat_err, bool embed_ok, std::optional<std::string> embed_err)
{
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    return {{"ok", {{"chatOk", chat_ok}, {"chatErr", text(chat_err)}, {"embedOk", embed_ok}, {"embedErr", text(embed_err)}}}};
}

// The request of this test that went to a route, if any.
std::optional<fake_openai::ReceivedRequest> request_to(const std::vector<fake_openai::ReceivedRequest>& requests,
                                                       std::string_view route)
{
    // Matches on the path suffix so the /v1 prefix does not matter, and returns the first match in
    // the order received.
    for (const auto& request : requests)
        if (request.path.ends_with(route))
            return request;
    return std::nullopt;
}

// A 200 whose connection closes before the first event.
fake_openai::Reply broken_before_any_piece()
{
    fake_openai::Reply reply = fake_openai::Reply::stream(fake_openai::sse_events({"Hello"}));
    // With no event let through, the "Hello" piece never reaches the client.
    reply.break_after = 0;
    return reply;
}

// A 200 stream whose events carry no text: a finish chunk, usage and [DONE], without the role
// delta (whose empty "content" would count as a first piece).
fake_openai::Reply stream_without_a_piece()
{
    std::vector<std::string> events = fake_openai::sse_events({});
    // erase drops the first event, which is the role delta.
    events.erase(events.begin());
    return fake_openai::Reply::stream(std::move(events));
}

// All cases share one running executable, so each case sets settings, both keys and the chat
// script afresh.
TEST_F(Process, TestConnectionReportsEachProbe)
{
    struct Case {
        std::string name;
        Json settings_patch;
        std::optional<std::string> stored_chat_key;
        std::optional<std::string> stored_embed_key;
        Json arguments;
        Json expected;
        // The Authorization header each probe sent ("" for none); nullopt: the probe sent no request.
        std::optional<std::string> chat_authorization;
        std::optional<std::string> embed_authorization;
        std::optional<fake_openai::Reply> chat_reply{}; // in place of the fake's own answer
    };
    const std::vector<Case> cases = {
        {"working endpoints", Json::object(), "sk-chat", "sk-embed", Json::object(), result(true, {}, true, {}),
         "Bearer sk-chat", "Bearer sk-embed"},
        {"typed keys in place of the stored ones", Json::object(), "sk-chat", "sk-embed",
         {{"chatKey", "sk-typed"}, {"embedKey", "sk-typed-embed"}}, result(true, {}, true, {}), "Bearer sk-typed",
         "Bearer sk-typed-embed"},
        {"empty typed keys count as none", Json::object(), "sk-chat", "sk-embed", {{"chatKey", ""}, {"embedKey", ""}},
         result(true, {}, true, {}), "Bearer sk-chat", "Bearer sk-embed"},
        {"chat endpoint answers 401", {{"chatModel", "status-401"}}, "sk-chat", "sk-embed", Json::object(),
         result(false, AUTH_TEXT, true, {}), "Bearer sk-chat", "Bearer sk-embed"},
        {"chat stream closes before the first piece", Json::object(), "sk-chat", "sk-embed", Json::object(),
         result(false, "No response", true, {}), "Bearer sk-chat", "Bearer sk-embed", broken_before_any_piece()},
        // A 200 without a first piece is "No response", whatever came instead.
        {"empty 200 body", {{"chatModel", "empty-body"}}, "sk-chat", "sk-embed", Json::object(),
         result(false, "No response", true, {}), "Bearer sk-chat", "Bearer sk-embed"},
        {"quota error as the first stream line", {{"chatModel", "stream-error"}}, "sk-chat", "sk-embed", Json::object(),
         result(false, "No response", true, {}), "Bearer sk-chat", "Bearer sk-embed"},
        {"stream that ends without a piece", Json::object(), "sk-chat", "sk-embed", Json::object(),
         result(false, "No response", true, {}), "Bearer sk-chat", "Bearer sk-embed",
         stream_without_a_piece()},
        {"non-streamed completion", {{"chatModel", "completion"}}, "sk-chat", "sk-embed", Json::object(),
         result(false, "No response", true, {}), "Bearer sk-chat", "Bearer sk-embed"},
        {"chat endpoint that never answers", {{"chatModel", "hang"}}, "sk-chat", "sk-embed", Json::object(),
         result(false, STALL_TEXT + m_server.url() + "/v1/chat/completions)", true, {}), "Bearer sk-chat", "Bearer sk-embed"},
        {"embeddings endpoint that never answers", {{"embedModelRemote", "hang"}}, "sk-chat", "sk-embed", Json::object(),
         result(true, {}, false, STALL_TEXT + m_server.url() + "/v1/embeddings)"), "Bearer sk-chat", "Bearer sk-embed"},
        {"no chat key, no embedding key", Json::object(), std::nullopt, std::nullopt, {{"chatKey", nullptr}},
         result(false, "No API key set", true, {}), std::nullopt, ""},
        {"local model not downloaded", {{"embedBackend", "local"}}, "sk-chat", "sk-embed", Json::object(),
         result(true, {}, false, NOT_DOWNLOADED_TEXT), "Bearer sk-chat", std::nullopt},
        {"local model the catalogue does not list", {{"embedBackend", "local"}, {"embedModel", "nope"}}, "sk-chat",
         "sk-embed", Json::object(), Json({{"error", "Unknown embedding model: nope"}}), "Bearer sk-chat", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_settings(c.settings_patch);
        set_key("chat", c.stored_chat_key);
        set_key("embed", c.stored_embed_key);
        // A scripted reply replaces the fake's answer for chat completions; clearing it keeps an
        // earlier case's script from leaking into this one.
        if (c.chat_reply)
            m_server.script(fake_openai::Route::ChatCompletions, *c.chat_reply);
        else
            m_server.clear_script(fake_openai::Route::ChatCompletions);
        // Requests recorded so far belong to earlier cases and are skipped below.
        const std::size_t earlier = m_server.requests().size();

        Answer answer = call("test_connection", c.arguments);
        EXPECT_EQ(answer.last, c.expected);
        // test_connection reports nothing on a channel.
        EXPECT_THAT(answer.channel_lines, IsEmpty());

        auto all = m_server.requests();
        std::vector<fake_openai::ReceivedRequest> requests(all.begin() + static_cast<long>(earlier), all.end());
        for (auto [route, expected] : {std::pair{"/chat/completions", c.chat_authorization},
                                       std::pair{"/embeddings", c.embed_authorization}}) {
            SCOPED_TRACE(route);
            auto request = request_to(requests, route);
            // A probe must have sent a request exactly when an expected header is given; an
            // expected "" matches a missing or empty Authorization header.
            ASSERT_EQ(request.has_value(), expected.has_value());
            if (request) {
                EXPECT_EQ(request->header("Authorization").value_or(""), *expected);
            }
        }
    }
}

TEST_F(Process, TestConnectionSendsAOneWordChatWithoutTemperatureAndEmbedsOneQueryText)
{
    set_settings(Json::object());
    set_key("chat", "sk-chat");
    const std::size_t earlier = m_server.requests().size();
    // Compared as raw text, so the member order of the reply is checked too.
    EXPECT_EQ(call("test_connection", Json::object()).last_line,
              R"({"ok":{"chatOk":true,"chatErr":null,"embedOk":true,"embedErr":null}})");

    auto all = m_server.requests();
    std::vector<fake_openai::ReceivedRequest> requests(all.begin() + static_cast<long>(earlier), all.end());
    // Only these two requests, chat first and embeddings second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful assistant."},)"
                                R"({"role":"user","content":"hi"}],"stream":true,"temperature":null})");
    EXPECT_EQ(requests[1].path, "/v1/embeddings");
    EXPECT_EQ(requests[1].body, R"({"model":"m","input":["test"]})");
}

// In a data folder where no embedding base URL was ever stored.
TEST_F(Process, TestConnectionWithARemoteEmbedderWithoutABaseUrlReportsABuilderError)
{
    // Null overwrites the base URL that set_settings would store, leaving the remote embedder
    // without one.
    set_settings({{"embedBaseUrl", nullptr}});
    set_key("chat", "sk-chat");
    const std::size_t earlier = m_server.requests().size();
    // The chat probe still succeeds, while the embedding probe fails before any request is sent.
    EXPECT_EQ(call("test_connection", Json::object()).last, result(true, {}, false, "network error: builder error"));
    auto all = m_server.requests();
    // No embeddings request may reach the fake.
    EXPECT_FALSE(request_to({all.begin() + static_cast<long>(earlier), all.end()}, "/embeddings"));
}

// With a real gnome-keyring: a key set now is the one requests carry, also over an old key file
// and after a restart.
TEST_F(Process, AKeySetNowIsKeptAndWinsOverAnOldKeyFile)
{
    // The older key goes into the file before the new key is set.
    std::ofstream(data_dir() / "secrets.json") << R"({"api-key-chat": "sk-old-file"})";
    set_settings(Json::object());
    ASSERT_EQ(call("set_api_key", {{"slot", "chat"}, {"key", "sk-new"}}).last, Json({{"ok", nullptr}}));
    // Restarting on the same folder means the key must come from the store, not from the earlier
    // process's memory.
    start();
    EXPECT_EQ(call("has_api_key", {{"slot", "chat"}}).last, Json({{"ok", true}}));
    const std::size_t earlier = m_server.requests().size();
    EXPECT_EQ(call("test_connection", Json::object()).last, result(true, {}, true, {}));
    auto all = m_server.requests();
    auto chat = request_to({all.begin() + static_cast<long>(earlier), all.end()}, "/chat/completions");
    ASSERT_TRUE(chat);
    // The new key wins over the one in secrets.json.
    EXPECT_EQ(chat->header("Authorization"), "Bearer sk-new");
}

// No Secret Service: a key set now serves this run through the reader's memory, quorel.log says
// that it lasts only until the reader closes and how to keep it (naming the slot's own entry of
// secrets.json), and after a restart it is gone.
TEST_F(Process, AKeyTheStoreCannotKeepLastsForTheRunAndTheLogSaysHowToKeepIt)
{
    // Points the session bus at a socket path that does not exist, so no Secret Service can be
    // reached.
    const std::vector<std::pair<std::string, std::string>> no_bus = {
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_data_home.path() / "no-such-bus").string()}};
    start(no_bus);
    set_settings(Json::object());
    for (const std::string slot : {"chat", "embed"})
        EXPECT_EQ(call("set_api_key", {{"slot", slot}, {"key", "sk-typed-" + slot}}).last, Json({{"ok", nullptr}})) << slot;
    for (const std::string slot : {"chat", "embed"})
        EXPECT_EQ(call("has_api_key", {{"slot", slot}}).last, Json({{"ok", true}})) << slot;

    const std::size_t earlier = m_server.requests().size();
    // Empty typed keys count as none, so the probes must use the keys held in memory.
    EXPECT_EQ(call("test_connection", {{"chatKey", ""}, {"embedKey", ""}}).last, result(true, {}, true, {}));
    auto all = m_server.requests();
    const std::vector<fake_openai::ReceivedRequest> requests(all.begin() + static_cast<long>(earlier), all.end());
    for (auto [route, key] : {std::pair{"/chat/completions", "sk-typed-chat"}, std::pair{"/embeddings", "sk-typed-embed"}}) {
        auto request = request_to(requests, route);
        ASSERT_TRUE(request) << route;
        EXPECT_EQ(request->header("Authorization"), std::string("Bearer ") + key);
    }

    std::ifstream log_file(data_dir() / "quorel.log");
    const std::string log(std::istreambuf_iterator<char>(log_file), {});
    for (const std::string entry : {"api-key-chat", "api-key-embed"}) {
        SCOPED_TRACE(entry);
        // One warning per slot names that slot's secrets.json entry; the line is taken up to the
        // next newline.
        const std::size_t at = log.find("[WARN quorel_pdf_lib::secrets] The API key " + entry + " ");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_THAT(line, ::testing::HasSubstr("could not be stored: credential store: "));
        EXPECT_THAT(line, ::testing::HasSubstr("it lasts only until the reader closes"));
        EXPECT_THAT(line, ::testing::HasSubstr("run a Secret Service (such as gnome-keyring) in this desktop session, or put it "
                                               "into " + (data_dir() / "secrets.json").string() + " as {\"" + entry
                                               + "\": \"<your key>\"}"));
    }
    // Searches the whole log, not just the warning lines.
    EXPECT_EQ(log.find("sk-typed"), std::string::npos) << "a key is never logged";

    // A restart without the bus must find neither key, since they were held only in memory.
    start(no_bus);
    for (const std::string slot : {"chat", "embed"})
        EXPECT_EQ(call("has_api_key", {{"slot", slot}}).last, Json({{"ok", false}})) << slot;
}

TEST_F(Process, DownloadOfAnUnknownModelFailsAndCreatesNothing)
{
    // The id differs from bge-small-en-v1.5 only in case, so the lookup must be case-sensitive;
    // progress is asked for on channel 1.
    Answer answer = call("download_model_cmd", {{"modelId", "BGE-small-en-v1.5"}, {"progress", {{"__channel", 1}}}});
    EXPECT_EQ(answer.last, Json({{"error", "Unknown model id: BGE-small-en-v1.5"}}));
    EXPECT_THAT(answer.channel_lines, IsEmpty());
    // No model folder is created for the refused id.
    EXPECT_FALSE(fs::exists(data_dir() / "models" / "BGE-small-en-v1.5"));
}

TEST_F(Process, DownloadOfAModelInPlaceReportsEachFileAndFetchesNothing)
{
    const fs::path folder = data_dir() / "models" / "multilingual-e5-small";
    fs::create_directories(folder);
    // Files of 10, 0, 3, 4 and 5 bytes are each taken as already in place, the empty
    // tokenizer.json included.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"model.onnx", 10}, {"tokenizer.json", 0}, {"config.json", 3}, {"tokenizer_config.json", 4}, {"special_tokens_map.json", 5}};
    for (const auto& [name, size] : files)
        std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');

    Answer answer = call("download_model_cmd", {{"modelId", "multilingual-e5-small"}, {"progress", {{"__channel", 4}}}});
    EXPECT_EQ(answer.last, Json({{"ok", nullptr}}));
    // doneBytes is the running sum of local sizes, 10, 10, 13, 17, 22, while totalBytes stays
    // fixed whatever lies on disk.
    auto line = [](uint64_t done, std::string_view file) {
        return R"({"channel":4,"message":{"doneBytes":)" + std::to_string(done) + R"(,"totalBytes":120702050,"file":")"
               + std::string(file) + R"("}})";
    };
    // One progress line per file, in exactly this order.
    EXPECT_THAT(answer.channel_lines, ElementsAre(line(10, "model.onnx"), line(10, "tokenizer.json"), line(13, "config.json"),
                                                  line(17, "tokenizer_config.json"), line(22, "special_tokens_map.json")));
}

} // namespace
