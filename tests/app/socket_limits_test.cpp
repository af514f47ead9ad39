// The command socket's limits against the real executable, spoken to frame by frame over real
// TCP on loopback: a fragmented message is counted whole and ends the socket with 1009 before it
// passes the limit, and the memory it took comes back; a socket that lets its pongs go unread is
// closed, while another socket goes on answering; a large call of many small records costs at
// most three times its size, and so does a call of any shape, on either transport, and gives its
// memory back; a body on a path that takes none is refused unread; a stalled body ends its
// connection.
#include "tests/support/app_process.h"
#include "tests/support/socket_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MIB = 1 << 20;
// The host's limit for one call, in bytes (as for a POST body).
constexpr std::size_t MESSAGE_LIMIT = 256 * MIB;
constexpr std::size_t CONTINUATION_FRAMES = 400;
// How far the reader's own memory may stay above what it was, once the socket is gone.
constexpr long MEMORY_SLACK_KIB = 64 * 1024;
constexpr std::size_t PINGS = 100'000;
constexpr std::size_t DOCUMENT_CALL_BYTES = 64 * MIB;

using test_support::SocketClient;

class SocketLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_process = test_support::AppProcess::start(QUOREL_EXE, m_data_home.path());
        ASSERT_NE(m_process, nullptr) << "no launch URL line on standard output";
    }

    std::string head(const std::string& request_line, std::size_t body_bytes) const
    {
        return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(m_process->port()) + "\r\nX-Quorel-Token: " + m_process->token() +
               "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\nConnection: close\r\n\r\n";
    }

    // POST /ipc/<command> with `body`, read to the connection's end: "ok", "error" or "no answer".
    std::string post_outcome(const std::string& command, std::string_view body) const
    {
        int fd = test_support::connect_loopback(m_process->port());
        if (fd < 0)
            return "no answer";
        const std::string request = head("POST /ipc/" + command + " HTTP/1.1", body.size());
        std::string reply;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            for (std::string_view rest = body; !rest.empty();) {
                ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                reply.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        if (!reply.starts_with("HTTP/1.1 200"))
            return "no answer";
        return reply.find(R"({"ok":)") != std::string::npos ? "ok" : reply.find(R"({"error":)") != std::string::npos ? "error" : "no answer";
    }

    long status(std::string_view field) const { return test_support::status_kib(m_process->pid(), field); }
    // The peak (VmHWM) starts again from the memory resident now.
    void reset_peak() const { std::ofstream(std::string("/proc/") + std::to_string(m_process->pid()) + "/clear_refs") << "5"; }
    long descriptors() const
    {
        const auto folder = std::filesystem::path("/proc") / std::to_string(m_process->pid()) / "fd";
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    }

    test_support::TempDir m_data_home;
    std::unique_ptr<test_support::AppProcess> m_process;
};

