// The real executable against a Secret Service that is slow to answer: a gnome-keyring of its own
// on a private D-Bus session, paused with SIGSTOP for five seconds while key commands are in
// flight. Other commands answer meanwhile; the key commands answer in the order called, each
// seeing the ones before it. The key commands go as the page sends them, one after the other on
// one command socket, so the order they are called in is the order the reader reads them in
// (calls on connections of their own may be read in any order on a busy machine).
#include "tests/support/app_process.h"
#include "tests/support/command_call.h"
#include "tests/support/socket_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// How long the keyring stays paused: far longer than a command may take while it waits.
constexpr auto KEYRING_PAUSE = 5s;
// Generous for a call on an idle reader, and well within the pause.
constexpr auto LIVENESS_BOUND = 2s;
// How long the key commands' answers may take once the keyring is resumed.
constexpr auto ANSWER_BOUND = 60s;

// The final answers of `count` calls on `socket` by id ({"ok": ...} or {"error": ...}), or fewer
// when the socket ends or stays silent for ANSWER_BOUND first.
std::map<int, Json> answers(test_support::SocketClient& socket, std::size_t count)
{
    socket.set_receive_timeout(std::chrono::duration_cast<std::chrono::seconds>(ANSWER_BOUND));
    std::map<int, Json> found;
    while (found.size() < count) {
        auto frame = socket.receive_frame();
        if (!frame)
            break;
        Json message = Json::parse(frame->second);
        if (message.contains("ok") || message.contains("error")) {
            const int id = message["id"];
            message.erase("id");
            found[id] = message;
        }
    }
    return found;
}

// dbus-run-session → with-keyring → a shell that prints the bus address and the keyring's pid,
// ("none" if it has none, so that reading the line never waits), then holds the session open
// until its standard input closes.
class PrivateKeyring {
public:
    PrivateKeyring()
    {
        for (const char* folder : {"data", "run"})
            std::filesystem::create_directory(m_home.path() / folder);
        ::chmod((m_home.path() / "run").c_str(), 0700);
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        for (int fd : {input[0], input[1], output[0], output[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        environment.push_back("XDG_DATA_HOME=" + (m_home.path() / "data").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (m_home.path() / "run").string());
        std::vector<char*> envp;
        for (auto& item : environment)
            envp.push_back(item.data());
        envp.push_back(nullptr);
        const char* script = "echo \"$DBUS_SESSION_BUS_ADDRESS\"; "
                             "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets || echo none; "
                             "exec cat >/dev/null";
        std::vector<std::string> args = {"dbus-run-session", "--", QUOREL_WITH_KEYRING, "sh", "-c", script};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_session, "dbus-run-session", &actions, nullptr, argv.data(), envp.data()) != 0)
            m_session = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        std::FILE* lines = ::fdopen(output[0], "r");
        char line[4096];
        if (lines && std::fgets(line, sizeof line, lines)) {
            m_address = line;
            m_address.pop_back();
            unsigned pid = 0;
            if (std::fgets(line, sizeof line, lines) && std::sscanf(line, " uint32 %u", &pid) == 1)
                m_keyring = static_cast<pid_t>(pid);
        }
        if (lines)
            std::fclose(lines);
    }

    ~PrivateKeyring()
    {
        if (m_keyring > 0) {
            ::kill(m_keyring, SIGCONT);
            ::kill(m_keyring, SIGTERM);
        }
        if (m_input >= 0)
            ::close(m_input);
        if (m_session > 0)
            ::waitpid(m_session, nullptr, 0);
    }

    bool ready() const { return !m_address.empty() && m_keyring > 0; }
    const std::string& address() const { return m_address; }
    void pause() const { ::kill(m_keyring, SIGSTOP); }
    void resume() const { ::kill(m_keyring, SIGCONT); }

private:
    test_support::TempDir m_home;
    pid_t m_session = -1;
    int m_input = -1;
    std::string m_address;
    pid_t m_keyring = -1;
};

TEST(SlowKeyring, KeyCommandsWaitingOnItHoldUpNoOtherCommandAndKeepTheirOrder)
{
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << "no private keyring session";
    // The reader alone is started on the private bus; later tests of this binary get the bus back.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> own_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1), 0);
    test_support::TempDir data_home;
    auto process = test_support::AppProcess::start(QUOREL_EXE, data_home.path());
    if (own_bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", own_bus->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(process, nullptr) << "no launch URL line on standard output";

    struct Step {
        std::string name;
        Json arguments;
        Json answer;
    };
    const std::vector<Step> steps = {
        {"set_api_key", {{"slot", "chat"}, {"key", "sk-slow"}}, {{"ok", nullptr}}},
        {"has_api_key", {{"slot", "chat"}}, {{"ok", true}}},
        {"delete_api_key", {{"slot", "chat"}}, {{"ok", nullptr}}},
        {"has_api_key", {{"slot", "chat"}}, {{"ok", false}}},
    };
    test_support::SocketClient socket(process->port(), process->token());
    ASSERT_TRUE(socket.open()) << "no command socket";
    keyring.pause();
    // Resumed on its own time, whatever the calls below wait for.
    auto resumed = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(KEYRING_PAUSE);
        keyring.resume();
    });
    for (std::size_t i = 0; i < steps.size(); ++i)
        ASSERT_TRUE(socket.send_frame(0x81, Json{{"id", i}, {"cmd", steps[i].name}, {"args", steps[i].arguments}}.dump()))
            << steps[i].name;

    for (const std::string name : {"is_indexed", "get_settings"}) {
        const Json arguments = name == "is_indexed" ? Json{{"fileHash", std::string(64, 'a')}, {"embedId", "x"}} : Json::object();
        const auto sent = std::chrono::steady_clock::now();
        const Json last = test_support::call_command(*process, name, arguments).last;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, LIVENESS_BOUND) << name << " waited on the keyring";
        EXPECT_TRUE(last.contains("ok")) << name << ": " << last;
    }
    EXPECT_FALSE(socket.anything_came()) << "the keyring answered while paused";

    // The answers show the order: each key command saw the ones called before it.
    resumed.wait();
    const std::map<int, Json> answered = answers(socket, steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto answer = answered.find(static_cast<int>(i));
        ASSERT_NE(answer, answered.end()) << steps[i].name << " got no answer";
        EXPECT_EQ(answer->second, steps[i].answer) << i << ": " << steps[i].name;
    }
}

} // namespace
