// The real executable, started headless in a fresh data folder and spoken to over real HTTP on
// loopback: the launch URL and its redirect, the embedded assets byte for byte, the session,
// Host and Origin rules, the final line of every call, and requests that must not hurt it.
#include "config/app_context.h"
#include "platform/assets/assets.h"
#include "tests/support/app_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace {

namespace fs = std::filesystem;

std::optional<std::string> dist_file(std::string_view asset_path)
{
    // Asset paths begin with "/". Joining an absolute path would replace the dist directory, so
    // the slash is dropped to keep the file under QUOREL_UI_DIST.
    std::ifstream in(fs::path(QUOREL_UI_DIST) / std::string(asset_path.substr(1)), std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty optional, when the file cannot be opened, is how the page test recognises that the
    // UI was not built.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decompresses a Brotli body into a buffer of the expected plain size. Any failure, including
// output larger than that buffer, returns a marker text instead, so the byte comparison fails.
std::string unbrotli(const std::string& compressed, std::size_t size)
{
    std::string out(size, '\0');
    std::size_t out_size = size;
    if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        return "<not brotli>";
    // out_size now holds the number of bytes actually written, which may be fewer than the
    // expected size.
    out.resize(out_size);
    return out;
}

// Writes raw bytes to the server and reads the head of its reply (up to the blank line).
std::string raw_exchange(int port, const std::string& bytes)
{
    std::string reply;
    int fd = test_support::connect_loopback(port);
    if (fd < 0)
        return reply;
    // MSG_NOSIGNAL keeps a connection the server has already closed from raising SIGPIPE in the
    // test process.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reading stops at the first blank line, or when the server closes or errors. A server that
    // drops the connection unanswered leaves the reply empty, which the endless-header case
    // expects.
    for (ssize_t n; reply.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return reply;
}

// One application process, in one fresh data folder, serves the whole suite. Every test talks to
// that same process and shares its state, and the last test stops it.
class App : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_data_home = new test_support::TempDir();
        // release() hands the process to the raw static pointer, which TearDownTestSuite deletes;
        // null means no launch URL line appeared.
        s_process = test_support::AppProcess::start(QUOREL_EXE, s_data_home->path()).release();
        ASSERT_NE(s_process, nullptr) << "no launch URL line on standard output";
    }
    static void TearDownTestSuite()
    {
        delete s_process;
        delete s_data_home;
    }

    // A fresh client for each request, with a 20-second read timeout. Decompression is off, so the
    // tests see Content-Encoding and body bytes exactly as sent.
    httplib::Client client() const
    {
        httplib::Client client("127.0.0.1", s_process->port());
        client.set_read_timeout(std::chrono::seconds(20));
        client.set_decompress(false);
        return client;
    }
    // Adds the session token header to any extra headers; /ipc calls need it.
    httplib::Headers authorized(httplib::Headers more = {}) const
    {
        more.emplace("X-Quorel-Token", s_process->token());
        return more;
    }
    // Posts a call and returns its whole NDJSON body, which the tests compare as the final line.
    // Status and content type are checked on the way; "<no answer>" means no response came back at
    // all.
    std::string final_line(const std::string& name, const std::string& body) const
    {
        auto result = client().Post(("/ipc/" + name).c_str(), authorized(), body, "application/json");
        if (!result)
            return "<no answer>";
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/x-ndjson");
        return result->body;
    }

    static test_support::TempDir* s_data_home;
    static test_support::AppProcess* s_process;
};

test_support::TempDir* App::s_data_home = nullptr;
test_support::AppProcess* App::s_process = nullptr;

TEST_F(App, LaunchLeadsToIndexHtmlWithTheSessionInTheFragmentAndSetsNoCookie)
{
    auto launch = client().Get(("/launch?token=" + s_process->token()).c_str());
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->status, 302);
    EXPECT_EQ(launch->get_header_value("Location"), "/index.html#session=" + s_process->token());
    EXPECT_FALSE(launch->has_header("Set-Cookie"));

    // The app page holds nothing secret: it is served without the session.
    auto page = client().Get("/index.html", {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->has_header("Set-Cookie"));
    // The exact page bytes and the Content-Security-Policy directives are checked only when a
    // built index.html exists; otherwise the server must answer 404.
    if (auto expected = dist_file("/index.html")) {
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page->body, *expected);
        auto policy = page->get_header_value("Content-Security-Policy");
        for (const char* directive : {"default-src 'none'", "script-src 'self';", "img-src 'self' blob: data:;", "connect-src 'self' ws://127.0.0.1:"})
            EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    } else {
        EXPECT_EQ(page->status, 404) << "the UI is not built";
    }

    // A token that is not the session's is refused with 401 and gets no redirect.
    auto wrong = client().Get(("/launch?token=" + std::string(64, '0')).c_str());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Location"));
}