TEST_F(SocketLimits, AFragmentedMessageIsCountedWholeAndEndsTheSocketWith1009BeforeItPassesTheLimit)
{
    SocketClient client(m_process->port(), m_process->token());
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.answers_get_settings(1));
    const long before = test_support::status_kib(m_process->pid(), "RssAnon");

    // A text frame without FIN, then continuation frames of 1 MiB, written while another thread
    // waits for the host's close frame and notes how much had been written when it came. Writing
    // the limit's worth may take longer than a read's usual wait on a loaded machine.
    client.set_receive_timeout(60s);
    std::atomic<std::size_t> sent = 0;
    std::optional<std::pair<int, std::string>> close;
    std::size_t sent_at_close = 0;
    std::thread closing([&] {
        close = client.receive_frame();
        sent_at_close = sent;
    });
    const std::string mebibyte(MIB, ' ');
    bool writing = client.send_frame(0x01, "{\"id\":2,\"cmd\":\"get_settings\",\"args\":{},\"pad\":\"");
    for (std::size_t i = 0; writing && i < CONTINUATION_FRAMES; ++i) {
        writing = client.send_frame(0x00, mebibyte);
        sent += writing ? MIB : 0;
    }
    closing.join();
    ASSERT_TRUE(close) << "the host sent no close frame (" << sent / MIB << " MiB sent)";
    EXPECT_EQ(close->first, 8);
    ASSERT_GE(close->second.size(), 2u);
    EXPECT_EQ((static_cast<std::uint8_t>(close->second[0]) << 8) | static_cast<std::uint8_t>(close->second[1]), 1009);
    // Written but not read: what the kernel's buffers held besides, and what the writer sent on
    // while the close was noted (under load, 273 and 280 MiB were seen against 256 + 16).
    EXPECT_LE(sent_at_close, MESSAGE_LIMIT + 48 * MIB) << "the host read past its limit";

    // What the message took comes back once the socket is gone.
    long after = test_support::status_kib(m_process->pid(), "RssAnon");
    for (int i = 0; i < 50 && after - before > MEMORY_SLACK_KIB; ++i) {
        std::this_thread::sleep_for(100ms);
        after = test_support::status_kib(m_process->pid(), "RssAnon");
    }
    EXPECT_LE(after - before, MEMORY_SLACK_KIB) << "RssAnon before " << before << " KiB, after " << after << " KiB";

    SocketClient other(m_process->port(), m_process->token());
    ASSERT_TRUE(other.open());
    EXPECT_TRUE(other.answers_get_settings(3));
}

TEST_F(SocketLimits, ASocketThatLeavesItsPongsUnreadIsClosedAndAnotherSocketGoesOnAnswering)
{
    SocketClient quiet(m_process->port(), m_process->token());
    ASSERT_TRUE(quiet.open());
    SocketClient flooding(m_process->port(), m_process->token(), 4096);
    ASSERT_TRUE(flooding.open());

    // Pings of the largest control payload, none of whose pongs the client reads.
    const std::string payload(125, 'p');
    std::size_t sent = 0;
    while (sent < PINGS && flooding.send_frame(0x89, payload))
        ++sent;
    EXPECT_TRUE(quiet.answers_get_settings(1)) << "after " << sent << " pings";
    EXPECT_TRUE(flooding.ends_within_timeout()) << "the flooding socket is still open after " << sent << " pings";
    EXPECT_TRUE(quiet.answers_get_settings(2));
}

TEST_F(SocketLimits, ACallOfADocumentsPagesCostsAtMostThreeTimesItsSizeAtItsPeak)
{
    // AddressSanitizer's shadow memory and quarantine make resident memory tell nothing of a call.
    if (QUOREL_SANITIZED)
        GTEST_SKIP() << "resident memory is not the reader's own under AddressSanitizer";
    SocketClient client(m_process->port(), m_process->token());
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.answers_get_settings(1));

    // A document as the indexing flow sends it: pages of 50 lines, one quad each.
    const std::string line = R"({"text":"The quick brown fox jumps over the lazy dog, again and again, on every line.\n",)"
                             R"("quads":[{"x0":72.5,"y0":700.25,"x1":540.75,"y1":712.5}]})";
    std::string page = R"({"page":1,"spans":[)" + line;
    for (int i = 1; i < 50; ++i)
        page += "," + line;
    page += R"(],"hasText":true})";
    std::string message = R"({"id":2,"cmd":"index_document_cmd","args":{"fileHash":")" + std::string(64, '0') +
                          R"(","progress":{"__channel":1},"pages":[)" + page;
    while (message.size() < DOCUMENT_CALL_BYTES)
        message += "," + page;
    message += "]}}";

    const long before = test_support::status_kib(m_process->pid(), "VmRSS");
    reset_peak();
    ASSERT_TRUE(client.send_frame(0x81, message));
    std::optional<std::pair<int, std::string>> reply;
    do
        reply = client.receive_frame();
    while (reply && reply->second.find(R"("ok":)") == std::string::npos && reply->second.find(R"("error":)") == std::string::npos);
    ASSERT_TRUE(reply) << "no answer";
    const long peak = test_support::status_kib(m_process->pid(), "VmHWM");
    const long size_kib = static_cast<long>(message.size() / 1024);
    EXPECT_LE(peak - before, 3 * size_kib) << "peak " << peak - before << " KiB above " << before << " KiB, for a call of " << size_kib << " KiB";
}

