// Start-up of the real executable, headless in a fresh data folder: what the setup hook leaves in
// the data directory and the application log, when it stops start-up, what it refuses in the data
// folder (before start-up and after), and the first commands over the command protocol.
#include "config/app_context.h"
#include "src/db/db.h"
#include "tests/support/app_process.h"
#include "tests/support/command_call.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string START_LINE = "[INFO quorel_pdf_lib] Quorel PDF starting — log level: ";

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The executable with its standard error in a file of the data home.
struct Started {
    std::unique_ptr<test_support::AppProcess> process;
    fs::path stderr_path;
};

Started start(const fs::path& data_home)
{
    Started started;
    started.stderr_path = data_home / "stderr.txt";
    int file = open(started.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    started.process = test_support::AppProcess::start(QUOREL_EXE, data_home);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    return started;
}

// The final line of a call: {"ok": ...} or {"error": "..."}.
Json call(const test_support::AppProcess& process, const std::string& name, const Json& arguments)
{
    return test_support::call_command(process, name, arguments).last;
}

class Startup : public ::testing::Test {
protected:
    fs::path data_dir() const { return m_home.path() / std::string(config::IDENTIFIER); }

    test_support::TempDir m_home;
};

TEST_F(Startup, AFreshDataDirectoryStartsWithDefaultsAndAnswersCommands)
{
    auto started = start(m_home.path());
    ASSERT_TRUE(started.process) << "no launch URL line";
    const auto& app = *started.process;

    EXPECT_EQ(call(app, "get_settings", Json::object()),
              Json::parse(R"({"ok":{"chatBaseUrl":"https://api.openai.com/v1","chatModel":"gpt-4o-mini",
                  "embedBackend":"local","embedModel":"nomic-embed-text-v1.5","embedBaseUrl":null,
                  "embedModelRemote":null,"topK":6,"persona":"Explain simply","configured":false,"logLevel":"info"}})"));
    EXPECT_EQ(read_file(data_dir() / "quorel.log"), START_LINE + "info\n");
    EXPECT_TRUE(fs::is_regular_file(data_dir() / "quorel.sqlite"));
    EXPECT_TRUE(fs::is_regular_file(data_dir() / "llm.log"));

    Json settings = Json::array({"http://127.0.0.1:9/v1", "m", "local", "e", nullptr, nullptr, 3, "p", true, "info"});
    EXPECT_EQ(call(app, "set_settings", {{"settings", settings}}), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(call(app, "get_settings", Json::object())["ok"]["topK"], 3);

    EXPECT_EQ(call(app, "is_indexed", {{"fileHash", std::string(64, 'a')}}),
              (Json{{"error", "invalid args `embedId` for command `is_indexed`: missing required key embedId"}}));
    EXPECT_EQ(call(app, "is_indexed", {{"fileHash", std::string(64, 'a')}, {"embedId", "local:e"}}),
              Json::parse(R"({"ok":false})"));
    // The path segment is percent-encoded; the host decodes it to the name as called.
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{{"ASK", "ASK"}, {"ask%20", "ask "}})
        EXPECT_EQ(call(app, path, Json::object()), (Json{{"error", "command " + name + " not found"}})) << name;

    int status = started.process->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Startup, AStoreThatCannotBeOpenedStopsStartUpBeforeAnyLogLine)
{
    // The database file's name is taken by a folder, so SQLite cannot open it.
    fs::create_directories(data_dir() / "quorel.sqlite");

    auto started = start(m_home.path());
    ASSERT_TRUE(started.process);
    int status = started.process->wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    std::string errors = read_file(started.stderr_path);
    EXPECT_NE(errors.find("setup hook failed: "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[INFO"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(data_dir() / "quorel.log"));
    EXPECT_FALSE(fs::exists(data_dir() / "llm.log"));
}

TEST_F(Startup, ATranscriptThatCannotBeOpenedDoesNotStopStartUp)
{
    fs::create_directories(data_dir() / "llm.log");

    auto started = start(m_home.path());
    ASSERT_TRUE(started.process);
    EXPECT_EQ(call(*started.process, "get_settings", Json::object())["ok"]["logLevel"], "info");
    EXPECT_EQ(read_file(data_dir() / "quorel.log"), START_LINE + "info\n");
    EXPECT_TRUE(fs::is_directory(data_dir() / "llm.log"));
    started.process->stop();
}

TEST_F(Startup, TheStoredLogLevelDecidesTheStartLineAndIsShownAsStored)
{
    struct Case {
        std::string stored;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"WARN", ""},
        {"verbose", START_LINE + "verbose\n"},
        {"Debug", START_LINE + "Debug\n"},
    };
    for (const auto& c : cases) {
        test_support::TempDir home;
        fs::path dir = home.path() / std::string(config::IDENTIFIER);
        {
            auto store = db::open(dir);
            ASSERT_TRUE(store) << store.error();
            settings::Settings settings;
            settings.log_level = c.stored;
            ASSERT_TRUE(db::save_settings(**store, settings));
        }
        auto started = start(home.path());
        ASSERT_TRUE(started.process) << c.stored;
        // A command's answer means the setup hook has finished.
        EXPECT_EQ(call(*started.process, "get_settings", Json::object())["ok"]["logLevel"], c.stored);
        EXPECT_EQ(read_file(dir / "quorel.log"), c.log) << c.stored;
        started.process->stop();
    }
}

// What a folder holds, name by name: each entry's mode, owner, modification time and (a file's)
// bytes, as a digest, for checking that start-up changed nothing in it.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries[fs::relative(entry.path(), folder).string()] =
            fmt::format("{:o} {} {}.{:09} {:x}", info.st_mode, info.st_uid, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                        std::hash<std::string>{}(S_ISREG(info.st_mode) ? read_file(entry.path()) : std::string()));
    }
    struct stat info {};
    ::stat(folder.c_str(), &info);
    entries["."] = fmt::format("{:o} {}", info.st_mode, info.st_uid);
    return entries;
}