// Each asset is fetched twice: without br in Accept-Encoding it must come plain, and with br it
// must come Brotli-encoded and decompress to the same bytes.
TEST_F(App, EveryAssetAnswersItsExactBytesPlainAndAsBrotli)
{
    auto assets = config::embedded_assets();
    std::size_t dist_files = 0;
    // Regular files whose names start with a dot are left out of the count.
    for (const auto& entry : fs::recursive_directory_iterator(QUOREL_UI_DIST))
        dist_files += entry.is_regular_file() && !entry.path().filename().string().starts_with('.');
    EXPECT_EQ(assets.entries().size(), dist_files) << "every file of ui/dist is embedded";

    for (const auto& asset : assets.entries()) {
        auto expected = dist_file(asset.path);
        ASSERT_TRUE(expected) << asset.path;
        auto plain = client().Get(std::string(asset.path).c_str(), {{"Accept-Encoding", "gzip, deflate"}});
        ASSERT_TRUE(plain) << asset.path;
        EXPECT_EQ(plain->status, 200) << asset.path;
        EXPECT_FALSE(plain->has_header("Content-Encoding")) << asset.path;
        EXPECT_EQ(plain->get_header_value("Content-Type"), platform::content_type_for(asset.path)) << asset.path;
        // EXPECT_TRUE on == reports only the path on a mismatch, where EXPECT_EQ would print both
        // whole bodies.
        EXPECT_TRUE(plain->body == *expected) << asset.path;

        auto br = client().Get(std::string(asset.path).c_str(), {{"Accept-Encoding", "gzip, br"}});
        ASSERT_TRUE(br) << asset.path;
        EXPECT_EQ(br->get_header_value("Content-Encoding"), "br") << asset.path;
        // The plain file's size bounds the decompressed output; anything larger fails decoding.
        EXPECT_TRUE(unbrotli(br->body, expected->size()) == *expected) << asset.path;
    }
}

TEST_F(App, LookupIsByExactPath)
{
    // Changed case, a trailing slash, an unknown file and a directory prefix must all miss, since
    // lookup matches the exact path only.
    for (const char* path : {"/INDEX.HTML", "/index.html/", "/no-such-file.js", "/assets"}) {
        auto result = client().Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 404) << path;
    }
    // The bare root is redirected to the app page, with no session in the Location.
    auto root = client().Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 302);
    EXPECT_EQ(root->get_header_value("Location"), "/index.html");
}

TEST_F(App, SessionHostAndOriginRules)
{
    std::string own_host = "127.0.0.1:" + std::to_string(s_process->port());
    struct Case {
        std::string what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"the app page needs no token", "GET", "/index.html", {}, 200},
        {"no token on a call", "POST", "/ipc/get_settings", {}, 401},
        {"wrong token on a call", "POST", "/ipc/get_settings", {{"X-Quorel-Token", std::string(64, 'a')}}, 401},
        // Cookies are neither set nor read: one named like a session, even holding the token, is no session.
        {"the token as a cookie", "POST", "/ipc/get_settings", {{"Cookie", "quorel_session_" + std::to_string(s_process->port()) + "=" + s_process->token()}}, 401},
        {"a body on an asset path without the token", "POST", "/index.html", {}, 401},
        {"foreign host", "GET", "/index.html", authorized({{"Host", "evil.example:" + std::to_string(s_process->port())}}), 403},
        {"own name, other port", "GET", "/index.html", authorized({{"Host", "127.0.0.1:1"}}), 403},
        {"foreign host before the token check", "GET", "/launch?token=" + s_process->token(), {{"Host", "evil.example"}}, 403},
        {"foreign origin on a call", "POST", "/ipc/get_settings", authorized({{"Origin", "http://evil.example"}}), 403},
        {"own origin on a call", "POST", "/ipc/get_settings", authorized({{"Origin", "http://" + own_host}}), 200},
        {"localhost name and origin", "POST", "/ipc/get_settings",
         authorized({{"Host", "localhost:" + std::to_string(s_process->port())}, {"Origin", "http://localhost:" + std::to_string(s_process->port())}}), 200},
    };
    for (const auto& c : cases) {
        // Every POST carries the body "{}". The asset-path case therefore shows that a body sent
        // to a non-call path without the token is refused with 401.
        auto result = c.method == "GET" ? client().Get(c.path.c_str(), c.headers) : client().Post(c.path.c_str(), c.headers, "{}", "application/json");
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what;
        // No answer, whether accepted or refused, may carry any Access-Control- header.
        for (const auto& [name, value] : result->headers)
            EXPECT_FALSE(name.starts_with("Access-Control-")) << c.what << ": " << name;
    }
}

