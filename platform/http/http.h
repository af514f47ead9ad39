// The HTTP client of the back end: a thin layer over libcurl for the chat client, the remote
// embedder and model downloads. It knows nothing of OpenAI, prompts or models.
//
// Every Client is new and has its own connections (kept by it for reuse between its requests). Its
// settings are libcurl's defaults plus what an HTTP client is expected to do: proxies come from the
// environment (http_proxy, https_proxy, no_proxy), TLS checks against the system's CA store,
// redirects are followed (at most MAX_REDIRECTS), only http and https are spoken. There is no limit
// on a request's whole duration, so a slow model that streams is never cut off; but a request that
// receives no byte for STALL_LIMIT while someone waits on it (connecting, waiting for the head, or
// between two pieces of the body) ends as a network failure that says so. Tests shorten the limit
// with the environment variable QUOREL_TEST_HTTP_STALL_MS (milliseconds; read when a Client is made,
// and only a value below STALL_LIMIT counts, so it can never lengthen the limit).
//
// A transfer runs on the thread that calls into it: `send` blocks until the status and headers of
// the final response have arrived, and `Response::next_chunk` blocks until the next piece of body
// arrives as the network delivers it, so a caller streams a body without ever holding it whole.
// Dropping a Response stops its transfer and closes its connection. A Client and its responses are
// used from one thread at a time.
//
// Failures are values; `Error::text` is the text a user reads after "network error: ":
//   "failed to parse header value"         a header value with a byte below 0x20 (tab aside) or 0x7F
//   "builder error"                        a URL that cannot be parsed (a relative one, say)
//   "builder error for url (<url>)"        a URL that parses but names no host, or not http(s)
//   "error sending request for url (<url>)" no response arrived (name, connection, TLS, closed early)
//   "error following redirect for url (<url>)" more than MAX_REDIRECTS redirects
//   "error decoding response body"         the body failed after the response head arrived
//   "connection timed out after <n> s for url (<url>)"      no connection within the stall limit
//   "request stalled: no byte received for <n> s for url (<url>)"  no byte within it, connected
#pragma once

#include "platform/base/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// A redirect chain longer than this fails the request.
inline constexpr long MAX_REDIRECTS = 10;
// A request that receives nothing for this long is given up: long enough for a slow local model to
// produce its first token, short enough that a dead endpoint does not hold the user for ever.
inline constexpr std::chrono::milliseconds STALL_LIMIT{300'000};
// The test-only variable that shortens STALL_LIMIT.
inline constexpr const char* STALL_LIMIT_TEST_VARIABLE = "QUOREL_TEST_HTTP_STALL_MS";

struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

struct Header {
    std::string name;
    std::string value;
};

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    std::string body; // sent with Post, as it stands
};

// Ok, or "failed to parse header value" when a value cannot be carried in a header.
Status<Error> check_headers(const std::vector<Header>& headers);

struct Transfer;
class Session;

// A response whose status and headers have arrived; the body is read from it as it comes.
class Response {
public:
    explicit Response(std::unique_ptr<Transfer> transfer);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // The next piece of the body, as one network read delivered it; nullopt at the end of the body.
    // After an error the body has ended.
    Result<std::optional<std::string>, Error> next_chunk();
    // The rest of the body at once.
    Result<std::string, Error> read_all();

private:
    std::unique_ptr<Transfer> m_transfer;
};

class Client {
public:
    Client();
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    Result<Response, Error> send(const Request& request);

private:
    std::shared_ptr<Session> m_session;
    std::chrono::milliseconds m_stall_limit;
};

// "404 Not Found": the status number, a blank and its standard reason phrase, or
// "<unknown status code>" after the number when the code has none.
std::string status_text(int status);

// Fault injection for tests: makes the nth step of a kind from now on fail as the network would
// (1 = the next one; 0 disarms). A failed Send sends nothing and fails with "error sending request
// for url (<url>)"; a failed Chunk ends the body with "error decoding response body".
namespace faults {
enum class Step { Send, Chunk };
void fail_nth(Step step, unsigned n);
} // namespace faults

} // namespace platform::http