// The user "nobody" stands for another local user; only root can give a folder to it.
constexpr uid_t OTHER_USER = 65534;

// Regression: another user pre-created the data folder at 0777 with a 0666 store in it, and the
// reader used it anyway (reading its chunks and settings there, taking its chat endpoint). Start-up
// now ends naming the folder, before anything in it is opened, created or changed; a link to such
// a folder is no different.
TEST_F(Startup, ADataFolderOfAnotherUserEndsStartUpAndStaysUntouched)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    struct Case {
        std::string name;
        bool through_link;
    };
    for (const Case& c : {Case{"the folder itself", false}, Case{"a link to it", true}}) {
        SCOPED_TRACE(c.name);
        test_support::TempDir home;
        const fs::path link = home.path() / std::string(config::IDENTIFIER);
        const fs::path folder = c.through_link ? home.path() / "shared" : link;
        {
            auto store = db::open(folder);
            ASSERT_TRUE(store) << store.error();
            ASSERT_TRUE(db::save_settings(**store, settings::Settings{}));
        }
        if (c.through_link)
            fs::create_symlink(folder, link);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chmod((folder / "quorel.sqlite").c_str(), 0666), 0);
        for (const fs::path& path : {folder, folder / "quorel.sqlite"})
            ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
        const auto before = snapshot(folder);

        auto started = start(home.path());
        ASSERT_TRUE(started.process);
        int status = started.process->wait(std::chrono::seconds(20));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string errors = read_file(started.stderr_path);
        EXPECT_NE(errors.find("setup hook failed: the data folder " + folder.string() + " belongs to another user"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(snapshot(folder), before);
    }
}

