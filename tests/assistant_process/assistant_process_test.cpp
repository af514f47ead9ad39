// The real executable, headless in a fresh data folder, spoken to through its command protocol on
// loopback, with the remote embedder and the chat endpoint set (through set_settings) to a loopback
// fake endpoint: indexing a real PDF's pages as the web UI extracts them, asking about it, the
// failures of the chat stream, and commands running at the same time; then, in a second process,
// the same with the local embedder running the tiny model copied into the data folder, and its
// failures. The store is opened read-only afterwards to check what indexing wrote.
#include "platform/embedding/embedding.h"
#include "tests/embedding_fixtures/tiny_models.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/app_process.h"
#include "tests/support/command_call.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The SHA-256 of tracemonkey.pdf; the command does not check it, but the page sends this form.
const std::string TRACEMONKEY = "3662ff519e485810520552bf301d8c3b2b917fd2f83303f4965d7abed367e113";
const std::string SECOND_DOCUMENT(64, '2');
const std::string AUTH_TEXT = "authentication failed \u2014 check your API key in Settings";
const std::string NOTE = "> _The document didn't contain a strong answer here, so this draws mainly on general knowledge._\n\n";
// The executable's HTTP stall limit, set short through its test-only variable so that a request to
// an endpoint that never answers ends within the test; its text as the user reads it.
constexpr const char* STALL_LIMIT_MS = "1500";
const std::string STALL_TEXT = "network error: request stalled: no byte received for 1.5 s for url (";

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using Answer = test_support::CommandAnswer;

std::string token_line(std::string_view text)
{
    return R"({"channel":1,"message":{"kind":"token","data":)" + Json(text).dump() + "}}";
}
const std::string DONE_LINE = R"({"channel":1,"message":{"kind":"done"}})";

class AssistantProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_data_home = new test_support::TempDir();
        s_server = new fake_openai::Server();
        ::setenv("QUOREL_TEST_HTTP_STALL_MS", STALL_LIMIT_MS, 1);
        s_process = test_support::AppProcess::start(QUOREL_EXE, s_data_home->path()).release();
        ::unsetenv("QUOREL_TEST_HTTP_STALL_MS");
        ASSERT_NE(s_process, nullptr) << "no launch URL line on standard output";
        s_pages = Json::parse(read_file(TRACEMONKEY_PAGES));
    }
    static void TearDownTestSuite()
    {
        delete s_process;
        delete s_server;
        delete s_data_home;
    }

    void SetUp() override { set_settings("chat"); }

    static Answer call(const std::string& name, const Json& arguments)
    {
        return test_support::call_command(*s_process, name, arguments);
    }

    static void set_settings(const std::string& chat_model, const std::string& embed_backend = "remote",
                             const std::string& embed_model_remote = "embed")
    {
        Json settings = {{"chatBaseUrl", s_server->url() + "/v1"}, {"chatModel", chat_model},
                         {"embedBackend", embed_backend},           {"embedModel", "bge-small-en-v1.5"},
                         {"embedBaseUrl", s_server->url() + "/v1"}, {"embedModelRemote", embed_model_remote},
                         {"topK", 6},                               {"persona", "Explain simply"},
                         {"configured", true},                      {"logLevel", "info"}};
        ASSERT_EQ(call("set_settings", {{"settings", settings}}).last, Json({{"ok", nullptr}}));
    }

    static Answer index(const std::string& file_hash)
    {
        return call("index_document_cmd", {{"fileHash", file_hash}, {"pages", s_pages}, {"progress", {{"__channel", 1}}}});
    }

    static Answer ask(const std::string& question, uint64_t message_count = 0)
    {
        return call("ask", {{"fileHash", TRACEMONKEY},
                            {"question", question},
                            {"currentPage", 3},
                            {"selectionText", nullptr},
                            {"selectionQuads", Json::array()},
                            {"channel", {{"__channel", 1}}},
                            {"messageCount", message_count},
                            {"history", Json::array()},
                            {"persona", "Explain simply"}});
    }

    static fs::path data_file(const std::string& name)
    {
        for (const auto& entry : fs::recursive_directory_iterator(s_data_home->path()))
            if (entry.path().filename() == name)
                return entry.path();
        return {};
    }

    struct StoredRow {
        std::string id;
        uint32_t page;
        std::string text;
        std::string quads_json;
        std::vector<uint8_t> vector;
    };

    // The document's rows and its embedding id, read from the store file opened read-only.
    static std::pair<std::vector<StoredRow>, std::string> stored(const std::string& file_hash)
    {
        std::vector<StoredRow> rows;
        std::string embed_id;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(data_file("quorel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, page, text, quads_json, vector FROM chunks WHERE file_hash = ?1 ORDER BY rowid",
                           -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, file_hash.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))); };
            auto blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 4));
            rows.push_back({text(0), static_cast<uint32_t>(sqlite3_column_int64(statement, 1)), text(2), text(3),
                            std::vector<uint8_t>(blob, blob + sqlite3_column_bytes(statement, 4))});
        }
        sqlite3_finalize(statement);
        sqlite3_prepare_v2(db, "SELECT embed_id FROM documents WHERE file_hash = ?1", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, file_hash.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
            embed_id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return {std::move(rows), std::move(embed_id)};
    }

    // A question that is the stored text of the first chunk of page 3: as close as a question gets.
    static std::string close_question() { return stored(TRACEMONKEY).first.at(s_page_three_row).text; }

    static void expect_indexed(const Answer& answer, const std::string& file_hash)
    {
        const size_t total = s_pages.size();
        auto progress = [&](size_t done) {
            return R"({"channel":1,"message":{"done":)" + std::to_string(done) + R"(,"total":)" + std::to_string(total) + "}}";
        };
        EXPECT_EQ(answer.last, Json({{"ok", nullptr}})) << file_hash;
        EXPECT_THAT(answer.channel_lines, ElementsAre(progress(1), progress(2), progress(total - 1), progress(total)))
            << file_hash;
    }

    static test_support::TempDir* s_data_home;
    static fake_openai::Server* s_server;
    static test_support::AppProcess* s_process;
    static Json s_pages;
    static size_t s_page_three_row;
};

