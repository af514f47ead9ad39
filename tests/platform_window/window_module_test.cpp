// The window module is the real executable's only way to GTK and WebKitGTK: a headless reader maps
// none of the window's libraries (not even when the page asks for the native file dialog), with
// the module beside it or without; a reader that is to open a window and cannot load the module
// says which file and why, and ends with status 1.
#include "tests/support/app_process.h"
#include "tests/support/command_call.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The libraries of the window and what WebKitGTK brings along (JavaScriptCore, the speech engine).
constexpr std::string_view WINDOW_LIBRARIES[] = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
                                                 "libjavascriptcoregtk-4.1.so", "libflite.so"};
// The reader ends by itself at once when it cannot load the module; this only bounds a hang.
constexpr int EXIT_LIMIT_S = 60;

std::set<std::string> mapped_window_libraries(pid_t pid)
{
    std::set<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        for (std::string_view library : WINDOW_LIBRARIES)
            if (line.find(library) != std::string::npos)
                found.emplace(library);
    return found;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of the reader in a folder of its own with libonnxruntime beside it; the window module is
// there only as a case puts it.
class ReaderCopy {
public:
    ReaderCopy()
    {
        fs::path built(QUOREL_EXE);
        fs::copy_file(built, exe());
        fs::create_symlink(built.parent_path() / "libonnxruntime.so.1", m_dir.path() / "libonnxruntime.so.1");
    }

    fs::path exe() const { return m_dir.path() / "quorel-pdf"; }
    fs::path module() const { return m_dir.path() / "libquorel_window.so"; }

    // Runs the reader as it runs from a desktop (no QUOREL_SHELL; no display either, so that
    // nothing appears should the window open after all): its exit status and standard error.
    std::pair<int, std::string> run_to_end() const
    {
        test_support::TempDir data;
        fs::path err = data.path() / "stderr";
        std::string command = "env -u QUOREL_SHELL -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + data.path().string()
            + "' timeout " + std::to_string(EXIT_LIMIT_S) + " '" + exe().string() + "' >/dev/null 2>'" + err.string() + "'";
        int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err)};
    }

private:
    test_support::TempDir m_dir;
};

TEST(WindowModule, AHeadlessReaderMapsNoWindowLibraryAndNeedsNoModule)
{
    ReaderCopy without_module;
    for (const fs::path& exe : {fs::path(QUOREL_EXE), without_module.exe()}) {
        SCOPED_TRACE(exe);
        test_support::TempDir data;
        auto process = test_support::AppProcess::start(exe, data.path());
        ASSERT_TRUE(process);
        auto answer = test_support::call_command(*process, "dialog.open", {{"options", nullptr}});
        EXPECT_THAT(answer.last.dump(), HasSubstr("no native dialog"));
        EXPECT_THAT(mapped_window_libraries(process->pid()), IsEmpty());
        EXPECT_EQ(process->stop(), 0);
    }
}

TEST(WindowModule, AWindowWithoutALoadableModuleEndsTheReaderNamingTheFileAndTheReason)
{
    ReaderCopy reader;
    struct Case {
        const char* name;
        std::function<void()> place;
        const char* reason; // dlerror()'s words
    };
    const Case cases[] = {
        {"missing", [] {}, "cannot open shared object file: No such file or directory"},
        {"not a library", [&] { std::ofstream(reader.module()) << std::string(4096, 'x'); }, "invalid ELF header"},
        {"a library without the entry",
         [&] { fs::create_symlink(fs::path(QUOREL_EXE).parent_path() / "libonnxruntime.so.1", reader.module()); },
         "undefined symbol: quorel_window_entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(reader.module());
        c.place();
        auto [status, err] = reader.run_to_end();
        EXPECT_EQ(status, 1);
        EXPECT_THAT(err, AllOf(HasSubstr("cannot load the window module " + reader.module().string()), HasSubstr(c.reason)));
    }
}

} // namespace
