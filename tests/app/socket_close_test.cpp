// How the command socket ends, against the real executable over raw TCP on loopback: an answer
// being written when the socket closes is written whole before the close frame; close codes and
// text that is not UTF-8 are answered as RFC 6455 asks; a socket that leaves its answers unread is
// closed and gives its memory back, while another socket goes on answering.
#include "tests/support/app_process.h"
#include "tests/support/socket_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::SocketClient;

constexpr std::size_t KIB = 1 << 10;
constexpr std::size_t MIB = 1 << 20;
constexpr std::size_t UNREAD_CALLS = 100'000;
// How far the reader's own memory may stay above what it was, once the socket is gone.
constexpr long MEMORY_SLACK_KIB = 64 * 1024;

class SocketClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_process = test_support::AppProcess::start(QUOREL_EXE, m_data_home.path());
        ASSERT_NE(m_process, nullptr) << "no launch URL line on standard output";
    }

    test_support::TempDir m_data_home;
    std::unique_ptr<test_support::AppProcess> m_process;
};

// A close frame's payload: the code, then the reason.
std::string close_payload(int code, std::string_view reason = "")
{
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    return payload;
}

// Whether a process holds the server's end of the loopback connection from `client_port` to
// `server_port`: the kernel's table of TCP sockets gives each the inode of its descriptor, none
// once its process has closed it.
bool server_holds_connection(int server_port, int client_port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
        if (port(local) == server_port && port(remote) == client_port)
            return inode != "0";
    }
    return false;
}

TEST_F(SocketClose, AnAnswerBeingWrittenIsWrittenWholeBeforeTheCloseFrame)
{
    // A call of an unknown command whose name is 8 MiB: its answer names it.
    const std::string name(8 * MIB, 'a');
    const std::string expected = R"({"id":1,"error":"command )" + name + R"( not found"})";
    struct Trial {
        std::size_t read_first; // what the client reads of the answer, slowly, before it ends the socket
        bool binary;            // ends it with a binary frame (the host closes with 1003), or with a close
    };
    // From none of it to most of it, each trial a little further.
    std::vector<Trial> trials;
    for (std::size_t mib = 0; mib < 8; ++mib)
        trials.push_back({mib * MIB + mib * 100 * KIB, mib % 2 == 1});
    for (const auto& trial : trials) {
        SCOPED_TRACE(testing::Message() << "read " << trial.read_first << " bytes first, then " << (trial.binary ? "a binary frame" : "a close"));
        SocketClient client(m_process->port(), m_process->token(), 64 * KIB);
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.send_frame(0x81, R"({"id":1,"cmd":")" + name + R"(","args":{}})"));
        auto head = client.receive_frame_head();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->first, 0x81);
        ASSERT_EQ(head->second, expected.size());

        std::string answer, piece;
        auto read_up_to = [&](std::size_t size, std::chrono::milliseconds pace) {
            while (answer.size() < size && client.receive(piece, std::min(64 * KIB, size - answer.size()))) {
                answer += piece;
                std::this_thread::sleep_for(pace);
            }
        };
        read_up_to(trial.read_first, 1ms);
        // The host fills the socket's buffers while the client waits.
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(client.send_frame(trial.binary ? 0x82 : 0x88, trial.binary ? "x" : close_payload(1000)));
        read_up_to(expected.size(), 0ms);
        if (answer.size() != expected.size()) {
            ADD_FAILURE() << "the answer stopped after " << answer.size() << " of its " << expected.size() << " bytes";
            continue;
        }
        EXPECT_TRUE(answer == expected) << "the answer's bytes differ from byte " << std::mismatch(answer.begin(), answer.end(), expected.begin()).first - answer.begin();
        auto close = client.receive_frame();
        if (!close) {
            ADD_FAILURE() << "no close frame after the answer";
            continue;
        }
        EXPECT_EQ(close->first, 8);
        EXPECT_EQ(SocketClient::close_code(close->second), trial.binary ? 1003 : 1000);
        // The host's close is answered, so that the host ends the socket at once.
        if (trial.binary)
            client.send_frame(0x88, close_payload(1003));
        EXPECT_TRUE(client.ends_within_timeout());
    }
}