test_support::TempDir* AssistantProcess::s_data_home = nullptr;
fake_openai::Server* AssistantProcess::s_server = nullptr;
test_support::AppProcess* AssistantProcess::s_process = nullptr;
Json AssistantProcess::s_pages;
size_t AssistantProcess::s_page_three_row = 0;

// Runs first: the tests after it ask about the document indexed here.
TEST_F(AssistantProcess, IndexingTheExtractedPagesStoresIdsAndVectors)
{
    ASSERT_EQ(s_pages.size(), 14u);
    expect_indexed(index(TRACEMONKEY), TRACEMONKEY);

    auto [rows, embed_id] = stored(TRACEMONKEY);
    EXPECT_EQ(embed_id, "remote:" + s_server->url() + "/v1/embed");
    ASSERT_GT(rows.size(), s_pages.size()); // long pages are cut into several chunks
    const std::regex id_form(TRACEMONKEY + ":([0-9]+):page:([0-9]+):([0-9]+):([0-9]+)");
    std::map<uint32_t, size_t> chunks_per_page;
    for (size_t i = 0; i < rows.size(); ++i) {
        const StoredRow& row = rows[i];
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(row.id, parts, id_form)) << row.id;
        EXPECT_EQ(parts[1], std::to_string(row.page)) << row.id;
        EXPECT_EQ(parts[2], std::to_string(row.page)) << row.id;
        EXPECT_EQ(parts[3], std::to_string(chunks_per_page[row.page]++)) << row.id; // positions 0, 1, ... per page
        EXPECT_EQ(parts[4], std::to_string(row.text.size())) << row.id;
        if (row.page == 3 && parts[3] == "0")
            s_page_three_row = i;

        // The fake's vector of the text, as 1,536 little-endian floats.
        ASSERT_EQ(row.vector.size(), fake_openai::DEFAULT_DIMENSIONS * 4) << row.id;
        std::vector<float> vector(fake_openai::DEFAULT_DIMENSIONS);
        std::memcpy(vector.data(), row.vector.data(), row.vector.size());
        EXPECT_EQ(vector, fake_openai::bag_of_words_vector(row.text, fake_openai::DEFAULT_DIMENSIONS)) << row.id;
        EXPECT_TRUE(Json::parse(row.quads_json).is_array()) << row.id;
    }
    EXPECT_EQ(chunks_per_page.size(), 14u);
    EXPECT_THAT(rows.front().text, HasSubstr("Trace-based Just-in-Time Type Specialization"));
}

