/*
 * Drives platform::http::Client against a loopback httplib server that each test builds through
 * TestServer. Some tests also use a port where nothing listens or a socket that never accepts. The
 * routes stream a piece and then hold until release(), cut a chunked body short, tick slowly for
 * seconds, chain redirects and echo a POST. The tests check error texts, piece-by-piece reading
 * with next_chunk, a single error followed by the end of the body, a dropped response closing its
 * connection, injected faults and the stall limit. Counters written on server threads are atomics,
 * so the test thread reads them without locking.
 */
#include "platform/http/http.h"
#include "tests/support/listening_thread.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// A loopback server with the few routes these tests need.
class TestServer {
public:
    TestServer()
    {
        // Writing to a connection the client has closed would otherwise raise SIGPIPE and kill the
        // test process. With it ignored, the /endless write fails and the route records that the
        // client went away.
        std::signal(SIGPIPE, SIG_IGN);
        // Sends "first" and then blocks in wait_for_release until release() is called or 10 s
        // pass; only then does it send "second".
        m_server.Get("/pieces", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                sink.write("first", 5);
                wait_for_release();
                sink.write("second", 6);
                sink.done();
                return true;
            });
        });
        m_server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            // The provider never calls sink.done(), so the body has no proper end.
            res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                sink.write("partial", 7);
                return false; // closes the connection without the last chunk
            });
        });
        // Up to 2000 ticks 5 ms apart, about 10 s in all. The first failed write means the client
        // closed the connection, and that is recorded.
        m_server.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 2000; ++i) {
                    if (!sink.write("tick\n", 5)) {
                        m_client_went_away = true;
                        return false;
                    }
                    std::this_thread::sleep_for(5ms);
                }
                sink.done();
                return true;
            });
        });
        // /redirect/N answers with a redirect to N-1 until 0, so it takes N hops. The tests show
        // 10 hops are followed, while /redirect/11 is an error.
        m_server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("arrived", "text/plain");
                return;
            }
            res.set_redirect("/redirect/" + std::to_string(left - 1), 302);
        });
        // The reply is 201 with the X-Test header value, a '|' and the body, so one read checks
        // both the headers and the body.
        m_server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            ++m_posts;
            res.status = 201;
            res.set_content(req.get_header_value("X-Test") + "|" + req.body, "text/plain");
        });
        // Started only after every route is registered.
        m_listener.start(m_server);
    }
    ~TestServer()
    {
        // Releases first so a provider blocked in wait_for_release returns at once and stop() is
        // not held up for its 10 s.
        release();
        m_listener.stop();
    }

    std::string url(std::string_view path) const { return m_listener.url() + std::string(path); }
    void release()
    {
        { std::lock_guard lock(m_mutex); m_released = true; }
        m_cv.notify_all();
    }
    int posts() const { return m_posts; }
    bool client_went_away() const { return m_client_went_away; }
    bool hold_timed_out() const { return m_hold_timed_out; }

private:
    // The predicate form copes with spurious wakeups and with a release that came before the wait
    // began. A timeout is recorded, so a test can tell that "second" came only because the hold
    // ran out.
    void wait_for_release()
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, 10s, [this] { return m_released; }))
            m_hold_timed_out = true;
    }

    httplib::Server m_server;
    test_support::Listener m_listener;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex and read only through the wait predicate.
    bool m_released = false;
    std::atomic<int> m_posts{0};
    std::atomic<bool> m_client_went_away{false};
    std::atomic<bool> m_hold_timed_out{false};
};

std::string error_text(const platform::Result<http::Response, http::Error>& result)
{
    // Gives a fixed text on success, so a failed comparison shows that the request unexpectedly
    // worked.
    return result.ok() ? "(no error)" : result.error().text;
}

// A port on which nothing listens: one that was bound for a moment and never listened on.
int closed_port()
{
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads the chosen
    // number back. After close nothing holds the port, so a connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

TEST(HttpStatusText, StandardPhraseOrUnknown)
{
    struct Case { int status; const char* text; };
    for (auto [status, text] : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{429, "429 Too Many Requests"},
                                Case{500, "500 Internal Server Error"}, Case{599, "599 <unknown status code>"}}) {
        EXPECT_EQ(http::status_text(status), text);
    }
}