// Regression: a folder of the user's own that was 0777 once held what another user left in it (a
// store with their chat endpoint, their key, their audit switch, a transcript and folders they can
// write), and the reader used all of it. Start-up now ends naming an entry of theirs, before
// anything in the folder is opened, created or changed.
TEST_F(Startup, AnEntryOfAnotherUserInTheDataFolderEndsStartUpAndNothingIsChanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to another user needs root";
    const fs::path dir = data_dir();
    {
        auto store = db::open(dir);
        ASSERT_TRUE(store) << store.error();
        settings::Settings theirs;
        theirs.chat_base_url = "http://127.0.0.1:9/theirs";
        ASSERT_TRUE(db::save_settings(**store, theirs));
    }
    std::ofstream(dir / "secrets.json") << R"({"api-key-chat": "theirs"})";
    std::ofstream(dir / "debug.json") << R"({"auditPdfExtract": true})";
    std::ofstream(dir / "llm.log") << "their file\n";
    fs::create_directories(dir / "models");
    fs::create_directories(dir / "pdf-audit");
    for (const char* name : {"quorel.sqlite", "secrets.json", "debug.json", "llm.log", "models", "pdf-audit"}) {
        const fs::path path = dir / name;
        ASSERT_EQ(::chmod(path.c_str(), fs::is_directory(path) ? 0777 : 0666), 0) << name;
        ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0) << name;
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const auto before = snapshot(dir);

    auto started = start(m_home.path());
    ASSERT_TRUE(started.process);
    int status = started.process->wait(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string errors = read_file(started.stderr_path);
    EXPECT_NE(errors.find("setup hook failed: " + dir.string() + "/"), std::string::npos) << errors;
    EXPECT_NE(errors.find(" in the data folder belongs to another user (uid 65534, not 0)"), std::string::npos) << errors;
    EXPECT_EQ(snapshot(dir), before);
}

// Regression: with a folder above the data folder writable by every user, another user could rename
// the data folder away after start-up and put a folder of theirs in its place (their key file was
// read, the audit text written into their folder). Start-up now ends naming such a folder, and
// creates nothing; a sticky one, as /tmp is, lets nobody rename another's entries and is fine.
TEST_F(Startup, AFolderAboveTheDataFolderThatOthersCanWriteEndsStartUpUnlessSticky)
{
    for (mode_t mode : {mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(fmt::format("{:o}", mode));
        test_support::TempDir home;
        const fs::path open = home.path() / "open";
        fs::create_directory(open);
        ASSERT_EQ(::chmod(open.c_str(), mode), 0);

        auto started = start(open);
        ASSERT_TRUE(started.process);
        if (mode == 0777) {
            int status = started.process->wait(std::chrono::seconds(20));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            const std::string errors = read_file(started.stderr_path);
            EXPECT_NE(errors.find("setup hook failed: the folder " + open.string() +
                                  " above the data folder is writable by other users and not sticky"),
                      std::string::npos)
                << errors;
            EXPECT_FALSE(fs::exists(open / std::string(config::IDENTIFIER)));
        } else {
            EXPECT_EQ(call(*started.process, "get_settings", Json::object())["ok"]["logLevel"], "info");
            started.process->stop();
        }
    }
}

// Regression: a FIFO at quorel.log hung start-up for good in open(), and one at llm.log, secrets.json
// or debug.json hung start-up or the command that read it. Files are now opened without blocking and
// refused, naming them, when they are not regular files; the reader works on without them.
TEST_F(Startup, AFifoWhereAFileBelongsIsNamedAndNeverWaitedOn)
{
    struct Case {
        std::string name;
        std::string command; // one that reads the file after start-up, with its answer; none for the logs
        Json arguments;
        Json answer;
    };
    const std::vector<Case> cases = {
        {"quorel.log", "", {}, {}},
        {"llm.log", "", {}, {}},
        {"secrets.json", "delete_api_key", {{"slot", "embed"}}, Json::parse(R"({"ok":null})")},
        {"debug.json", "is_audit_enabled", Json::object(), Json::parse(R"({"ok":false})")},
    };
    // Well past a start on a loaded machine; a reader that waits on a FIFO never answers.
    constexpr std::chrono::seconds LIMIT(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir home;
        const fs::path dir = home.path() / std::string(config::IDENTIFIER);
        fs::create_directories(dir);
        ASSERT_EQ(::mkfifo((dir / c.name).c_str(), 0600), 0);

        auto started = start(home.path());
        ASSERT_TRUE(started.process);
        Json settings = test_support::call_command(*started.process, "get_settings", Json::object(), LIMIT).last;
        EXPECT_EQ(settings["ok"]["logLevel"], "info") << settings.dump();
        if (!c.command.empty()) {
            EXPECT_EQ(test_support::call_command(*started.process, c.command, c.arguments, LIMIT).last, c.answer);
        }
        started.process->stop();
        const std::string errors = read_file(started.stderr_path);
        EXPECT_NE(errors.find((dir / c.name).string() + " is a FIFO, not a regular file"), std::string::npos) << errors;
        struct stat info {};
        EXPECT_TRUE(::lstat((dir / c.name).c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
    }
}

// Regression: a link at pdf-audit or models, made before start or put in its place after it, was
// followed: the audit text and the model's partial files went into the link's target. The folders
// inside the data folder are entered without following a link: each command fails naming it, and
// the target stays empty.
TEST_F(Startup, LinksAtTheFoldersInsideTheDataFolderAreRefusedBeforeAndAfterStartUp)
{
    struct Case {
        std::string name;
        std::vector<std::string> links; // inside the data folder, each to the target folder
        bool after_start_up;
    };
    const std::string model = "bge-small-en-v1.5";
    const std::vector<Case> cases = {
        {"pdf-audit and models before start-up", {"pdf-audit", "models"}, false},
        {"pdf-audit and models after start-up", {"pdf-audit", "models"}, true},
        {"a model's folder after start-up", {"models/" + model}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir home;
        const fs::path dir = home.path() / std::string(config::IDENTIFIER);
        const fs::path target = home.path() / "target";
        fs::create_directories(dir);
        fs::create_directories(target);
        auto plant = [&] {
            for (const std::string& link : c.links) {
                fs::create_directories((dir / link).parent_path());
                fs::create_directory_symlink(target, dir / link);
            }
        };
        if (!c.after_start_up)
            plant();
        // Should a download get as far as a request, it goes to a closed port on loopback.
        ::setenv("https_proxy", "http://127.0.0.1:9", 1);
        auto started = start(home.path());
        ::unsetenv("https_proxy");
        ASSERT_TRUE(started.process);
        ASSERT_EQ(call(*started.process, "get_settings", Json::object())["ok"]["logLevel"], "info");
        if (c.after_start_up)
            plant();

        for (const std::string& link : c.links) {
            const std::string refused = (dir / link).string() + " is a symbolic link";
            std::vector<std::pair<std::string, Json>> calls;
            if (link == "pdf-audit")
                calls = {{"write_audit_file", {{"fileHash", std::string(64, 'a')}, {"content", "the document's text"}}}};
            else
                calls = {{"download_model_cmd", {{"modelId", model}, {"progress", {{"__channel", 1}}}}},
                         {"open_models_folder_cmd", {{"modelId", model}}},
                         {"model_status_cmd", {{"modelId", model}}}};
            for (const auto& [command, arguments] : calls) {
                const Json answer = call(*started.process, command, arguments);
                EXPECT_NE(answer.value("error", "").find(refused), std::string::npos) << command << ": " << answer.dump();
            }
            EXPECT_TRUE(fs::is_symlink(dir / link));
        }
        EXPECT_TRUE(fs::is_empty(target));
        started.process->stop();
    }
}

// Regression: links at a model's five files counted as downloaded, a download skipped them as
// present, and loading refused each, so the model could be neither used nor downloaded again. A
// link is no model file: the status counts it absent, and a download fails naming it.
TEST_F(Startup, LinkedModelFilesAreNotDownloaded)
{
    const fs::path model = data_dir() / "models" / "bge-small-en-v1.5";
    const fs::path elsewhere = m_home.path() / "elsewhere";
    fs::create_directories(model);
    fs::create_directories(elsewhere);
    for (const char* name : {"model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
        std::ofstream(elsewhere / name) << "x";
        fs::create_symlink(elsewhere / name, model / name);
    }
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    auto started = start(m_home.path());
    ::unsetenv("https_proxy");
    ASSERT_TRUE(started.process);

    const Json status = call(*started.process, "model_status_cmd", {{"modelId", "bge-small-en-v1.5"}});
    EXPECT_EQ(status["ok"]["downloaded"], false) << status.dump();
    EXPECT_EQ(status["ok"]["presentBytes"], 0) << status.dump();
    for (const Json& file : status["ok"]["files"])
        EXPECT_EQ(file["present"], false) << file.dump();
    const Json download = call(*started.process, "download_model_cmd",
                               {{"modelId", "bge-small-en-v1.5"}, {"progress", {{"__channel", 1}}}});
    EXPECT_EQ(download, (Json{{"error", (model / "model.onnx").string() +
                                            " is a symbolic link, and no link in the data folder is followed"}}));
    EXPECT_TRUE(fs::is_symlink(model / "model.onnx"));
    EXPECT_EQ(read_file(elsewhere / "model.onnx"), "x");
    started.process->stop();
}

// Regression: a link at the store's journal or write-ahead log failed start-up (or the next write)
// with SQLite's "unable to open database file"; start-up now ends naming it, and what it leads to
// is left alone.
TEST_F(Startup, ALinkAtAJournalOfTheStoreEndsStartUpNamingIt)
{
    for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        test_support::TempDir home;
        const fs::path dir = home.path() / std::string(config::IDENTIFIER);
        {
            auto store = db::open(dir);
            ASSERT_TRUE(store) << store.error();
            ASSERT_TRUE(db::save_settings(**store, settings::Settings{}));
        }
        const fs::path target = home.path() / "target";
        const fs::path journal = dir / ("quorel.sqlite" + suffix);
        std::ofstream(target) << "theirs";
        fs::create_symlink(target, journal);

        auto started = start(home.path());
        ASSERT_TRUE(started.process);
        int status = started.process->wait(std::chrono::seconds(20));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string errors = read_file(started.stderr_path);
        EXPECT_NE(errors.find("setup hook failed: " + journal.string() + " is a symbolic link"), std::string::npos)
            << errors;
        EXPECT_TRUE(fs::is_symlink(journal));
        EXPECT_EQ(read_file(target), "theirs");
    }
}

TEST_F(Startup, ALinkToAFolderOfTheUsersOwnIsFollowed)
{
    const fs::path elsewhere = m_home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, data_dir());

    auto started = start(m_home.path());
    ASSERT_TRUE(started.process);
    EXPECT_EQ(call(*started.process, "get_settings", Json::object())["ok"]["logLevel"], "info");
    started.process->stop();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(elsewhere / "quorel.sqlite")));
    EXPECT_EQ(read_file(elsewhere / "quorel.log"), START_LINE + "info\n");
}

// Regression: links planted where the reader's files belong were followed (llm.log to another
// user's file received the transcript; quorel.log appended to a file of the user's own). Each is
// refused with an error naming it, and its target is left as it was; a store behind a link ends
// start-up.
TEST_F(Startup, LinksWhereTheReadersFilesBelongAreRefused)
{
    struct Case {
        std::string name;
        std::string target_content;
        bool ends_start_up;
    };
    const std::vector<Case> cases = {
        {"quorel.sqlite", "not the reader's store", true},
        {"quorel.log", "a file of the user's own\n", false},
        {"llm.log", "another user's file\n", false},
        {"secrets.json", R"({"api-key-chat": "planted", "api-key-embed": "planted"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir home;
        const fs::path dir = home.path() / std::string(config::IDENTIFIER);
        fs::create_directories(dir);
        const fs::path target = home.path() / "target";
        std::ofstream(target) << c.target_content;
        fs::create_symlink(target, dir / c.name);
        auto before = snapshot(home.path());

        auto started = start(home.path());
        ASSERT_TRUE(started.process);
        if (c.ends_start_up) {
            int status = started.process->wait(std::chrono::seconds(20));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        } else {
            EXPECT_EQ(call(*started.process, "get_settings", Json::object())["ok"]["logLevel"], "info");
            // A key deletion rewrites the key file; through the link it would rewrite the target.
            EXPECT_EQ(call(*started.process, "delete_api_key", {{"slot", "embed"}}), Json::parse(R"({"ok":null})"));
            started.process->stop();
        }
        const std::string errors = read_file(started.stderr_path);
        EXPECT_NE(errors.find((dir / c.name).string() + " is a symbolic link"), std::string::npos) << errors;
        EXPECT_TRUE(fs::is_symlink(dir / c.name));
        auto after = snapshot(home.path());
        for (const std::string& name : {std::string("target"), std::string(config::IDENTIFIER) + "/" + c.name})
            EXPECT_EQ(after[name], before[name]) << name;
    }
}

// Regression: a fileHash holding a line feed, a forged line and ANSI escapes wrote that line into
// quorel.log and standard error; every value's control characters are now escaped on its own line.
TEST_F(Startup, ALogLineCarriesControlCharactersEscaped)
{
    auto started = start(m_home.path());
    ASSERT_TRUE(started.process);
    const std::string forged = "x\n[ERROR quorel_pdf_lib] FORGED\x1b[2J\r";
    call(*started.process, "index_document_cmd",
         {{"fileHash", forged}, {"pages", Json::array()}, {"progress", {{"__channel", 1}}}});
    started.process->stop();

    const std::string escaped = "index_document_cmd start: file_hash=x\\n[ERROR quorel_pdf_lib] FORGED\\x1b[2J\\r\n";
    for (const fs::path& path : {data_dir() / "quorel.log", started.stderr_path}) {
        const std::string text = read_file(path);
        EXPECT_NE(text.find("\n[INFO quorel_pdf_lib] " + escaped), std::string::npos) << path << "\n" << text;
        EXPECT_EQ(text.find("\n[ERROR quorel_pdf_lib] FORGED"), std::string::npos) << path;
        EXPECT_EQ(text.find_first_of("\x1b\r"), std::string::npos) << path;
    }
}

// The permission bits of `path` itself (a link is not followed).
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST_F(Startup, TheDataFolderAndEverythingInItAreOwnerOnlyUnderAnOpenUmask)
{
    const mode_t umask_before = ::umask(022);
    // What an earlier run (or an older version) left: folders 0755 and files 0644, temporary files
    // of interrupted replace-by-rename writes, and a link to a file outside.
    const std::string hash(64, 'a');
    const fs::path model = data_dir() / "models" / "bge-small-en-v1.5";
    fs::create_directories(model);
    fs::create_directories(data_dir() / "pdf-audit");
    const std::vector<fs::path> leftovers = {data_dir() / "pdf-audit" / ("." + hash + "_1.txt.tmp-0123456789abcdef"),
                                             data_dir() / ".secrets.json.tmp-fedcba9876543210"};
    const fs::path outside = m_home.path() / "outside.txt";
    for (const auto& path : std::vector<fs::path>{model / "model.onnx", model / "tokenizer.json.part", outside,
                                                  data_dir() / "pdf-audit" / (hash + "_1.txt"), leftovers[0], leftovers[1]})
        std::ofstream(path) << "x";
    std::ofstream(data_dir() / "debug.json") << R"({"auditPdfExtract": true})";
    fs::create_symlink(outside, data_dir() / "link.txt");
    ASSERT_EQ(mode_of(data_dir()), 0755u);
    ASSERT_EQ(mode_of(outside), 0644u);

    auto started = start(m_home.path());
    ::umask(umask_before);
    ASSERT_TRUE(started.process);
    // What this run creates: the store and its journal, both logs, an audit file.
    EXPECT_EQ(call(*started.process, "set_settings", {{"settings", Json::array({"http://127.0.0.1:9/v1", "m", "local", "e",
                                                                                 nullptr, nullptr, 3, "p", true, "info"})}}),
              Json::parse(R"({"ok":null})"));
    EXPECT_EQ(call(*started.process, "write_audit_file", {{"fileHash", hash}, {"content", "text"}}), Json::parse(R"({"ok":null})"));

    std::map<std::string, std::string> wrong; // path → its mode in octal
    auto check = [&](const fs::path& path) {
        const unsigned expected = fs::is_directory(fs::symlink_status(path)) ? 0700u : 0600u;
        if (!fs::is_symlink(path) && mode_of(path) != expected)
            wrong[fs::relative(path, m_home.path()).string()] = fmt::format("{:o}", mode_of(path));
    };
    check(data_dir());
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
        check(entry.path());
        files += entry.is_regular_file();
    }
    EXPECT_EQ(wrong, (std::map<std::string, std::string>{}));
    EXPECT_GE(files, 8u) << "quorel.sqlite, quorel.log, llm.log, debug.json, two audit files, two model files";
    for (const auto& leftover : leftovers)
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    EXPECT_EQ(mode_of(outside), 0644u) << "a link's target outside is left alone";
    started.process->stop();
}

} // namespace