TEST_F(AssistantProcess, AskSendsSourcesTokensAndDoneAndRecordsTheTranscript)
{
    const std::string question = close_question();
    Answer answer = ask(question);
    EXPECT_EQ(answer.last, Json({{"ok", nullptr}}));
    ASSERT_GE(answer.channel_lines.size(), 2u);
    Json sources = answer.messages().front();
    EXPECT_EQ(sources["kind"], "sources");
    ASSERT_FALSE(sources["data"].empty());
    EXPECT_EQ(sources["data"][0]["page"], 3); // the current page comes first

    std::vector<std::string> expected = {token_line("")}; // the role-only first delta
    for (const std::string& piece : fake_openai::answer_pieces(fake_openai::DEFAULT_ANSWER))
        expected.push_back(token_line(piece));
    expected.push_back(DONE_LINE);
    EXPECT_EQ(std::vector<std::string>(answer.channel_lines.begin() + 1, answer.channel_lines.end()), expected);

    const std::string transcript = read_file(data_file("llm.log"));
    EXPECT_THAT(transcript, HasSubstr("system prompt: You are an AI reading assistant"));
    EXPECT_THAT(transcript, HasSubstr("\n---\n[READER'S QUESTION]\n" + question + "\nresult: " +
                                      std::string(fake_openai::DEFAULT_ANSWER) + "\n"));
}

TEST_F(AssistantProcess, QuestionFarFromTheDocumentGetsTheNoteFirst)
{
    Answer answer = ask("Sourdough bread recipe");
    EXPECT_EQ(answer.last, Json({{"ok", nullptr}}));
    ASSERT_GE(answer.channel_lines.size(), 3u);
    EXPECT_EQ(answer.channel_lines[1], token_line(NOTE));
    EXPECT_EQ(answer.channel_lines.back(), DONE_LINE);
}

TEST_F(AssistantProcess, ChatFailures)
{
    // A 401 fails the call after "sources": no "error", no "done".
    set_settings("status-401");
    Answer refused = ask(close_question());
    EXPECT_EQ(refused.last, Json({{"error", AUTH_TEXT}}));
    ASSERT_EQ(refused.channel_lines.size(), 1u);
    EXPECT_EQ(refused.messages()[0]["kind"], "sources");

    // A connection broken after two pieces: "error", then "done", and the call succeeds.
    set_settings("break-2");
    Answer broken = ask(close_question(), 2);
    EXPECT_EQ(broken.last, Json({{"ok", nullptr}}));
    ASSERT_EQ(broken.channel_lines.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(broken.channel_lines.begin() + 1, broken.channel_lines.end()),
                ElementsAre(token_line(""), token_line("The"), token_line(" document"),
                            R"({"channel":1,"message":{"kind":"error","data":"network error: error decoding response body"}})",
                            DONE_LINE));
    EXPECT_TRUE(read_file(data_file("llm.log"))
                    .ends_with("\nresult: The document\nerror: network error: error decoding response body\n"));
}

