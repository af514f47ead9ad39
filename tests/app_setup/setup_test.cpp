// Start-up of the real executable, headless in a fresh data folder: what the setup hook leaves in
// the data directory and the application log, when it stops start-up, and the first commands over
// the command protocol.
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

// What a folder holds, name by name: each entry's mode, modification time and (a file's) bytes, as
// a digest, for checking that start-up changed nothing in it.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries[fs::relative(entry.path(), folder).string()] =
            fmt::format("{:o} {}.{:09} {:x}", info.st_mode, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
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
