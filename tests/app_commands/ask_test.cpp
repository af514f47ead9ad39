/*
 * Tests the ask command end to end against the fake chat and embedding server, the fixture's
 * database and its transcript log. Each test goes through the fixture's ask helper, which runs the
 * command on a fresh page call, then closes that call and returns the status together with every
 * event sent on it, as JSON text. Events are checked in order (sources first, then tokens, then
 * done or an error), the chat request by reading back what the fake server received, and the
 * transcript by slicing off what earlier steps had already written.
 */
#include "src/rag/rag.h"
#include "tests/app_commands/command_fixture.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

namespace {

using app_commands_test::CommandFixture;
using app_commands_test::PageCall;
using fake_openai::Route;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Hashes of 64 characters; only HASH gets chunks in this file, so asking about OTHER_HASH finds
// nothing to match.
const std::string HASH(64, 'd');
const std::string OTHER_HASH(64, 'e');
// CLOSE_QUESTION shares words with the stored river chunk; FAR_QUESTION shares none with any
// stored text, and the tests expect it to get the general-knowledge note.
constexpr std::string_view CLOSE_QUESTION = "Why do rivers carry water to the sea";
constexpr std::string_view FAR_QUESTION = "Tell me about quantum chromodynamics";

// Builds a token event exactly as it is expected on the channel, so whole event strings can be
// compared; Json(text).dump() quotes and escapes the text, e.g. a"b becomes "a\"b".
std::string token(std::string_view text) { return R"({"kind":"token","data":)" + Json(text).dump() + "}"; }
const std::string DONE = R"({"kind":"done"})";

// The fake's answer as token events: its role-only first delta carries an empty content, which is
// a piece like any other.
std::vector<std::string> default_tokens()
{
    // Tests index this vector: [0] is the empty first delta, [1] and [2] the first two answer
    // pieces.
    std::vector<std::string> tokens = {token("")};
    for (const std::string& piece : fake_openai::answer_pieces(fake_openai::DEFAULT_ANSWER))
        tokens.push_back(token(piece));
    return tokens;
}

class Ask : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        // One text per page on consecutive pages, so the sources name the cover page, then the
        // river page, then the unrelated one.
        store_chunks(HASH, {"Cover page of the river book", "Rivers carry water to the sea", "Unrelated words"});
    }

    // The command's status and, in order, each message it sent on its channel, as JSON text.
    struct Outcome {
        platform::Status<> status;
        std::vector<std::string> events;
    };

    // Asks with page 1 as the current page and "Be brief" as the persona; finish() runs only after
    // the command returns, so every event it sent is collected.
    Outcome ask(std::string_view question, uint64_t message_count = 0, std::string file_hash = HASH,
                std::vector<records::ChatMessage> history = {})
    {
        PageCall page;
        auto status = app::commands::ask(app::commands::AskArgs{
            m_db, m_app, std::move(file_hash), std::string(question), 1, std::nullopt, {},
            app::commands::ChatEventChannel(page.channel()), message_count, std::move(history), "Be brief"});
        return {std::move(status), page.finish()};
    }

    // The JSON body of the last chat request.
    Json last_chat_request() const
    {
        // Walks back from the newest request so that, after several asks in one test, the latest
        // chat body is returned; it gives null when no chat request was made.
        const std::vector<fake_openai::ReceivedRequest> requests = m_server.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->path.ends_with("/chat/completions"))
                return Json::parse(it->body);
        return nullptr;
    }
};

TEST_F(Ask, GroundedAnswerSendsSourcesThenEveryPieceThenDone)
{
    const std::vector<records::ChatMessage> history = {{records::ChatRole::User, "Earlier question"},
                                                       {records::ChatRole::Assistant, "Earlier answer"}};
    // message_count 2 with two history messages: the history must land between the system prompt
    // and the question.
    Outcome outcome = ask(CLOSE_QUESTION, 2, HASH, history);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error();

    ASSERT_GE(outcome.events.size(), 2u);
    Json sources = Json::parse(outcome.events.front());
    EXPECT_EQ(sources["kind"], "sources");
    // One source per stored chunk; the current page's chunk leads with idx 1 although the river
    // chunk matches the question better.
    ASSERT_EQ(sources["data"].size(), 3u);
    EXPECT_EQ(sources["data"][0]["idx"], 1);
    EXPECT_EQ(sources["data"][0]["chunk_id"], HASH + ":1:page:1:0:28"); // the current page first
    EXPECT_EQ(sources["data"][1]["chunk_id"], HASH + ":2:page:2:0:29"); // then the best match
    std::vector<std::string> rest(outcome.events.begin() + 1, outcome.events.end());
    std::vector<std::string> expected = default_tokens();
    expected.push_back(DONE);
    EXPECT_EQ(rest, expected); // no note: the best match is close

    // The request: the grounded prompt with the persona first, the history in order, the user
    // message last, at temperature 0.2.
    Json request = last_chat_request();
    EXPECT_EQ(request["model"], "chat");
    // Compares the serialized number the server received, not a double.
    EXPECT_EQ(request["temperature"].dump(), "0.2");
    ASSERT_EQ(request["messages"].size(), 4u);
    EXPECT_EQ(request["messages"][0]["content"], rag::grounded_system_prompt("Be brief"));
    EXPECT_EQ(request["messages"][1]["content"], "Earlier question");
    EXPECT_EQ(request["messages"][2]["role"], "assistant");
    const std::string user_message = request["messages"][3]["content"];
    EXPECT_TRUE(user_message.ends_with(CLOSE_QUESTION));

    // messageCount 2 on a document not asked about in this run still writes the system prompt.
    EXPECT_EQ(transcript(), "system prompt: " + rag::grounded_system_prompt("Be brief") + "\nuser: " + user_message +
                                "\nresult: " + std::string(fake_openai::DEFAULT_ANSWER) + "\n");

    // The command logs nothing of its own, not even the embedder choice indexing logs.
    for (const auto& line : test_support::LogCapture::installed().take())
        EXPECT_NE(line.target, "quorel_pdf_lib") << line.message;
}