// A 200 that carries no answer must not read as an empty one: an error object in the stream, a
// non-streamed completion and an empty body each end the answer with an "error" event that says
// what came, then "done"; the transcript says so too.
TEST_F(AssistantProcess, A200WithoutAnAnswerEndsWithAnErrorEventThatSaysWhatCame)
{
    struct Case { std::string chat_model; std::string error; };
    const Case cases[] = {
        {"stream-error", "provider error: " + std::string(fake_openai::QUOTA_MESSAGE)},
        {"completion", "provider error: the endpoint answered without an event stream: {\"id\":\"chatcmpl-fake\","},
        {"empty-body", "provider error: the endpoint answered with an empty body instead of an event stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chat_model);
        set_settings(c.chat_model);
        Answer answer = ask(close_question(), 2);
        EXPECT_EQ(answer.last, Json({{"ok", nullptr}}));
        ASSERT_EQ(answer.channel_lines.size(), 3u);
        auto messages = answer.messages();
        EXPECT_EQ(messages[0]["kind"], "sources");
        EXPECT_EQ(messages[1]["kind"], "error");
        EXPECT_THAT(messages[1]["data"].get<std::string>(), ::testing::StartsWith(c.error));
        EXPECT_EQ(answer.channel_lines[2], DONE_LINE);
        EXPECT_TRUE(read_file(data_file("llm.log")).ends_with("\nresult: \nerror: " + messages[1]["data"].get<std::string>() + "\n"));
    }
}

// Endpoints that accept and never answer: the question's embedding fails the call before any event,
// the chat request after "sources"; both with the stall's text, within the (shortened) limit.
TEST_F(AssistantProcess, EndpointsThatNeverAnswerEndTheCallWithTheStallError)
{
    set_settings("chat", "remote", "hang");
    Answer embedding = ask(close_question());
    EXPECT_EQ(embedding.last, Json({{"error", STALL_TEXT + s_server->url() + "/v1/embeddings)"}}));
    EXPECT_TRUE(embedding.channel_lines.empty());

    set_settings("hang");
    Answer chat = ask(close_question());
    EXPECT_EQ(chat.last, Json({{"error", STALL_TEXT + s_server->url() + "/v1/chat/completions)"}}));
    ASSERT_EQ(chat.channel_lines.size(), 1u);
    EXPECT_EQ(chat.messages()[0]["kind"], "sources");
}

TEST_F(AssistantProcess, TwoQuestionsAndAnIndexingAtOnceAllFinish)
{
    // Paced answers keep both questions streaming while the indexing runs.
    set_settings("slow-50");
    const std::string question = close_question();
    auto first = std::async(std::launch::async, [&] { return ask(question); });
    auto second = std::async(std::launch::async, [&] { return ask("Sourdough bread recipe", 4); });
    auto indexing = std::async(std::launch::async, [] { return index(SECOND_DOCUMENT); });

    const size_t pieces = fake_openai::answer_pieces(fake_openai::DEFAULT_ANSWER).size() + 1;
    Answer grounded = first.get();
    EXPECT_EQ(grounded.last, Json({{"ok", nullptr}}));
    EXPECT_EQ(grounded.channel_lines.size(), 1 + pieces + 1);
    Answer general = second.get();
    EXPECT_EQ(general.last, Json({{"ok", nullptr}}));
    EXPECT_EQ(general.channel_lines.size(), 1 + 1 + pieces + 1); // with the note
    for (const Answer* answer : {&grounded, &general}) {
        EXPECT_EQ(answer->messages().front()["kind"], "sources");
        EXPECT_EQ(answer->channel_lines.back(), DONE_LINE);
    }
    expect_indexed(indexing.get(), SECOND_DOCUMENT);
    EXPECT_EQ(stored(SECOND_DOCUMENT).first.size(), stored(TRACEMONKEY).first.size());
}

// A loopback port that refuses connections for as long as it lives: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

// Regression: with a 10 MB embedding key, every question whose embedding request failed kept the
// key's size (libsecret's lookup kept its D-Bus reply, and each thread's arena the request's copies).
TEST_F(AssistantProcess, FailingQuestionsWithAHugeKeyKeepNoMemoryAndNeverShowTheKey)
{
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1";
    Json settings = {{"chatBaseUrl", s_server->url() + "/v1"}, {"chatModel", "chat"}, {"embedBackend", "remote"},
                     {"embedModel", "bge-small-en-v1.5"},      {"embedBaseUrl", unreachable},
                     {"embedModelRemote", "embed"},            {"topK", 6},
                     {"persona", "Explain simply"},            {"configured", true},
                     {"logLevel", "debug"}};
    ASSERT_EQ(call("set_settings", {{"settings", settings}}).last, Json({{"ok", nullptr}}));
    const std::string key(10'000'000, 'k');
    ASSERT_EQ(call("set_api_key", {{"slot", "embed"}, {"key", key}}).last, Json({{"ok", nullptr}}));
    const std::string expected = "network error: error sending request for url (" + unreachable + "/embeddings)";

    const long before = test_support::status_kib(s_process->pid(), "RssAnon") / 1024;
    for (int question = 0; question < 30; ++question) {
        Answer answer = ask("what is a trace?");
        ASSERT_EQ(answer.last, Json({{"error", expected}})) << question;
        EXPECT_TRUE(answer.channel_lines.empty());
    }
    const long after = test_support::status_kib(s_process->pid(), "RssAnon") / 1024;
    // Under AddressSanitizer the reader's allocator holds freed blocks back on purpose (its
    // quarantine), so its memory tells nothing of what the calls kept.
    if (!QUOREL_SANITIZED) {
        EXPECT_LT(after - before, 64) << "RssAnon " << before << " MiB before, " << after << " MiB after";
    }

    EXPECT_EQ(read_file(data_file("quorel.log")).find(key.substr(0, 64)), std::string::npos);
    EXPECT_EQ(call("delete_api_key", {{"slot", "embed"}}).last, Json({{"ok", nullptr}}));
}

// A process of its own with the tiny WordPiece model as bge-small-en-v1.5 in its data folder and
// the local embedder chosen; chat still goes to the fake endpoint.
class LocalAssistantProcess : public AssistantProcess {
protected:
    void SetUp() override
    {
        fs::create_directories(model_folder());
        for (const auto& name : tiny_models::model_files())
            fs::copy_file(tiny_models::folder("wordpiece") / name, model_folder() / name,
                          fs::copy_options::overwrite_existing);
        set_settings("chat", "local");
    }

    static fs::path model_folder() { return s_data_home->path() / "app.quorel.pdf" / "models" / "bge-small-en-v1.5"; }

    // The tiny model built in this process, as the local embedder builds it for bge (first-token pooling).
    static platform::Result<platform::embedding::EmbeddingModel> pipeline(std::string model_onnx)
    {
        const fs::path fixture = tiny_models::folder("wordpiece");
        auto read = [&](const char* name) { return tiny_models::read_file(fixture / name); };
        return platform::embedding::EmbeddingModel::build(
            {std::move(model_onnx),
             {read("tokenizer.json"), read("config.json"), read("tokenizer_config.json"), read("special_tokens_map.json")},
             platform::embedding::Pooling::Cls,
             512});
    }

    static bool is_indexed(const std::string& file_hash)
    {
        return call("is_indexed", {{"fileHash", file_hash}, {"embedId", "local:bge-small-en-v1.5"}}).last ==
               Json({{"ok", true}});
    }
};

// Runs first: the question after it is about the document indexed here.
TEST_F(LocalAssistantProcess, IndexesWithTheLocalModelAndAnswers)
{
    expect_indexed(index(TRACEMONKEY), TRACEMONKEY);
    EXPECT_TRUE(is_indexed(TRACEMONKEY));

    // Each stored vector is the tiny model's vector of the chunk's text (bge has no passage prefix),
    // embedded here in one batch as the indexing did.
    auto model = pipeline(tiny_models::read_file(model_folder() / "model.onnx"));
    ASSERT_TRUE(model.ok()) << model.error();
    auto [rows, embed_id] = stored(TRACEMONKEY);
    EXPECT_EQ(embed_id, "local:bge-small-en-v1.5");
    ASSERT_GT(rows.size(), s_pages.size());
    ASSERT_LE(rows.size(), platform::embedding::MAX_TEXTS_PER_CALL);
    std::vector<std::string> texts;
    for (const StoredRow& row : rows)
        texts.push_back(row.text);
    auto expected_vectors = model->embed(texts);
    ASSERT_TRUE(expected_vectors.ok()) << expected_vectors.error();
    std::string page_three_text;
    for (size_t i = 0; i < rows.size(); ++i) {
        const StoredRow& row = rows[i];
        const std::vector<float>& expected = (*expected_vectors)[i];
        ASSERT_EQ(expected.size(), 16u); // the tiny model's, not the catalogue's 384
        ASSERT_EQ(row.vector.size(), expected.size() * 4) << row.id;
        std::vector<float> vector(expected.size());
        std::memcpy(vector.data(), row.vector.data(), row.vector.size());
        for (size_t d = 0; d < vector.size(); ++d)
            ASSERT_NEAR(vector[d], expected[d], 1e-5) << row.id << ", component " << d;
        if (row.page == 3 && page_three_text.empty())
            page_three_text = row.text;
    }

    Answer answer = ask(page_three_text);
    EXPECT_EQ(answer.last, Json({{"ok", nullptr}}));
    ASSERT_GE(answer.channel_lines.size(), 2u);
    Json sources = answer.messages().front();
    EXPECT_EQ(sources["kind"], "sources");
    ASSERT_FALSE(sources["data"].empty());
    EXPECT_EQ(sources["data"][0]["page"], 3);
    std::vector<std::string> expected = {token_line("")};
    for (const std::string& piece : fake_openai::answer_pieces(fake_openai::DEFAULT_ANSWER))
        expected.push_back(token_line(piece));
    expected.push_back(DONE_LINE);
    EXPECT_EQ(std::vector<std::string>(answer.channel_lines.begin() + 1, answer.channel_lines.end()), expected);

    // Indexing and the question each load the model.
    const std::string log = read_file(data_file("quorel.log"));
    const std::string head = R"(\[INFO quorel_pdf_lib::llm::embed::local\] )";
    const std::string duration = R"(\d+(\.\d+)?(s|ms|µs|ns)\n)";
    auto count = [&](const std::string& pattern) {
        std::regex re(head + pattern + duration);
        return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(R"(LocalEmbedder model 'bge-small-en-v1\.5' loaded in )"), 2) << log;
    EXPECT_EQ(count(R"(LocalEmbedder::embed done: 1 vectors in )"), 1) << log; // the question
    EXPECT_EQ(count(R"(LocalEmbedder::embed done: )" + std::to_string(rows.size()) + " vectors in "), 1) << log;
}

struct ModelFault {
    std::string name;
    std::function<void(const fs::path& folder)> damage;
    std::function<std::string()> expected;
};

// A model the local embedder cannot build fails the indexing with its text: no progress, nothing stored.
TEST_F(LocalAssistantProcess, IndexingFailsWithTheModelsFault)
{
    const std::string model = tiny_models::read_file(tiny_models::folder("wordpiece") / "model.onnx");
    const std::string truncated = model.substr(0, model.size() / 2);
    const std::vector<ModelFault> faults{
        {"without tokenizer_config.json", [](const fs::path& folder) { fs::remove(folder / "tokenizer_config.json"); },
         [] { return std::string("Model 'bge-small-en-v1.5' is not downloaded \u2014 open Settings to download it"); }},
        {"truncated model.onnx",
         [&](const fs::path& folder) { std::ofstream(folder / "model.onnx", std::ios::binary) << truncated; },
         [&] {
             auto built = pipeline(truncated);
             return built.ok() ? std::string("<the pipeline built the truncated model>") : built.error();
         }},
    };
    for (const ModelFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        SetUp();
        fault.damage(model_folder());
        Answer answer = index(SECOND_DOCUMENT);
        EXPECT_EQ(answer.last, Json({{"error", fault.expected()}}));
        EXPECT_THAT(answer.channel_lines, ::testing::IsEmpty());
        EXPECT_FALSE(is_indexed(SECOND_DOCUMENT));
        auto [rows, embed_id] = stored(SECOND_DOCUMENT);
        EXPECT_TRUE(rows.empty());
        EXPECT_EQ(embed_id, "");
    }
}

} // namespace