TEST_F(SocketClose, ClosesAndTextThatIsNotUtf8AreAnsweredWithTheCodesOfRfc6455)
{
    using Frames = std::vector<std::pair<std::uint8_t, std::string>>;
    const std::string call_start = R"({"id":1,"cmd":"get_settings","args":{"x":")";
    struct Case {
        const char* what;
        Frames frames;
        int answer; // the code of the host's close frame; 0 for the call's answer
    };
    const std::vector<Case> cases = {
        {"no code", {{0x88, ""}}, 1000},
        {"1000", {{0x88, close_payload(1000)}}, 1000},
        {"1001 with a reason", {{0x88, close_payload(1001, "gone \xc3\xa9")}}, 1001},
        {"1003", {{0x88, close_payload(1003)}}, 1003},
        {"1011", {{0x88, close_payload(1011)}}, 1011},
        {"3000", {{0x88, close_payload(3000)}}, 3000},
        {"4999", {{0x88, close_payload(4999)}}, 4999},
        {"one byte", {{0x88, "\x03"}}, 1002},
        {"0", {{0x88, close_payload(0)}}, 1002},
        {"999", {{0x88, close_payload(999)}}, 1002},
        {"1004", {{0x88, close_payload(1004)}}, 1002},
        {"1005", {{0x88, close_payload(1005)}}, 1002},
        {"1006", {{0x88, close_payload(1006)}}, 1002},
        {"1015", {{0x88, close_payload(1015)}}, 1002},
        {"1016", {{0x88, close_payload(1016)}}, 1002},
        {"2999", {{0x88, close_payload(2999)}}, 1002},
        {"5000", {{0x88, close_payload(5000)}}, 1002},
        {"65535", {{0x88, close_payload(65535)}}, 1002},
        {"a reason that is not UTF-8", {{0x88, close_payload(1000, "\xc3\x28")}}, 1007},
        {"a text message that is not UTF-8", {{0x81, call_start + "\xc3\x28\"}}"}}, 1007},
        {"not UTF-8 across fragments", {{0x01, call_start + "\xc3"}, {0x80, "\x28\"}}"}}, 1007},
        {"UTF-8 across fragments", {{0x01, call_start + "\xc3"}, {0x80, "\xa9\"}}"}}, 0},
    };
    for (const auto& c : cases) {
        SocketClient client(m_process->port(), m_process->token());
        ASSERT_TRUE(client.open()) << c.what;
        for (const auto& [first, payload] : c.frames)
            ASSERT_TRUE(client.send_frame(first, payload)) << c.what;
        auto reply = client.receive_frame();
        ASSERT_TRUE(reply) << c.what << ": no answer";
        if (c.answer == 0) {
            EXPECT_EQ(reply->first, 1) << c.what;
            EXPECT_TRUE(reply->second.starts_with(R"({"id":1,"ok":)")) << c.what << ": " << reply->second.substr(0, 80);
        } else {
            EXPECT_EQ(reply->first, 8) << c.what;
            EXPECT_EQ(SocketClient::close_code(reply->second), c.answer) << c.what;
        }
    }
}

TEST_F(SocketClose, ASocketThatLeavesItsAnswersUnreadIsClosedWhileAnotherGoesOnAnswering)
{
    SocketClient quiet(m_process->port(), m_process->token());
    ASSERT_TRUE(quiet.open());
    ASSERT_TRUE(quiet.answers_get_settings(1));
    const long before = test_support::status_kib(m_process->pid(), "RssAnon");

    // Another socket's calls, one after another, each timed, until the flood has been dealt with.
    std::atomic<bool> flooded = false;
    bool answered = true;
    auto slowest = std::chrono::steady_clock::duration::zero();
    std::thread timing([&] {
        for (int id = 2; answered && !flooded; ++id) {
            auto start = std::chrono::steady_clock::now();
            answered = quiet.answers_get_settings(id);
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(10ms);
        }
    });

    // Pipelined calls whose answers the client never reads; the host's closing makes a send fail.
    SocketClient flooding(m_process->port(), m_process->token(), 4096);
    ASSERT_TRUE(flooding.open());
    std::size_t sent = 0;
    while (sent < UNREAD_CALLS && flooding.send_frame(0x81, R"({"id":)" + std::to_string(sent) + R"(,"cmd":"list_embedding_models","args":{}})"))
        ++sent;
    // Waited for without reading a byte, which would let the answers go.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_holds_connection(m_process->port(), flooding.local_port()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const bool released = !server_holds_connection(m_process->port(), flooding.local_port());
    flooded = true;
    timing.join();
    EXPECT_TRUE(released) << "the reader still holds the socket after " << sent << " calls";
    EXPECT_TRUE(flooding.ends_within_timeout());
    EXPECT_TRUE(answered) << "the other socket's call got no answer";
    EXPECT_LT(slowest, 1s) << "the other socket's slowest call took " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";

    // AddressSanitizer's shadow memory and quarantine make resident memory tell nothing of a socket.
    if (!QUOREL_SANITIZED) {
        long after = test_support::status_kib(m_process->pid(), "RssAnon");
        for (int i = 0; i < 50 && after - before > MEMORY_SLACK_KIB; ++i) {
            std::this_thread::sleep_for(100ms);
            after = test_support::status_kib(m_process->pid(), "RssAnon");
        }
        EXPECT_LE(after - before, MEMORY_SLACK_KIB) << "RssAnon before " << before << " KiB, after " << after << " KiB";
    }
    EXPECT_TRUE(quiet.answers_get_settings(0));
}

} // namespace
