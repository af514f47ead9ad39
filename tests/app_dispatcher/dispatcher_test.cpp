// The command dispatcher in process: exact name matching, argument reading in table order with the
// invalid-argument texts, the managed store, answers as JSON (null for no value) and error texts
// as rejections. A real store in a temporary data folder behind the managed state.
#include "src/app/dispatcher/dispatcher.h"

#include "platform/ipc/wire.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "src/db/db.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using platform::Json;

// 64 characters, the shape of a document hash: the audit test expects files named after it, and a
// hash of another shape is rejected.
const std::string HASH(64, 'a');

// The identifier names the data folder: data_dir() is $XDG_DATA_HOME/<identifier>, where SetUp
// opens the store and where the audit commands read and write.
platform::AppContext test_context()
{
    platform::AppContext context;
    context.config.identifier = "quorel.dispatcher.test";
    return context;
}

// What a call ended with: "ok <JSON>", "error <text>", or "not handled" (the dispatcher returned
// false and left the call unanswered).
std::string dispatch(const platform::AppHandle& app, const std::string& name,
                     std::variant<Json, platform::RawPayload> arguments)
{
    // A fresh call state per dispatch, so no answer from an earlier call can be read here.
    auto call = std::make_shared<platform::CallState>();
    // A JSON value comes as the host receives it: as text.
    auto received = std::holds_alternative<Json>(arguments) ? platform::wire::post_arguments(std::get<Json>(arguments).dump())
                                                             : std::variant<platform::Arguments, platform::RawPayload>(std::get<platform::RawPayload>(std::move(arguments)));
    // The Invoke sits in an optional so it can be destroyed before waiting, while invoke_handler
    // still gets it by reference.
    std::optional<platform::Invoke> probe(std::in_place, name, std::move(received), app, call);
    // false means no handler took the name; rejecting then must succeed, as nobody else answered.
    if (!app::dispatcher::invoke_handler(*probe)) {
        // Still unanswered: this answer is the first one.
        return probe->reject("probe") ? "not handled" : "answered although not handled";
    }
    // Dropping the last copy answers a call that nobody answered, so next() cannot hang.
    probe.reset();
    // Blocks until the call's next event; after the reset above there always is one.
    auto event = call->next();
    if (!event)
        return "no answer";
    // The first event must be the answer; std::get throws bad_variant_access otherwise, which
    // fails the test.
    const auto& answer = std::get<platform::CallState::Answer>(*event);
    // The value goes through platform::json::dump, so a command with no value shows as "ok null".
    if (const auto* ok = std::get_if<platform::CallState::Ok>(&answer))
        return "ok " + platform::json::dump(ok->value);
    return "error " + std::get<platform::CallState::Error>(answer).text;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Overwrites XDG_DATA_HOME for the whole process, so each test's data folder is its own
        // temporary directory.
        ASSERT_EQ(setenv("XDG_DATA_HOME", m_home.path().c_str(), 1), 0);
        // The store is opened before the app runs any command; on failure ASSERT returns from
        // SetUp and the test does not run.
        auto store = db::open(data_dir());
        ASSERT_TRUE(store) << store.error();
        m_db = std::move(store).value();
        // Managing the store is what commands with a `state` field need; the bare-handle test
        // below shows the rejection without it.
        m_app.manage<db::Db>(m_db);
    }

    fs::path data_dir() const { return m_home.path() / "quorel.dispatcher.test"; }
    std::string call(const std::string& name, Json arguments) { return dispatch(m_app, name, std::move(arguments)); }

    // Runs SQL on a second connection to the store's file, as another process would.
    void sql(const char* statement)
    {
        // sqlite3_open creates the file if it is absent; the error text is read before the
        // connection is closed.
        sqlite3* connection = nullptr;
        ASSERT_EQ(sqlite3_open((data_dir() / "quorel.sqlite").c_str(), &connection), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(connection, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(connection);
        sqlite3_close(connection);
    }

    // Members are destroyed in reverse order: the store and app go before the temporary folder is
    // removed.
    test_support::TempDir m_home;
    platform::AppHandle m_app{std::make_shared<platform::AppCore>(test_context())};
    std::shared_ptr<db::Db> m_db;
};

TEST_F(Dispatcher, NamesMatchWholeAndByteForByte)
{
    // Names differing by case, spaces, a prefix, a trailing newline, the empty name, and one with
    // an embedded NUL: the 12-byte string begins with "is_indexed", so only a whole byte-for-byte
    // comparison rejects it.
    const std::vector<std::string> others = {"ASK", "ask ", " get_settings", "Get_settings", "get_setting",
                                             "get_settings\n", "", std::string("is_indexed\0x", 12)};
    // "not handled" means the dispatcher returned false and left the call unanswered.
    for (const auto& name : others)
        EXPECT_EQ(call(name, Json::object()), "not handled") << name;

    // Each command is handled whatever becomes of its arguments.
    for (const char* name : {"ask", "index_document_cmd", "test_connection", "download_model_cmd", "is_indexed", "delete_document", "get_settings", "set_settings", "set_api_key",
                             "has_api_key", "delete_api_key", "is_audit_enabled", "write_audit_file"})
        EXPECT_NE(call(name, Json{{"unrelated", 1}}), "not handled") << name;
}

TEST_F(Dispatcher, FirstUnreadableArgumentRejectsTheCallAndTheBodyDoesNotRun)
{
    // The Settings array form has ten elements; nine and eleven are rejected by length, each with
    // its own text.
    Json nine = Json::array({"u", "m", "local", "e", nullptr, nullptr, 6, "p", false});
    Json eleven = Json::array({"u", "m", "local", "e", nullptr, nullptr, 6, "p", false, "info", 1});
    struct Case {
        std::string name;
        Json arguments;
        std::string answer;
    };
    // Each expected text names the first argument, in the command's table order, that cannot be
    // read; a slot is read either as a string or as a map with one key and a null value.
    const std::vector<Case> cases = {
        {"is_indexed", {{"fileHash", HASH}},
         "error invalid args `embedId` for command `is_indexed`: missing required key embedId"},
        {"is_indexed", {{"fileHash", HASH}, {"embedId", 5}},
         "error invalid args `embedId` for command `is_indexed`: invalid type: integer `5`, expected a string"},
        // Table order: fileHash fails first, embedId is never looked at.
        {"is_indexed", {{"embedId", 5}},
         "error invalid args `fileHash` for command `is_indexed`: missing required key fileHash"},
        {"delete_document", {{"fileHash", nullptr}},
         "error invalid args `fileHash` for command `delete_document`: invalid type: null, expected a string"},
        {"set_api_key", {{"slot", "Chat"}, {"key", "k"}},
         "error invalid args `slot` for command `set_api_key`: unknown variant `Chat`, expected `chat` or `embed`"},
        {"set_api_key", {{"slot", 5}, {"key", "k"}},
         "error invalid args `slot` for command `set_api_key`: invalid type: integer `5`, expected string or map"},
        {"set_api_key", {{"slot", "chat"}},
         "error invalid args `key` for command `set_api_key`: missing required key key"},
        {"has_api_key", Json::object(),
         "error invalid args `slot` for command `has_api_key`: missing required key slot"},
        {"has_api_key", {{"slot", {{"chat", nullptr}, {"embed", nullptr}}}},
         "error invalid args `slot` for command `has_api_key`: invalid value: map, expected map with a single key"},
        {"delete_api_key", {{"slot", {{"chat", 1}}}},
         "error invalid args `slot` for command `delete_api_key`: invalid type: integer `1`, expected unit"},
        {"set_settings", {{"settings", "x"}},
         "error invalid args `settings` for command `set_settings`: invalid type: string \"x\", expected struct Settings"},
        {"set_settings", {{"settings", nine}},
         "error invalid args `settings` for command `set_settings`: invalid length 9, expected struct Settings with 10 elements"},
        {"set_settings", {{"settings", eleven}},
         "error invalid args `settings` for command `set_settings`: invalid length 11, expected fewer elements in array"},
        {"write_audit_file", {{"fileHash", HASH}},
         "error invalid args `content` for command `write_audit_file`: missing required key content"},
    };
    // The arguments are printed with the name, since several cases share a command name.
    for (const auto& c : cases)
        EXPECT_EQ(call(c.name, c.arguments), c.answer) << c.name << " " << c.arguments;

    // Nothing was written by the rejected set_settings calls.
    EXPECT_EQ(call("get_settings", Json::object()), "ok " + platform::json::write(settings::Settings{}));
}

// Valid ask arguments except the two under test; the channel is given as a {"__channel": n}
// reference.
Json ask_arguments(Json current_page, Json message_count)
{
    return {{"fileHash", HASH}, {"question", "q"}, {"currentPage", current_page}, {"selectionText", nullptr},
            {"selectionQuads", Json::array()}, {"channel", {{"__channel", 1}}}, {"messageCount", message_count},
            {"history", Json::array()}, {"persona", "p"}};
}

TEST_F(Dispatcher, AsyncCommandsReadTheirArgumentsInsideTheTask)
{
    struct Case {
        Json arguments;
        std::string answer;
    };
    // u32 takes 0 to 4294967295, so -1 and 4294967296 fail by value; 1.0 fails by type although it
    // is whole.
    const std::vector<Case> cases = {
        {ask_arguments(-1, 0), "error invalid args `currentPage` for command `ask`: invalid value: integer `-1`, expected u32"},
        {ask_arguments(4294967296, 0),
         "error invalid args `currentPage` for command `ask`: invalid value: integer `4294967296`, expected u32"},
        {ask_arguments(1, -1), "error invalid args `messageCount` for command `ask`: invalid value: integer `-1`, expected u64"},
        {ask_arguments(1.0, 0), "error invalid args `currentPage` for command `ask`: invalid type: floating point `1.0`, expected u32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("ask", c.arguments), c.answer) << c.arguments;
    // Each page object needs hasText besides page and spans; the missing field is reported for
    // `pages`.
    EXPECT_EQ(call("index_document_cmd", {{"fileHash", HASH}, {"pages", Json::array({{{"page", 1}, {"spans", Json::array()}}})}}),
              "error invalid args `pages` for command `index_document_cmd`: missing field `hasText`");
    // chatKey may be null, while embedKey 5 fails as an integer where a string is expected.
    EXPECT_EQ(call("test_connection", {{"chatKey", nullptr}, {"embedKey", 5}}),
              "error invalid args `embedKey` for command `test_connection`: invalid type: integer `5`, expected a string");
    // progress must be a channel reference; the error quotes what was given.
    EXPECT_EQ(call("download_model_cmd", {{"modelId", "m"}, {"progress", 3}}),
              "error invalid args `progress` for command `download_model_cmd`: expected a channel reference "
              "{\"__channel\": <integer>}, got 3");

    // With the runtime stopped the task never starts: the call is handled but nothing was read on
    // the calling thread, so it ends unanswered instead of rejected.
    ASSERT_TRUE(m_app.runtime().shutdown(std::chrono::milliseconds(1000)));
    // With no task started, the answer comes from dropping the last copy of the call in dispatch.
    EXPECT_EQ(call("ask", ask_arguments(-1, 0)), "error command ask ended without an answer");
}

// The payload's text "xyz" and its parse message stand in for arguments that are not JSON; the
// message ends the error text.
TEST_F(Dispatcher, ARawPayloadFailsTheFirstArgumentReadFromTheObject)
{
    // `state` does not come from the JSON object, so `fileHash` is the one that fails.
    EXPECT_EQ(dispatch(m_app, "is_indexed", platform::RawPayload{"xyz", "the request body is not JSON"}),
              "error invalid args `fileHash` for command `is_indexed`: the arguments are not a JSON object: "
              "the request body is not JSON");
}

TEST_F(Dispatcher, StateThatIsNotManagedRejectsWithTheStateText)
{
    // A handle whose app has nothing managed.
    platform::AppHandle bare(std::make_shared<platform::AppCore>(test_context()));
    EXPECT_EQ(dispatch(bare, "get_settings", Json::object()),
              "error state not managed for field `state` on command `get_settings`");
    // Valid arguments do not help: the missing state rejects the call.
    EXPECT_EQ(dispatch(bare, "is_indexed", Json{{"fileHash", HASH}, {"embedId", "local:m"}}),
              "error state not managed for field `state` on command `is_indexed`");
}

TEST_F(Dispatcher, SettingsRoundTripInBothFormsAndApplyTheLogLevel)
{
    // A fresh store answers with these defaults, embedBaseUrl and embedModelRemote null.
    EXPECT_EQ(call("get_settings", Json::object()),
              "ok {\"chatBaseUrl\":\"https://api.openai.com/v1\",\"chatModel\":\"gpt-4o-mini\",\"embedBackend\":\"local\","
              "\"embedModel\":\"nomic-embed-text-v1.5\",\"embedBaseUrl\":null,\"embedModelRemote\":null,\"topK\":6,"
              "\"persona\":\"Explain simply\",\"configured\":false,\"logLevel\":\"info\"}");

    // Array order matches the object's keys: chatBaseUrl, chatModel, embedBackend, embedModel,
    // embedBaseUrl, embedModelRemote, topK, persona, configured, logLevel.
    Json array = Json::array({"http://x/v1", "m", "remote", "e", "http://e", nullptr, -3, "p", true, "TRACE"});
    EXPECT_EQ(call("set_settings", {{"settings", array}}), "ok null");
    // Setting the settings also sets the process log level; "TRACE" in upper case gives Trace.
    EXPECT_EQ(platform::log::max_level(), platform::log::Level::Trace);
    // Values come back as written: topK -3 and "TRACE" unchanged.
    EXPECT_EQ(call("get_settings", Json::object()),
              "ok {\"chatBaseUrl\":\"http://x/v1\",\"chatModel\":\"m\",\"embedBackend\":\"remote\",\"embedModel\":\"e\","
              "\"embedBaseUrl\":\"http://e\",\"embedModelRemote\":null,\"topK\":-3,\"persona\":\"p\",\"configured\":true,"
              "\"logLevel\":\"TRACE\"}");

    // The object form may leave out embedBaseUrl and embedModelRemote.
    Json object = {{"chatBaseUrl", "u"}, {"chatModel", "m"}, {"embedBackend", "local"}, {"embedModel", "e"},
                   {"topK", 2}, {"persona", "p"}, {"configured", false}, {"logLevel", "warn"}};
    EXPECT_EQ(call("set_settings", {{"settings", object}}), "ok null");
    // "warn" in lower case gives Warn; the level is process-wide, so it stays after this test.
    EXPECT_EQ(platform::log::max_level(), platform::log::Level::Warn);
}

TEST_F(Dispatcher, AFailingStoreRejectsWithExactlyTheStoreTextAndKeepsTheLogLevel)
{
    // Starting at Debug lets the last check show that a failed save does not apply "error".
    platform::log::set_max_level(platform::log::Level::Debug);
    // Dropping the table through the second connection makes every settings read and write of the
    // store fail.
    sql("DROP TABLE settings");
    // The expected text is taken from the store itself, so the dispatcher's rejection must pass it
    // on unchanged.
    auto expected = db::load_settings(*m_db);
    ASSERT_FALSE(expected);
    EXPECT_EQ(call("get_settings", Json::object()), "error " + expected.error());
    EXPECT_NE(expected.error().find("no such table"), std::string::npos) << expected.error();

    settings::Settings settings;
    settings.log_level = "error";
    // The settings are written as JSON text and parsed back into a value; only the "error " prefix
    // is checked.
    EXPECT_EQ(call("set_settings", {{"settings", Json::parse(platform::json::write(settings))}}).substr(0, 6), "error ");
    EXPECT_EQ(platform::log::max_level(), platform::log::Level::Debug);
}

TEST_F(Dispatcher, DocumentCommands)
{
    // Marks the hash as indexed under the embed id "local:m" only.
    ASSERT_TRUE(db::mark_indexed(*m_db, HASH, "local:m"));
    EXPECT_EQ(call("is_indexed", {{"fileHash", HASH}, {"embedId", "local:m"}}), "ok true");
    // is_indexed matches the embed id too: another id for the same hash answers false.
    EXPECT_EQ(call("is_indexed", {{"fileHash", HASH}, {"embedId", "remote:/"}}), "ok false");
    EXPECT_EQ(call("delete_document", {{"fileHash", HASH}}), "ok null");
    // Deleting the document also removes its indexed mark.
    EXPECT_EQ(call("is_indexed", {{"fileHash", HASH}, {"embedId", "local:m"}}), "ok false");

    // Without the chunks table delete_document fails; the same store text comes back as the
    // rejection.
    sql("DROP TABLE chunks");
    auto expected = db::delete_document(*m_db, HASH);
    ASSERT_FALSE(expected);
    EXPECT_EQ(call("delete_document", {{"fileHash", HASH}}), "error " + expected.error());
}

TEST_F(Dispatcher, KeyCommandsTakeBothSlotForms)
{
    // The slot in map form and an empty key: afterwards has_api_key answers true, so even an empty
    // key counts as set.
    EXPECT_EQ(call("set_api_key", {{"slot", {{"embed", nullptr}}}, {"key", ""}}), "ok null");
    EXPECT_EQ(call("has_api_key", {{"slot", "embed"}}), "ok true");
    // Setting the embed key leaves the chat slot unset.
    EXPECT_EQ(call("has_api_key", {{"slot", {{"chat", nullptr}}}}), "ok false");
    EXPECT_EQ(call("delete_api_key", {{"slot", "embed"}}), "ok null");
    EXPECT_EQ(call("has_api_key", {{"slot", "embed"}}), "ok false");
}

TEST_F(Dispatcher, AuditCommandsUseTheDataDirectory)
{
    // No debug.json in the data folder reads as audit disabled.
    EXPECT_EQ(call("is_audit_enabled", Json::object()), "ok false");
    { std::ofstream(data_dir() / "debug.json") << R"({"auditPdfExtract":true})"; }
    // The switch is auditPdfExtract in debug.json in the data folder.
    EXPECT_EQ(call("is_audit_enabled", Json::object()), "ok true");

    // The content, with a non-ASCII letter, must come back byte for byte from the file.
    EXPECT_EQ(call("write_audit_file", {{"fileHash", HASH}, {"content", "--- Page 1\nä\n"}}), "ok null");
    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(data_dir() / "pdf-audit"))
        written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    // The audit file's name starts with the hash and an underscore.
    EXPECT_TRUE(written[0].filename().string().starts_with(HASH + "_"));
    EXPECT_EQ(read_file(written[0]), "--- Page 1\nä\n");

    // A hash that is not a document identity never reaches the path.
    std::string answer = call("write_audit_file", {{"fileHash", "../escape"}, {"content", "x"}});
    // A hash holding a path is rejected before any file is made.
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    // Nothing named "escape..." appears in the data folder, and pdf-audit still holds one file.
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("escape")) << entry.path();
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "pdf-audit"), fs::directory_iterator()), 1);
}

} // namespace

