// One Session (a libcurl multi handle, which also keeps the connections for reuse) per Client; one
// Transfer (an easy handle added to that multi handle) per request. Nothing runs in the
// background: whoever waits drives the multi handle on its own thread until what it waits for
// happened.
//
// A Transfer moves through three states: waiting for the head (the status and headers of the final
// response, after any redirect), reading the body (pieces queue up in `chunks` as libcurl's write
// callback delivers them; a reader takes them one by one), and done (libcurl finished, with a result
// code). `send` waits for the head or the end; `next_chunk` waits for a piece or the end.
//
// The stall clock of a Transfer restarts whenever a wait on it begins and whenever a byte moves
// (a header line, a body piece, or upload progress); a wait that sees it pass the stall limit gives
// the transfer up, which then ends like a broken one but with the stall's own text.
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace platform::http {

namespace {

// How long one wait on the sockets lasts before libcurl is driven again; libcurl wakes up earlier
// for its own timers, so this only bounds how late a missed wake-up is noticed.
constexpr int POLL_INTERVAL_MS = 1000;

using Clock = std::chrono::steady_clock;

std::atomic<unsigned> g_send_fault{0};
std::atomic<unsigned> g_chunk_fault{0};

bool fault_hits(faults::Step step)
{
    auto& countdown = step == faults::Step::Send ? g_send_fault : g_chunk_fault;
    unsigned value = countdown.load();
    while (value != 0) {
        if (countdown.compare_exchange_weak(value, value - 1))
            return value == 1;
    }
    return false;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

Error sending_error(const std::string& url) { return {"error sending request for url (" + url + ")"}; }
Error body_error() { return {"error decoding response body"}; }

// "300", "0.5": the limit in seconds, as short as it reads.
std::string seconds_text(std::chrono::milliseconds limit)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

Error connect_timeout_error(const std::string& url, std::chrono::milliseconds limit)
{
    return {"connection timed out after " + seconds_text(limit) + " s for url (" + url + ")"};
}

Error stall_error(const std::string& url, std::chrono::milliseconds limit)
{
    return {"request stalled: no byte received for " + seconds_text(limit) + " s for url (" + url + ")"};
}

// STALL_LIMIT, or the shorter limit a test asks for.
std::chrono::milliseconds stall_limit_of_this_process()
{
    const char* value = std::getenv(STALL_LIMIT_TEST_VARIABLE);
    if (!value || !*value)
        return STALL_LIMIT;
    char* end = nullptr;
    long long ms = std::strtoll(value, &end, 10);
    if (*end != '\0' || ms <= 0 || ms >= STALL_LIMIT.count())
        return STALL_LIMIT;
    return std::chrono::milliseconds(ms);
}

// The request URL must be absolute, with a host, over http or https; libcurl would otherwise try
// other protocols (file://, ftp://) or fail later with a less telling text.
Status<Error> check_url(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return Err{Error{"builder error"}};
    auto for_url = Error{"builder error for url (" + url + ")"};
    Status<Error> verdict = ok_unit;
    CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    if (code == CURLUE_NO_HOST) {
        verdict = Err{for_url};
    } else if (code != CURLUE_OK) {
        verdict = Err{Error{"builder error"}};
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        std::string lower_scheme;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            for (const char* c = scheme; *c; ++c)
                lower_scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
        bool has_host = curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
        if ((lower_scheme != "http" && lower_scheme != "https") || !has_host)
            verdict = Err{for_url};
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return verdict;
}

} // namespace

namespace faults {
void fail_nth(Step step, unsigned n) { (step == Step::Send ? g_send_fault : g_chunk_fault).store(n); }
} // namespace faults

Status<Error> check_headers(const std::vector<Header>& headers)
{
    for (const auto& header : headers) {
        for (unsigned char c : header.value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return Err{Error{"failed to parse header value"}};
        }
    }
    return ok_unit;
}

class Session {
public:
    Session()
    {
        static std::once_flag global_init;
        std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        m_multi = curl_multi_init();
    }
    ~Session()
    {
        if (m_multi)
            curl_multi_cleanup(m_multi);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CURLM* multi() const { return m_multi; }

    // Lets libcurl do whatever work is ready and records every transfer that finished; false when
    // the multi handle itself failed (out of memory), so that no transfer of it can go on.
    bool perform();
    // Waits on the sockets for at most `limit`.
    void wait(std::chrono::milliseconds limit)
    {
        auto ms = std::clamp<long long>(limit.count(), 1, POLL_INTERVAL_MS);
        curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(ms), nullptr);
    }

private:
    CURLM* m_multi = nullptr;
};

struct Transfer {
    std::shared_ptr<Session> session;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool attached = false;
    std::string url;
    std::string body;
    std::chrono::milliseconds stall_limit = STALL_LIMIT;
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;
    std::optional<Error> stall; // set when the transfer was given up for lack of bytes

    bool head_done = false;
    bool block_has_location = false; // the header block being read names a redirect target
    int status = 0;
    std::deque<std::string> chunks;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool failure_reported = false;

    ~Transfer() { detach(); if (easy) curl_easy_cleanup(easy); curl_slist_free_all(header_list); }

    void detach()
    {
        if (attached)
            curl_multi_remove_handle(session->multi(), easy);
        attached = false;
    }

    void finish_head()
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<int>(code);
        head_done = true;
    }

    template <class Pred>
    void drive_until(Pred pred)
    {
        // Time the caller spent elsewhere is not held against the peer.
        last_activity = Clock::now();
        while (!pred()) {
            if (!session->perform()) {
                abort();
                break;
            }
            if (pred())
                break;
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
            if (idle >= stall_limit) {
                give_up();
                break;
            }
            session->wait(stall_limit - idle);
        }
    }

    bool connected() const
    {
        curl_off_t connect_time = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
        return connect_time > 0 || head_done;
    }

    // Ends a transfer that received nothing within the stall limit.
    void give_up()
    {
        stall = connected() ? stall_error(url, stall_limit) : connect_timeout_error(url, stall_limit);
        abort();
    }

    // Stops the transfer as a network failure would.
    void abort()
    {
        detach();
        chunks.clear();
        done = true;
        result = CURLE_RECV_ERROR;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        self->last_activity = Clock::now();
        std::string_view line(data, size * count);
        if (self->head_done)
            return line.size(); // trailers
        if (starts_with_ignoring_case(line, "HTTP/")) {
            self->block_has_location = false;
        } else if (starts_with_ignoring_case(line, "location:")) {
            self->block_has_location = true;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            // libcurl follows a 3xx with a target itself; 1xx heads are interim.
            bool followed = code >= 300 && code < 400 && code != 304 && self->block_has_location;
            if (code >= 200 && !followed)
                self->finish_head();
        }
        return line.size();
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        self->last_activity = Clock::now();
        if (!self->head_done)
            self->finish_head();
        self->chunks.emplace_back(data, size * count);
        return size * count;
    }

    // A request body on its way out counts as activity too.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
    {
        auto* self = static_cast<Transfer*>(user);
        if (uploaded != self->uploaded) {
            self->uploaded = uploaded;
            self->last_activity = Clock::now();
        }
        return 0;
    }
};

bool Session::perform()
{
    int running = 0;
    CURLMcode code = curl_multi_perform(m_multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        transfer->done = true;
        transfer->result = message->data.result;
    }
    return code == CURLM_OK;
}

Response::Response(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return m_transfer->status; }

Result<std::optional<std::string>, Error> Response::next_chunk()
{
    Transfer& t = *m_transfer;
    if (t.chunks.empty() && !t.done)
        t.drive_until([&] { return !t.chunks.empty() || t.done; });
    if (!t.chunks.empty()) {
        if (fault_hits(faults::Step::Chunk)) {
            t.abort();
            t.failure_reported = true;
            return Err{body_error()};
        }
        std::string chunk = std::move(t.chunks.front());
        t.chunks.pop_front();
        return std::optional<std::string>(std::move(chunk));
    }
    if (t.result != CURLE_OK && !t.failure_reported) {
        t.failure_reported = true;
        return Err{t.stall ? *t.stall : body_error()};
    }
    return std::optional<std::string>();
}

Result<std::string, Error> Response::read_all()
{
    std::string body;
    while (true) {
        auto chunk = next_chunk();
        if (!chunk.ok())
            return Err{std::move(chunk).error()};
        if (!chunk.value())
            return body;
        body += *chunk.value();
    }
}

Client::Client() : m_session(std::make_shared<Session>()), m_stall_limit(stall_limit_of_this_process()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response, Error> Client::send(const Request& request)
{
    TRY(check_headers(request.headers));
    TRY(check_url(request.url));
    if (fault_hits(faults::Step::Send) || !m_session->multi())
        return Err{sending_error(request.url)};

    auto t = std::make_unique<Transfer>();
    t->session = m_session;
    t->url = request.url;
    t->stall_limit = m_stall_limit;
    t->easy = curl_easy_init();
    if (!t->easy)
        return Err{sending_error(request.url)};

    for (const auto& header : request.headers)
        t->header_list = curl_slist_append(t->header_list, (header.name + ": " + header.value).c_str());
    CURL* easy = t->easy;
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_stall_limit.count()));
    if (request.method == Method::Post) {
        t->body = request.body;
        // libcurl would otherwise hold larger bodies back for a "100 Continue" that some servers
        // never send.
        t->header_list = curl_slist_append(t->header_list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

    if (curl_multi_add_handle(m_session->multi(), easy) != CURLM_OK)
        return Err{sending_error(request.url)};
    t->attached = true;

    Transfer& transfer = *t;
    transfer.drive_until([&] { return transfer.head_done || transfer.done; });
    if (!transfer.head_done) {
        if (transfer.stall)
            return Err{*transfer.stall};
        if (transfer.result == CURLE_OPERATION_TIMEDOUT)
            return Err{connect_timeout_error(request.url, m_stall_limit)};
        if (transfer.result == CURLE_TOO_MANY_REDIRECTS)
            return Err{Error{"error following redirect for url (" + request.url + ")"}};
        if (transfer.result != CURLE_OK)
            return Err{sending_error(request.url)};
        transfer.finish_head();
    }
    return Response(std::move(t));
}

std::string status_text(int status)
{
    const char* phrase = nullptr;
    switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
    }
    return std::to_string(status) + " " + phrase;
}

} // namespace platform::http