// A call whose shape no command reads, and the answer it gets on either transport.
struct Shape {
    std::string what;
    // The socket's message; a POST sends `post_body` (the message itself when there is none) to
    // /ipc/<post_command>.
    std::function<std::string()> message;
    std::string post_command;
    std::function<std::string()> post_body;
    std::string socket_outcome;
    std::string post_outcome;
};

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string repeated(std::string_view item, std::size_t count)
{
    std::string text;
    text.reserve(item.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += item;
    return text;
}

TEST_F(SocketLimits, ACallOfAnyShapeCostsAtMostThreeTimesItsSizeAndGivesItBack)
{
    if (QUOREL_SANITIZED)
        GTEST_SKIP() << "resident memory is not the reader's own under AddressSanitizer";
    constexpr std::size_t NESTED_ID_LEVELS = 4 << 20;
    constexpr std::size_t NESTED_SETTINGS_LEVELS = 8 << 20;
    constexpr std::size_t ZEROS = 16 << 20;
    constexpr std::size_t MEMBERS = 8 << 20;
    // The last element or member goes without its comma.
    auto zeros = [] {
        std::string text = repeated("0,", ZEROS);
        text.pop_back();
        return "[" + text + "]";
    };
    auto members = [] {
        std::string text = repeated(R"("a":0,)", MEMBERS);
        text.pop_back();
        return text;
    };
    const std::vector<Shape> shapes = {
        {"an id nested 4 million levels", [] { return R"({"id":)" + nested(NESTED_ID_LEVELS) + R"(,"cmd":"get_settings"})"; },
         "get_settings", nullptr, "closed", "ok"},
        {"settings nested 8 million levels",
         [] { return R"({"id":2,"cmd":"set_settings","args":{"settings":)" + nested(NESTED_SETTINGS_LEVELS) + "}}"; }, "set_settings",
         [] { return R"({"settings":)" + nested(NESTED_SETTINGS_LEVELS) + "}"; }, "closed", "error"},
        {"an id of 16.8 million zeros", [&] { return R"({"id":)" + zeros() + R"(,"cmd":"get_settings"})"; }, "get_settings", nullptr,
         "closed", "ok"},
        {"8.4 million members no command reads", [&] { return R"({"id":2,"cmd":"get_settings","args":{)" + members() + "}}"; },
         "get_settings", [&] { return "{" + members() + "}"; }, "ok", "ok"},
    };
    for (const auto& shape : shapes) {
        for (const std::string transport : {"socket", "POST"}) {
            const std::string what = shape.what + " as " + transport;
            std::optional<SocketClient> client;
            if (transport == "socket") {
                client.emplace(m_process->port(), m_process->token());
                ASSERT_TRUE(client->open()) << what;
                ASSERT_TRUE(client->answers_get_settings(1)) << what;
            }
            const std::string text = transport == "socket" || !shape.post_body ? shape.message() : shape.post_body();
            const long anon_before = status("RssAnon");
            const long before = status("VmRSS");
            reset_peak();
            const std::string outcome = transport == "socket" ? client->call_outcome(text) : post_outcome(shape.post_command, text);
            const long peak = status("VmHWM");
            client.reset();
            EXPECT_EQ(outcome, transport == "socket" ? shape.socket_outcome : shape.post_outcome) << what;
            const long size_kib = static_cast<long>(text.size() / 1024);
            EXPECT_LE(peak - before, 3 * size_kib) << what << ": peak " << peak - before << " KiB above " << before << " KiB, for a call of " << size_kib << " KiB";

            long anon_after = status("RssAnon");
            for (int i = 0; i < 20 && anon_after - anon_before > MEMORY_SLACK_KIB; ++i) {
                std::this_thread::sleep_for(100ms);
                anon_after = status("RssAnon");
            }
            EXPECT_LE(anon_after - anon_before, MEMORY_SLACK_KIB) << what << ": RssAnon before " << anon_before << " KiB, 2 s after " << anon_after << " KiB";
        }
    }
}

TEST_F(SocketLimits, ABodyOnAPathThatTakesNoneIsRefusedUnreadAndItsConnectionClosed)
{
    constexpr std::size_t BODY_BYTES = 200 * MIB;
    int fd = test_support::connect_loopback(m_process->port());
    ASSERT_GE(fd, 0);
    // Bounds the writing should the host neither read nor close.
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const long before = status("VmRSS");
    reset_peak();
    // Written without reading: the host answers from the head alone and closes.
    const std::string request = head("POST /ipc HTTP/1.1", BODY_BYTES);
    std::size_t sent = 0;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const std::string mebibyte(MIB, ' ');
        for (ssize_t n; sent < BODY_BYTES && (n = send(fd, mebibyte.data(), mebibyte.size(), MSG_NOSIGNAL)) > 0;)
            sent += static_cast<std::size_t>(n);
    }
    close(fd);
    const long peak = status("VmHWM");
    EXPECT_LT(sent, BODY_BYTES) << "the host read the whole body";
    // AddressSanitizer's shadow memory and quarantine make resident memory tell nothing of a call.
    if (!QUOREL_SANITIZED) {
        EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak - before << " KiB above " << before << " KiB";
    }

    SocketClient other(m_process->port(), m_process->token());
    ASSERT_TRUE(other.open());
    EXPECT_TRUE(other.answers_get_settings(1));
}