namespace {

// A second anonymous namespace in the same file; the test uses the same fixture.
TEST_F(Dispatcher, ModelCommandsReportTheCatalogueAndItsFolders)
{
    std::string list = call("list_embedding_models", Json::object());
    ASSERT_TRUE(list.starts_with("ok [")) << list;
    // substr(3) drops the "ok " prefix before parsing the list.
    Json models = Json::parse(list.substr(3));
    // Five catalogue models; in a fresh data folder the first is not downloaded, with 33702050
    // bytes in all.
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[0]["displayName"], "bge-small-en-v1.5 (default, EN, 384-d)");
    EXPECT_EQ(models[0]["dimensions"], 384);
    EXPECT_EQ(models[0]["status"]["downloaded"], false);
    EXPECT_EQ(models[0]["status"]["totalBytes"], 33702050);
    EXPECT_EQ(models[4]["id"], "nomic-embed-text-v1.5-f32");

    // Model ids are matched by case: "BGE-..." is unknown.
    EXPECT_EQ(call("model_status_cmd", {{"modelId", "BGE-small-en-v1.5"}}), "error Unknown model id: BGE-small-en-v1.5");
    // Only the start of the answer is checked: the id and downloaded false.
    EXPECT_TRUE(call("model_status_cmd", {{"modelId", "bge-small-en-v1.5"}}).starts_with(R"(ok {"id":"bge-small-en-v1.5","downloaded":false,)"));

