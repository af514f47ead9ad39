// The real executable against a Secret Service that is slow to answer: a gnome-keyring of its own
// on a private D-Bus session, paused with SIGSTOP for five seconds while key commands are in
// flight. Other commands answer meanwhile; the key commands answer in the order called, each
// seeing the ones before it. The key commands go as the page sends them, one after the other on
// one command socket, so the order they are called in is the order the reader reads them in
// (calls on connections of their own may be read in any order on a busy machine).
#include "tests/support/app_process.h"
#include "tests/support/command_call.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/websocket_frame.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <poll.h>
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

// The reader's command socket, upgraded with the token header as scripts do: calls go as text
// frames, answers come back as text frames, matched by their id.
class CommandSocket {
public:
    CommandSocket(int port, const std::string& token) : m_fd(test_support::connect_loopback(port))
    {
        if (m_fd < 0)
            return;
        send_all(test_support::socket_upgrade_request("127.0.0.1:" + std::to_string(port), "X-Quorel-Token: " + token + "\r\n"));
        std::string reply;
        char byte;
        while (!reply.ends_with("\r\n\r\n") && ::recv(m_fd, &byte, 1, 0) == 1)
            reply += byte;
        m_open = reply.starts_with("HTTP/1.1 101");
    }
    ~CommandSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open() const { return m_open; }

    bool call(int id, const std::string& name, const Json& arguments)
    {
        const std::string text = Json{{"id", id}, {"cmd", name}, {"args", arguments}}.dump();
        static constexpr test_support::MaskKey ZERO_MASK = {};
        return send_all(test_support::client_frame_head(0x81, text.size(), &ZERO_MASK)) && send_all(text);
    }

    // Whether anything has come from the reader, without waiting.
    bool anything_came() const
    {
        pollfd fd{m_fd, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }

    // The final answers of `count` calls by id ({"ok": ...} or {"error": ...}), or fewer when the
    // bound passes or the socket ends first.
    std::map<int, Json> answers(std::size_t count, std::chrono::steady_clock::duration bound)
    {
        std::map<int, Json> found;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (found.size() < count) {
            auto text = receive_text(deadline);
            if (!text)
                break;
            Json message = Json::parse(*text);
            if (message.contains("ok") || message.contains("error")) {
                const int id = message["id"];
                message.erase("id");
                found[id] = message;
            }
        }
        return found;
    }

private:
    bool send_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // `size` bytes, waiting until the deadline (a read that times out is tried again till then).
    bool receive(std::string& into, std::size_t size, std::chrono::steady_clock::time_point deadline)
    {
        into.resize(size);
        for (std::size_t at = 0; at < size;) {
            ssize_t n = ::recv(m_fd, into.data() + at, size - at, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline)
                continue;
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The payload of the next frame (the host's frames are unmasked and, for answers, whole).
    std::optional<std::string> receive_text(std::chrono::steady_clock::time_point deadline)
    {
        std::string head;
        if (!receive(head, 2, deadline))
            return std::nullopt;
        std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
        if (length >= 126) {
            std::string more;
            if (!receive(more, length == 126 ? 2 : 8, deadline))
                return std::nullopt;
            length = 0;
            for (char c : more)
                length = (length << 8) | static_cast<std::uint8_t>(c);
        }
        std::string payload;
        if (!receive(payload, length, deadline))
            return std::nullopt;
        return payload;
    }

    int m_fd = -1;
    bool m_open = false;
};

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
    CommandSocket socket(process->port(), process->token());
    ASSERT_TRUE(socket.open()) << "no command socket";
    keyring.pause();
    // Resumed on its own time, whatever the calls below wait for.
    auto resumed = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(KEYRING_PAUSE);
        keyring.resume();
    });
    for (std::size_t i = 0; i < steps.size(); ++i)
        ASSERT_TRUE(socket.call(static_cast<int>(i), steps[i].name, steps[i].arguments)) << steps[i].name;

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
    const std::map<int, Json> answers = socket.answers(steps.size(), ANSWER_BOUND);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto answer = answers.find(static_cast<int>(i));
        ASSERT_NE(answer, answers.end()) << steps[i].name << " got no answer";
        EXPECT_EQ(answer->second, steps[i].answer) << i << ": " << steps[i].name;
    }
}

} // namespace