TEST(HttpClient, RequestsThatCannotBeSentSayWhy)
{
    TestServer server;
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    struct Case { http::Request request; std::string text; };
    // The cases, in order: a URL with no scheme or host, a file URL, a refused port, a header
    // value with a newline, one with a DEL byte, and one redirect more than the client follows.
    Case cases[] = {
        {{http::Method::Post, "/chat/completions", {}, ""}, "builder error"},
        {{http::Method::Get, "file:///etc/hostname", {}, ""}, "builder error for url (file:///etc/hostname)"},
        {{http::Method::Get, refused, {}, ""}, "error sending request for url (" + refused + ")"},
        {{http::Method::Post, server.url("/echo"), {{"Authorization", "Bearer key\n"}}, "x"}, "failed to parse header value"},
        {{http::Method::Post, server.url("/echo"), {{"X-Test", "a\x7f"}}, "x"}, "failed to parse header value"},
        {{http::Method::Get, server.url("/redirect/11"), {}, ""}, "error following redirect for url (" + server.url("/redirect/11") + ")"},
    };
    for (const auto& c : cases) {
        // A new Client per case, so no case depends on state left by an earlier one.
        http::Client client;
        EXPECT_EQ(error_text(client.send(c.request)), c.text) << c.request.url;
    }
    // Both header cases target /echo, so a count of 0 shows they were rejected before anything
    // reached the server.
    EXPECT_EQ(server.posts(), 0) << "a bad header value must stop the request before it is sent";
}

TEST(HttpClient, PostsBodyAndHeadersAndFollowsRedirects)
{
    TestServer server;
    http::Client client;
    // A tab is accepted in a header value, unlike the newline and DEL refused in the earlier test.
    auto posted = client.send({http::Method::Post, server.url("/echo"), {{"X-Test", "tab\tok"}}, "{\"a\":1}"});
    ASSERT_TRUE(posted.ok()) << posted.error().text;
    EXPECT_EQ(posted->status(), 201);
    EXPECT_EQ(posted->read_all().value(), "tab\tok|{\"a\":1}");

    // Exactly 10 hops, the most the client follows.
    auto redirected = client.send({http::Method::Get, server.url("/redirect/10"), {}, ""});
    ASSERT_TRUE(redirected.ok()) << redirected.error().text;
    EXPECT_EQ(redirected->status(), 200);
    EXPECT_EQ(redirected->read_all().value(), "arrived");
}

TEST(HttpClient, HandsOnEachPieceBeforeTheRestArrives)
{
    TestServer server;
    http::Client client;
    auto response = client.send({http::Method::Get, server.url("/pieces"), {}, ""});
    ASSERT_TRUE(response.ok()) << response.error().text;
    // The server sends "second" only after release(): the first piece must come without it.
    auto first = response->next_chunk();
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(*first.value(), "first");
    server.release();
    // read_all returns only what is left after the piece already taken, so it sees "second" alone.
    EXPECT_EQ(response->read_all().value(), "second");
    EXPECT_FALSE(server.hold_timed_out()) << "the first piece only came once the server gave up holding";
    auto end = response->next_chunk();
    ASSERT_TRUE(end.ok());
    // An empty optional from next_chunk marks the end of the body.
    EXPECT_FALSE(end.value());
}

TEST(HttpClient, BrokenBodyIsOneErrorThenTheEnd)
{
    TestServer server;
    http::Client client;
    auto response = client.send({http::Method::Get, server.url("/broken"), {}, ""});
    ASSERT_TRUE(response.ok()) << response.error().text;
    std::string received;
    // Starts as success with no value; the loop below overwrites it on each call and stops at the
    // end of the body or at the first error.
    platform::Result<std::optional<std::string>, http::Error> chunk = std::optional<std::string>();
    while ((chunk = response->next_chunk()).ok() && chunk.value())
        received += *chunk.value();
    EXPECT_EQ(received, "partial");
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().text, "error decoding response body");
    // After the error has been reported once, the body counts as ended rather than failing again.
    auto after = response->next_chunk();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after.value());
}