TEST_F(App, TheCommandSocketsUpgradeIsCheckedLikeACall)
{
    const std::string port = std::to_string(s_process->port());
    const std::string own_origin = "Origin: http://127.0.0.1:" + port + "\r\n";
    const std::string header = "X-Quorel-Token: " + s_process->token() + "\r\n";
    const std::string protocol = "Sec-WebSocket-Protocol: " + s_process->token() + "\r\n";
    // Upgrades go over raw sockets so each reply's status line and headers can be read directly.
    // The token may travel either as X-Quorel-Token or as the offered Sec-WebSocket-Protocol.
    auto upgrade = [&](const std::string& host, const std::string& more) {
        return raw_exchange(s_process->port(), test_support::socket_upgrade_request(host, more));
    };
    struct Case {
        std::string what;
        std::string host;
        std::string more;
        std::string reply_starts_with;
    };
    const std::vector<Case> cases = {
        {"no session", "127.0.0.1:" + port, own_origin, "HTTP/1.1 401"},
        {"the token as a cookie", "127.0.0.1:" + port, "Cookie: quorel_session_" + port + "=" + s_process->token() + "\r\n", "HTTP/1.1 401"},
        {"another protocol", "127.0.0.1:" + port, "Sec-WebSocket-Protocol: " + std::string(64, 'a') + "\r\n", "HTTP/1.1 401"},
        {"foreign origin", "127.0.0.1:" + port, protocol + "Origin: http://evil.example\r\n", "HTTP/1.1 403"},
        {"foreign host", "evil.example:" + port, protocol, "HTTP/1.1 403"},
        {"the page", "127.0.0.1:" + port, protocol + own_origin, "HTTP/1.1 101"},
        {"a script", "127.0.0.1:" + port, header, "HTTP/1.1 101"},
    };
    for (const auto& c : cases) {
        auto reply = upgrade(c.host, c.more);
        EXPECT_TRUE(reply.starts_with(c.reply_starts_with)) << c.what << ": " << reply.substr(0, 80);
        // A browser takes the upgrade only when the host names the protocol it offered.
        bool offered = c.more.find("Sec-WebSocket-Protocol") != std::string::npos;
        // On a 101, the reply must name the token as its protocol exactly when the request offered
        // one. The page case offers it; the script case sends only the header and must get no
        // protocol back.
        if (c.reply_starts_with == "HTTP/1.1 101") {
            EXPECT_EQ(reply.find("Sec-WebSocket-Protocol: " + s_process->token() + "\r\n") != std::string::npos, offered) << c.what;
        }
    }
}

// A body that is not JSON still gets the not-found line for an unknown name, so the name is
// resolved before the body is parsed.
TEST_F(App, CallsNoOneHandlesAreAnsweredNotFound)
{
    // Names that no command and no plugin has.
    EXPECT_EQ(final_line("no_such_command", "{}"), "{\"error\":\"command no_such_command not found\"}\n");
    EXPECT_EQ(final_line("dialog.nothing", "not json at all"), "{\"error\":\"command dialog.nothing not found\"}\n");
}

TEST_F(App, ABodyThatIsNotAnArgumentObjectFailsTheCallSayingSo)
{
    // A known command reports an unparsable body and a JSON value that is not an object with
    // different messages.
    const std::string not_json = final_line("is_indexed", "not json at all");
    EXPECT_NE(not_json.find("the request body is not JSON"), std::string::npos) << not_json;
    const std::string not_object = final_line("is_indexed", "[1,2]");
    EXPECT_NE(not_object.find("the request body is JSON but not an object"), std::string::npos) << not_object;
}

