#include "src/portable/portable.h"

#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A copy of the probe in <root>/app, run with XDG_DATA_HOME=<root>/xdg and asked over pipes.
class Probe {
public:
    explicit Probe(const fs::path& root) : m_folder(root / "app")
    {
        fs::create_directories(m_folder);
        fs::copy_file(PORTABLE_PROBE, m_folder / "probe");
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string xdg = (root / "xdg").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
            std::string exe = (m_folder / "probe").string();
            ::execl(exe.c_str(), exe.c_str(), nullptr);
            std::_Exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_in = ::fdopen(to_child[1], "w");
        m_out = ::fdopen(from_child[0], "r");
    }
    ~Probe()
    {
        std::fclose(m_in);
        std::fclose(m_out);
        ::waitpid(m_pid, nullptr, 0);
    }

    const fs::path& folder() const { return m_folder; }

    std::string ask()
    {
        std::fputs("?\n", m_in);
        std::fflush(m_in);
        char line[4096] = {};
        if (!std::fgets(line, sizeof line, m_out))
            return "no answer";
        std::string answer(line);
        if (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        return answer;
    }

private:
    fs::path m_folder;
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

TEST(Portable, MarkerBesideTheExecutableSelectsTheDataFolder)
{
    struct Case {
        const char* name;
        void (*make)(const fs::path& folder);
        bool portable;
    };
    const Case cases[] = {
        {"no marker", [](const fs::path&) {}, false},
        {"empty file", [](const fs::path& f) { std::ofstream(f / "portable"); }, true},
        {"folder", [](const fs::path& f) { fs::create_directory(f / "portable"); }, true},
        {"name with an extension", [](const fs::path& f) { std::ofstream(f / "portable.txt"); }, false},
        {"link to nothing", [](const fs::path& f) { fs::create_symlink(f / "gone", f / "portable"); }, false},
        {"link to a folder", [](const fs::path& f) { fs::create_symlink(f, f / "portable"); }, true},
    };
    for (const auto& c : cases) {
        test_support::TempDir root;
        Probe probe(root.path());
        c.make(probe.folder());
        std::string expected = c.portable ? "1 " + (probe.folder() / "data").string()
                                          : "0 " + (root.path() / "xdg" / "org.quorel.probe").string();
        EXPECT_EQ(probe.ask(), expected) << c.name;
    }
}

TEST(Portable, EveryLookupSeesTheMarkerAsItIsNow)
{
    test_support::TempDir root;
    Probe probe(root.path());
    auto per_user = "0 " + (root.path() / "xdg" / "org.quorel.probe").string();
    auto portable = "1 " + (probe.folder() / "data").string();

    EXPECT_EQ(probe.ask(), per_user);
    fs::create_directory(probe.folder() / "portable");
    EXPECT_EQ(probe.ask(), portable);
    fs::remove(probe.folder() / "portable");
    EXPECT_EQ(probe.ask(), per_user);
    EXPECT_FALSE(fs::exists(probe.folder() / "data")); // the lookup creates nothing
}

TEST(Portable, UnresolvablePerUserFolderEndsTheProcess)
{
    auto lookup = [] {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        (void)portable::data_dir(platform::PathResolver("org.quorel.probe"));
        std::_Exit(0);
    };
    EXPECT_EXIT(lookup(), testing::ExitedWithCode(1),
                "^failed to get app data dir: neither XDG_DATA_HOME nor HOME names an absolute folder\n$");
}

} // namespace