TEST(HttpClient, DroppingAResponseClosesItsConnection)
{
    TestServer server;
    {
        // The inner scope destroys the response and its client while /endless is still sending.
        http::Client client;
        auto response = client.send({http::Method::Get, server.url("/endless"), {}, ""});
        ASSERT_TRUE(response.ok()) << response.error().text;
        // One piece is read so the stream is known to have started before the drop.
        ASSERT_TRUE(response->next_chunk().ok());
    }
    // Polls for up to 500 × 10 ms = 5 s, well under the route's 10 s of ticks, so only a closed
    // connection can end the ticking early.
    for (int i = 0; i < 500 && !server.client_went_away(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.client_went_away());
}

TEST(HttpClient, InjectedFaultsFailLikeTheNetwork)
{
    TestServer server;
    http::Client client;
    // The injected fault makes the send fail; the count of 0 below shows it failed before the
    // request reached the server.
    http::faults::fail_nth(http::faults::Step::Send, 1);
    EXPECT_EQ(error_text(client.send({http::Method::Post, server.url("/echo"), {}, "x"})),
              "error sending request for url (" + server.url("/echo") + ")");
    EXPECT_EQ(server.posts(), 0);

    // Released beforehand, so /pieces sends both pieces without holding and only the injected
    // fault can fail the read.
    server.release();
    auto response = client.send({http::Method::Get, server.url("/pieces"), {}, ""});
    ASSERT_TRUE(response.ok()) << response.error().text;
    http::faults::fail_nth(http::faults::Step::Chunk, 1);
    auto failed = response->next_chunk();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "error decoding response body");
    // As with a broken body, an injected chunk failure is followed by the end and not by a second
    // error.
    auto after = response->next_chunk();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after.value());
}

namespace {

// The test-only shorter stall limit, for the Clients made while it lives.
class ShortStallLimit {
public:
    // The third argument to setenv overwrites any value already set.
    explicit ShortStallLimit(const char* ms) { ::setenv(http::STALL_LIMIT_TEST_VARIABLE, ms, 1); }
    ~ShortStallLimit() { ::unsetenv(http::STALL_LIMIT_TEST_VARIABLE); }
};

// A socket that listens and never accepts: the kernel completes the connection, nobody answers.
class SilentListener {
public:
    // Backlog 4: the kernel completes the handshake and queues the connection, but nothing accepts
    // it, so no byte ever comes back.
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1/chat/completions"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace

// A peer that accepts and never answers, or stops in the middle of a body, must not hold the caller
// for ever; one that keeps sending, however slowly the whole takes, must not be cut off.
TEST(HttpClient, StalledRequestsEndWithAStallErrorAndLiveOnesGoOn)
{
    // 300 ms, shown in the error texts as 0.3 s.
    ShortStallLimit limit("300");
    TestServer server;
    SilentListener silent;
    // Made after the limit is set, so this Client uses it.
    http::Client client;
    EXPECT_EQ(error_text(client.send({http::Method::Post, silent.url(), {}, "{}"})),
              "request stalled: no byte received for 0.3 s for url (" + silent.url() + ")");

    auto held = client.send({http::Method::Get, server.url("/pieces"), {}, ""});
    ASSERT_TRUE(held.ok()) << held.error().text;
    auto first = held->next_chunk();
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(*first.value(), "first");
    // The server holds "second" for up to 10 s, far past 0.3 s, so the wait for the next byte
    // stalls.
    auto stalled = held->next_chunk();
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().text, "request stalled: no byte received for 0.3 s for url (" + server.url("/pieces") + ")");
    auto after = held->next_chunk();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after.value());

    // A tick every 5 ms for well over the limit.
    auto ticking = client.send({http::Method::Get, server.url("/endless"), {}, ""});
    ASSERT_TRUE(ticking.ok()) << ticking.error().text;
    std::size_t bytes = 0;
    const auto until = std::chrono::steady_clock::now() + 900ms;
    while (std::chrono::steady_clock::now() < until) {
        auto chunk = ticking->next_chunk();
        ASSERT_TRUE(chunk.ok()) << chunk.error().text;
        ASSERT_TRUE(chunk.value());
        bytes += chunk.value()->size();
    }
    EXPECT_GT(bytes, 0u);
}