TEST_F(App, HugeOrMalformedRequestsDoNotHurtIt)
{
    const std::string port = std::to_string(s_process->port());
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string token = "X-Quorel-Token: " + s_process->token() + "\r\n";

    // A request that stalls halfway holds only its own connection.
    int stalled = test_support::connect_loopback(s_process->port());
    ASSERT_GE(stalled, 0);
    // Content-Length promises 100 bytes but only five are sent, so this connection stays open and
    // waiting for the whole loop.
    std::string partial = "POST /ipc/x HTTP/1.1\r\n" + host + token + "Content-Length: 100\r\n\r\n{\"a\":";
    send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL);

    struct Case {
        std::string what;
        std::string request;
        std::string reply_starts_with;
    };
    // The 200000000-byte body without a token gets 401 from its head alone, while 300000000 bytes
    // with the token gets 413. A chunked body gets 411, and a negative length may get any 4xx.
    const std::vector<Case> cases = {
        {"a body without the token is not waited for", "POST /ipc/x HTTP/1.1\r\n" + host + "Content-Length: 200000000\r\n\r\n{", "HTTP/1.1 401"},
        {"a body of unknown length", "POST /ipc/x HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n5\r\n", "HTTP/1.1 411"},
        {"body over the cap", "POST /ipc/x HTTP/1.1\r\n" + host + token + "Content-Length: 300000000\r\nConnection: close\r\n\r\n{", "HTTP/1.1 413"},
        {"garbage request line", "\x01\x02\xff garbage\r\nConnection: close\r\n\r\n", "HTTP/1.0 400"},
        // Dropped unanswered: the head is over the server's limit.
        {"endless header", "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(100000, 'a') + "\r\nConnection: close\r\n\r\n", ""},
        {"bad content length", "POST /ipc/x HTTP/1.1\r\n" + host + token + "Content-Length: -5\r\nConnection: close\r\n\r\n", "HTTP/1.1 4"},
        // Only POST /ipc/<name> takes a body.
        {"a body on /ipc", "POST /ipc HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 400"},
        {"a body on a GET of a call", "GET /ipc/get_settings HTTP/1.1\r\n" + host + token + "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 400"},
        {"a chunked body on a GET of a call", "GET /ipc/get_settings HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        auto reply = raw_exchange(s_process->port(), c.request);
        // An empty expectation means the server must close the connection without sending a single
        // byte.
        if (c.reply_starts_with.empty())
            EXPECT_EQ(reply, "") << c.what;
        else
            EXPECT_TRUE(reply.starts_with(c.reply_starts_with)) << c.what << ": " << reply.substr(0, 80);
        // A normal call on a new connection after each bad request must still get its not-found
        // line, so neither the bad request nor the stalled connection has blocked the server.
        EXPECT_EQ(final_line("after", "{}"), "{\"error\":\"command after not found\"}\n") << c.what;
    }
    // A body nested past the limit is not read further, and answered like any other.
    EXPECT_EQ(final_line("nested", std::string(200000, '[') + std::string(200000, ']')), "{\"error\":\"command nested not found\"}\n");
    // A body holding a NUL byte and bytes that are not UTF-8 still gets the plain not-found line.
    EXPECT_EQ(final_line("binary", std::string("\0\xff\xfe", 3)), "{\"error\":\"command binary not found\"}\n");
    close(stalled);
}

TEST_F(App, ADeeplyNestedChannelArgumentGetsAnErrorNamingIt)
{
    // Nesting where a channel reference belongs: within the limit, the error names the argument and
    // quotes only a prefix of the value; past it, the error says so. The process goes on serving.
    struct Case {
        std::string command;
        std::string body_before;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"download_model_cmd", "{\"modelId\":\"x\",\"progress\":", "progress"},
        {"index_document_cmd", "{\"fileHash\":\"x\",\"pages\":[],\"progress\":", "progress"},
        {"ask", "{\"fileHash\":\"x\",\"question\":\"q\",\"currentPage\":1,\"selectionText\":null,\"selectionQuads\":[],\"channel\":", "channel"},
    };
    for (const auto& c : cases) {
        for (std::size_t levels : {120, 100000}) {
            const std::string line = final_line(c.command, c.body_before + std::string(levels, '[') + std::string(levels, ']') + "}");
            // 120 levels stays under the 128-level limit and gets the argument's own error; 100000
            // exceeds it and gets the nesting error. Both must start with the invalid-args prefix
            // and stay under 1000 bytes, which shows the nested value is not quoted in full.
            const std::string expected = levels < 128 ? "`" + c.argument + "` for command `" + c.command + "`: expected a channel reference"
                                                      : "the request body nests deeper than 128 levels";
            EXPECT_NE(line.find(expected), std::string::npos) << c.command << " at " << levels << ": " << line.substr(0, 200);
            EXPECT_TRUE(line.starts_with("{\"error\":\"invalid args `")) << c.command << " at " << levels << ": " << line.substr(0, 200);
            EXPECT_LT(line.size(), 1000u) << c.command;
            EXPECT_EQ(final_line("after", "{}"), "{\"error\":\"command after not found\"}\n") << c.command;
        }
    }
}

// Last in the suite: the headless host ends normally on SIGTERM.
TEST_F(App, ZEndsNormallyOnSigterm)
{
    // -1 means the process was still running after SIGTERM; otherwise it must have exited on its
    // own with status 0.
    int status = s_process->stop();
    ASSERT_NE(status, -1) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