    // An id that is not one plain folder name creates nothing, inside or outside the data folder.
    for (const char* bad : {"", ".", "..", "../outside", "a/b", "a\\b"}) {
        // Each of these ids is rejected before any folder is made.
        std::string answer = call("open_models_folder_cmd", {{"modelId", bad}});
        EXPECT_TRUE(answer.starts_with("error Invalid model id: ")) << bad << ": " << answer;
    }
    // Neither the models folder nor a folder beside it was created by the rejected ids.
    EXPECT_FALSE(fs::exists(data_dir() / "models"));
    EXPECT_FALSE(fs::exists(data_dir() / "outside"));

    // Without a model id (null or absent) the body runs for the models folder itself; whether the
    // desktop can show it does not matter here.
    for (const Json& arguments : {Json{{"modelId", nullptr}}, Json::object()}) {
        // Removing the folder first shows that this call created it; the answer is not checked.
        fs::remove_all(data_dir() / "models");
        call("open_models_folder_cmd", arguments);
        EXPECT_TRUE(fs::is_directory(data_dir() / "models")) << arguments.dump();
    }
    // A valid id makes its own folder under models.
    call("open_models_folder_cmd", {{"modelId", "multilingual-e5-small"}});
    EXPECT_TRUE(fs::is_directory(data_dir() / "models" / "multilingual-e5-small"));
}

} // namespace