TEST_F(Ask, FarQuestionSendsTheNoteFirstAndAsksWithTheGeneralPrompt)
{
    for (const std::string& hash : {HASH, OTHER_HASH}) { // OTHER_HASH has no chunks at all
        Outcome outcome = ask(FAR_QUESTION, 0, hash);
        ASSERT_TRUE(outcome.status.ok()) << outcome.status.error();
        ASSERT_GE(outcome.events.size(), 3u);
        // events[0] is sources; the note is the first token, ahead of the fake's empty first delta
        // at events[2].
        EXPECT_EQ(outcome.events[1], token(rag::general_knowledge_note)) << hash;
        EXPECT_EQ(outcome.events[2], default_tokens().front()) << hash;
        EXPECT_EQ(last_chat_request()["messages"][0]["content"], rag::general_system_prompt("Be brief"));
    }
    // The answer record holds the answer without the note.
    EXPECT_THAT(transcript(), HasSubstr("\nresult: " + std::string(fake_openai::DEFAULT_ANSWER) + "\n"));
    EXPECT_THAT(transcript(), ::testing::Not(HasSubstr("result: >")));
}

TEST_F(Ask, SystemPromptReachesTheTranscriptForNewConversationsAndUnseenDocuments)
{
    struct Step {
        std::string hash;
        uint64_t message_count;
        bool system_prompt;
    };
    const Step steps[] = {
        {HASH, 4, true},       // not yet asked about in this run
        {HASH, 4, false},      // a follow-up
        {HASH, 1, false},      // a follow-up right after the first message: only 0 forces it
        {HASH, 0, true},       // a new conversation
        {OTHER_HASH, 2, true}, // another document
        {OTHER_HASH, 0, true},
    };
    // Offset into the transcript after the previous step, so each step inspects only the records
    // its own ask appended.
    size_t written = 0;
    for (const Step& step : steps) {
        ASSERT_TRUE(ask(CLOSE_QUESTION, step.message_count, step.hash).status.ok());
        std::string records = transcript().substr(written);
        written += records.size();
        // A step writes the system prompt when message_count is 0 or the document was not asked
        // about earlier in this test: the first HASH step with count 4 writes it, the second with
        // count 4 does not.
        EXPECT_EQ(records.starts_with("system prompt: "), step.system_prompt) << step.hash << " " << step.message_count;
        EXPECT_THAT(records, HasSubstr("\nresult: ")) << records;
    }
}

TEST_F(Ask, WithoutAManagedTranscriptNothingIsRecorded)
{
    // A fresh handle that manages no transcript log replaces the fixture's, so the command has
    // nowhere to record and the file opened in SetUp stays empty.
    m_app = platform::AppHandle(std::make_shared<platform::AppCore>(platform::AppContext{}));
    ASSERT_TRUE(ask(CLOSE_QUESTION).status.ok());
    EXPECT_EQ(transcript(), "");
}

TEST_F(Ask, SendsTheStoredChatKeyAsBearer)
{
    secrets::set_api_key(secrets::KeySlot::Chat, "chat-key");
    ASSERT_TRUE(ask(CLOSE_QUESTION).status.ok());
    // Deleted before the checks so a failing assertion below cannot leave the key stored.
    secrets::delete_api_key(secrets::KeySlot::Chat);
    const std::vector<fake_openai::ReceivedRequest> requests = m_server.requests();
    // One embedding request for the question, then the chat request, in that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt); // no embedding key is stored
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer chat-key");
}