TEST_F(SocketLimits, CallBodiesThatStallEndTheirConnections)
{
    constexpr std::size_t STALLED = 50;
    const long base = descriptors();
    // Beside them, a body that comes slowly but goes on coming, for longer than the deadline in all.
    constexpr std::size_t PIECES = 10;
    const std::string slow_body = R"({"a":")" + std::string(100 * PIECES - 8, 'x') + R"("})";
    std::string slow_reply;
    std::thread slow([&] {
        int fd = test_support::connect_loopback(m_process->port());
        const std::string request = head("POST /ipc/get_settings HTTP/1.1", slow_body.size());
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        for (std::size_t at = 0; at < slow_body.size(); at += 100) {
            std::this_thread::sleep_for(1500ms);
            send(fd, slow_body.data() + at, 100, MSG_NOSIGNAL);
        }
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            slow_reply.append(buffer, static_cast<std::size_t>(n));
        close(fd);
    });
    // Heads that announce a body which never comes.
    std::vector<pollfd> stalled;
    const std::string request = head("POST /ipc/get_settings HTTP/1.1", 1000);
    for (std::size_t i = 0; i < STALLED; ++i) {
        int fd = test_support::connect_loopback(m_process->port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        stalled.push_back({fd, POLLIN, 0});
    }
    // Each connection ends (its read gives nothing more) within 30 s.
    std::size_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (ended < STALLED && std::chrono::steady_clock::now() < until) {
        if (poll(stalled.data(), stalled.size(), 1000) <= 0)
            continue;
        for (auto& connection : stalled) {
            if (connection.fd < 0 || !connection.revents)
                continue;
            char buffer[4096];
            ssize_t n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(connection.fd);
                connection.fd = -1;
                ++ended;
            }
        }
    }
    for (const auto& connection : stalled)
        if (connection.fd >= 0)
            close(connection.fd);
    EXPECT_EQ(ended, STALLED) << "of the stalled bodies' connections, only " << ended << " ended within 30 s";
    slow.join();
    EXPECT_TRUE(slow_reply.starts_with("HTTP/1.1 200") && slow_reply.find(R"({"ok":)") != std::string::npos) << slow_reply.substr(0, 200);

    long now = descriptors();
    for (int i = 0; i < 20 && now > base + 10; ++i) {
        std::this_thread::sleep_for(100ms);
        now = descriptors();
    }
    EXPECT_LE(now, base + 10) << "descriptors: " << base << " before, " << now << " after";
}

} // namespace
