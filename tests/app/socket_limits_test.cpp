// The command socket's limits against the real executable, spoken to frame by frame over real
// TCP on loopback: a fragmented message is counted whole and ends the socket with 1009 before it
// passes the limit, and the memory it took comes back; a socket that lets its pongs go unread is
// closed, while another socket goes on answering; a large call of many small records costs at
// most three times its size.
#include "tests/support/app_process.h"
#include "tests/support/socket_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
    // waits for the host's close frame and notes how much had been written when it came.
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
    // The peak (VmHWM) starts again from the memory resident now.
    std::ofstream(std::string("/proc/") + std::to_string(m_process->pid()) + "/clear_refs") << "5";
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

} // namespace