TEST_F(Ask, Failures)
{
    // Both the embedding and the chat 401 cases expect this prefix.
    const std::string auth = "authentication failed \u2014 check your API key in Settings";
    struct Case {
        const char* name;
        std::function<void(settings::Settings&)> change;
        std::string_view question;
        std::string error; // how the call's error text starts; empty: the call succeeds
        std::optional<std::vector<std::string>> after_sources; // nullopt: not even "sources" is sent
        std::optional<std::string> result; // the transcript's answer record, when one is written
    };
    // Each case changes one field of the fake settings, the model names choosing the failure the
    // fake server gives, as the case names state. A grounded chat failure leaves only sources; a
    // general one leaves sources and the note; a connection broken mid-stream still returns ok,
    // with the empty delta and two pieces, an error event and done, and the transcript keeps the
    // partial answer followed by an error line.
    const Case cases[] = {
        {"unknown local model", [](auto& s) { s.embed_backend = "Remote"; s.embed_model = "nope"; }, CLOSE_QUESTION,
         "Unknown embedding model: nope", std::nullopt, std::nullopt},
        {"local model not downloaded", [](auto& s) { s.embed_backend = "local"; s.embed_model = "bge-small-en-v1.5"; },
         CLOSE_QUESTION, "Model 'bge-small-en-v1.5' is not downloaded \u2014 open Settings to download it", std::nullopt,
         std::nullopt},
        {"embedding the question", [](auto& s) { s.embed_model_remote = "status-401"; }, CLOSE_QUESTION, auth,
         std::nullopt, std::nullopt},
        {"chat 401, grounded", [](auto& s) { s.chat_model = "status-401"; }, CLOSE_QUESTION, auth,
         std::vector<std::string>{}, std::nullopt},
        {"chat 401, general", [](auto& s) { s.chat_model = "status-401"; }, FAR_QUESTION, auth,
         std::vector<std::string>{token(rag::general_knowledge_note)}, std::nullopt},
        {"chat 500", [](auto& s) { s.chat_model = "status-500"; }, CLOSE_QUESTION,
         "provider error: HTTP 500 Internal Server Error: ", std::vector<std::string>{}, std::nullopt},
        {"connection broken after two pieces", [](auto& s) { s.chat_model = "break-2"; }, CLOSE_QUESTION, "",
         std::vector<std::string>{default_tokens()[0], default_tokens()[1], default_tokens()[2],
                                  R"({"kind":"error","data":"network error: error decoding response body"})", DONE},
         "result: The document\nerror: network error: error decoding response body\n"},
    };
    for (const Case& c : cases) {
        // Each case starts again from the fake settings, so one case's change does not carry into
        // the next.
        settings::Settings settings = fake_settings();
        c.change(settings);
        save(settings);
        // Only what this case appends to the transcript is checked below.
        const size_t transcript_before = transcript().size();
        Outcome outcome = ask(c.question);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.status.ok()) << c.name << ": " << outcome.status.error();
        } else {
            ASSERT_FALSE(outcome.status.ok()) << c.name;
            EXPECT_TRUE(outcome.status.error().starts_with(c.error)) << c.name << ": " << outcome.status.error();
        }
        const std::string records = transcript().substr(transcript_before);
        // Failures before retrieval finishes (model lookup, embedding the question) send no events
        // and record nothing.
        if (!c.after_sources) {
            EXPECT_THAT(outcome.events, ::testing::IsEmpty()) << c.name;
            EXPECT_EQ(records, "") << c.name;
            continue;
        }
        ASSERT_FALSE(outcome.events.empty()) << c.name;
        EXPECT_TRUE(outcome.events.front().starts_with(R"({"kind":"sources")")) << c.name;
        EXPECT_EQ(std::vector<std::string>(outcome.events.begin() + 1, outcome.events.end()), *c.after_sources)
            << c.name;
        // The request is recorded before the chat starts; a chat that failed to start has no result.
        EXPECT_THAT(records, HasSubstr("user: ")) << c.name;
        if (c.result)
            EXPECT_TRUE(records.ends_with(*c.result)) << c.name << ": " << records;
        else
            EXPECT_THAT(records, ::testing::Not(HasSubstr("result: "))) << c.name;
    }
}

TEST_F(Ask, PageGoneBeforeTheSourcesFailsTheCallBeforeAnythingIsRecorded)
{
    PageCall page;
    // Closing the call first makes the command's first send, the sources event, fail.
    page.finish();
    auto status = app::commands::ask(app::commands::AskArgs{
        m_db, m_app, HASH, std::string(CLOSE_QUESTION), 1, std::nullopt, {},
        app::commands::ChatEventChannel(page.channel()), 0, {}, "Be brief"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "failed to send on the ask channel: the call is closed");
    // The sources go out before anything is written, so the failed send leaves the transcript
    // empty.
    EXPECT_EQ(transcript(), "");
}

} // namespace
