/*
 * Tests log-level parsing, the FileLogger's filtering and one-line escaping, and the process-wide
 * installed logger. Installing the logger can happen once per process, so every init_logging
 * scenario runs in a death-test child whose standard error is redirected to a file. The parent
 * then compares that file and the log file in the temporary folder with the expected lines. Tests
 * that do not install a logger share the global max level, so each sets that level before
 * checking.
 */
#include "src/logging/logging.h"

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using log::Level;

// Reads the whole file as bytes. A missing file yields an empty string, because a failed stream
// produces no characters.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The logger can be installed once per process, so every scenario that installs it runs in a
// forked child (this binary itself never installs one). The child's standard error goes to a file
// the test reads afterwards.
template <class Scenario>
void run_in_child(const fs::path& stderr_file, Scenario scenario)
{
    auto child = [&] {
        // O_TRUNC gives each child a file holding only its own output, even when one path is
        // reused across runs.
        int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        scenario();
        // std::_Exit skips exit handlers and static destructors, so the child ends with code 0
        // right after the scenario. A scenario signals failure with its own _Exit(1), which
        // EXPECT_EXIT then rejects.
        std::_Exit(0);
    };
    // The empty pattern matches any stderr, so only the exit code is judged here; the output is
    // checked through the redirected file.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(ApplyLogLevel, MapsLowerCasedNamesAndEverythingElseToInfo)
{
    struct Case {
        std::string_view text;
        Level level;
    };
    // Only the five level names match, in any letter case. Surrounding whitespace, a trailing
    // newline, "Warning", "off", the empty string and other spellings all fall back to Info.
    const Case cases[] = {
        {"WARN", Level::Warn},   {"warn", Level::Warn},   {"Error", Level::Error}, {"DeBuG", Level::Debug},
        {"TRACE", Level::Trace}, {"info", Level::Info},   {"Warning", Level::Info}, {" warn", Level::Info},
        {"warn\n", Level::Info}, {"off", Level::Info},    {"", Level::Info},        {"verbose", Level::Info},
        {"\xEF\xBC\xB7\xEF\xBC\xA1\xEF\xBC\xB2\xEF\xBC\xAE", Level::Info}, // fullwidth WARN
    };
    for (const auto& c : cases) {
        // Resetting to Off before each case shows that apply_log_level always writes a level: an
        // unrecognised text sets Info rather than leaving the previous value.
        log::set_max_level(Level::Off);
        logging::apply_log_level(c.text);
        EXPECT_EQ(log::max_level(), c.level) << '"' << c.text << '"';
    }
}

TEST(FileLogger, WritesPassingRecordsToStderrAndFileAndDropsTheRest)
{
    test_support::TempDir dir;
    auto path = dir.path() / "quorel.log";
    // value() assumes the append file opened; the record lines below go both to this file and to
    // stderr.
    logging::FileLogger logger(platform::files::AppendFile::open(path).value());
    log::set_max_level(Level::Info);

    // enabled compares the record's level with the global max level set just above: Warn and Info
    // pass at Info, Debug does not.
    EXPECT_TRUE(logger.enabled(Level::Warn, "quorel_pdf_lib"));
    EXPECT_TRUE(logger.enabled(Level::Info, "quorel_pdf_lib"));
    EXPECT_FALSE(logger.enabled(Level::Debug, "quorel_pdf_lib"));

    testing::internal::CaptureStderr();
    logger.log({Level::Info, "quorel_pdf_lib", "ready"});
    logger.log({Level::Debug, "quorel_pdf_lib::rag", "hidden"});
    // Every record is one line: control characters in it are escaped (C1 ones too, a UTF-8 é stays).
    logger.log({Level::Error, "quorel_pdf_lib::rag", "two\nlines\r\t\x1b[2J\x7f \xc2\x9b\xc3\xa9"});
    logger.flush();
    std::string err = testing::internal::GetCapturedStderr();

    const std::string expected =
        "[INFO quorel_pdf_lib] ready\n[ERROR quorel_pdf_lib::rag] two\\nlines\\r\\t\\x1b[2J\\x7f \\u009b\xc3\xa9\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(slurp(path), expected);
}

TEST(InstalledLogger, LogsNothingBeforeInitThenAppendsAtTheStoredLevel)
{
    test_support::TempDir dir;
    auto err = dir.path() / "stderr";
    run_in_child(err, [&] {
        // Logged before init_logging, so it must appear nowhere.
        log::info("quorel_pdf_lib", "before");
        if (!logging::init_logging("WARN", dir.path()).ok())
            std::_Exit(1);
        // Dropped because the level parsed from "WARN" is Warn.
        log::info("quorel_pdf_lib", "not at warn");
        log::warn("quorel_pdf_lib::rag", "after {}", 1);
        // A level change after init takes effect for the very next record, without reinstalling
        // the logger.
        logging::apply_log_level("debug");
        log::debug("quorel_pdf_lib::llm::chat::openai_compat", "at once");
    });
    const std::string expected = "[WARN quorel_pdf_lib::rag] after 1\n"
                                 "[DEBUG quorel_pdf_lib::llm::chat::openai_compat] at once\n";
    EXPECT_EQ(slurp(err), expected);
    EXPECT_EQ(slurp(dir.path() / "quorel.log"), expected);
}

TEST(InstalledLogger, SecondInitFailsAndKeepsTheLevel)
{
    test_support::TempDir dir;
    auto err = dir.path() / "stderr";
    run_in_child(err, [&] {
        (void)logging::init_logging("error", std::nullopt);
        auto second = logging::init_logging("trace", dir.path());
        // The second init must fail with exactly this text and leave the first level in place.
        if (second.ok() || second.error() != "failed to set logger" || log::max_level() != Level::Error)
            std::_Exit(1);
        log::error("quorel_pdf_lib", "still to stderr only");
    });
    EXPECT_EQ(slurp(err), "[ERROR quorel_pdf_lib] still to stderr only\n");
    EXPECT_EQ(slurp(dir.path() / "quorel.log"), ""); // opened by the second init, never written
}

TEST(InstalledLogger, UnopenableLogFileLeavesStderrOnly)
{
    test_support::TempDir dir;
    // A directory in place of the log file makes opening it fail. init still succeeds and logs to
    // stderr alone, and the directory is left as it was.
    fs::create_directory(dir.path() / "quorel.log");
    auto err = dir.path() / "stderr";
    run_in_child(err, [&] {
        if (!logging::init_logging("info", dir.path()).ok())
            std::_Exit(1);
        log::info("quorel_pdf_lib", "Quorel PDF starting — log level: {}", "info");
    });
    EXPECT_EQ(slurp(err), "[INFO quorel_pdf_lib] Quorel PDF starting — log level: info\n");
    EXPECT_TRUE(fs::is_directory(dir.path() / "quorel.log"));
}

TEST(InstalledLogger, TwoRunsAppendToTheSameFile)
{
    test_support::TempDir dir;
    auto err = dir.path() / "stderr";
    // Two children run one after the other. The stderr file is truncated for each, but the log
    // file keeps both lines, so each init appends.
    for (std::string_view run : {"first", "second"}) {
        run_in_child(err, [&] {
            (void)logging::init_logging("info", dir.path());
            log::info("quorel_pdf_lib", "{} run", run);
        });
    }
    EXPECT_EQ(slurp(dir.path() / "quorel.log"), "[INFO quorel_pdf_lib] first run\n[INFO quorel_pdf_lib] second run\n");
}

} // namespace
