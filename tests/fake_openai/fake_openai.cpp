/*
 * Serves a fake OpenAI-style HTTP endpoint for tests: each POST to a chat or embeddings path is
 * recorded, then answered either by a Reply a test scripted for that route or by a Reply built
 * from the request's behaviour name (the header first, else the JSON "model"). Every answer, built
 * or scripted, goes through Impl::answer, which writes the Reply's pieces as chunks and applies
 * its pause, hold and break. One mutex guards the recorded requests, the scripts, the release flag
 * and the hold-timeout count, so tests on other threads can script, release and read while
 * handlers run. The free functions build the streamed events, word pieces and hashed embeddings
 * that both the server and the tests use.
 */
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/listening_thread.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fake_openai {

namespace {

using Json = nlohmann::ordered_json;

// The longest pause "slow-<ms>" grants, so a typo cannot stall a browser test for minutes.
constexpr long MAX_SLOW_MS = 2000;
constexpr std::string_view BEHAVIOUR_HEADER = "X-Fake-Behaviour";
constexpr std::string_view HTML_PAGE =
    "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body><h1>Welcome</h1><p>This is not an API.</p></body></html>\n";

// Compares byte by byte after lower-casing; the cast to unsigned char keeps tolower defined for
// bytes above 0x7F, which are negative as plain char on many platforms.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Frames one JSON object as a server-sent event: the "data: " field, the compact JSON, then the
// blank line that ends the event.
std::string event(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// Wraps choices in the chunk envelope every streamed event shares; id, timestamp and model never
// vary, so two calls with the same contents give byte-identical events.
Json chunk_with(Json choices)
{
    return Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1727346142},
                {"model", "fake-openai"}, {"choices", std::move(choices)}};
}

// A one-element choices array at index 0; finish_reason is null for content deltas and "stop" for
// the final chunk.
Json choice(Json delta, Json finish_reason)
{
    return Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
}

// The number after "<prefix>", when `name` is that prefix followed by decimal digits only.
std::optional<long> number_after(std::string_view name, std::string_view prefix)
{
    // Rejects a missing prefix, an empty number and more than 9 digits; 9 digits stay below
    // 1,000,000,000, so the sum cannot overflow even a 32-bit long. E.g. "break-12" gives 12,
    // while "break-" and "break-1x" give nullopt.
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() - prefix.size() > 9)
        return std::nullopt;
    long value = 0;
    for (char c : name.substr(prefix.size())) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Error body shaped like an OpenAI error object, naming the status in message and code: status-429
// gives {"error":{"message":"fake-openai: status 429","type":"fake_error","code":429}}.
Reply status_reply(int status)
{
    Json body{{"error", {{"message", "fake-openai: status " + std::to_string(status)}, {"type", "fake_error"}, {"code", status}}}};
    return Reply::with_status(status, body.dump(), "application/json");
}

// 64-bit FNV-1a over the word's bytes: start from the offset basis, XOR each byte in, then
// multiply by the FNV prime; the result picks the embedding component.
std::uint64_t fnv1a(std::string_view word)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : word) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

// The other fields keep their defaults: 200, text/event-stream, no pause, break or hold.
Reply Reply::stream(std::vector<std::string> pieces)
{
    Reply reply;
    reply.pieces = std::move(pieces);
    return reply;
}

// The whole body becomes one piece, so it is written as a single chunk.
Reply Reply::with_status(int status, std::string body, std::string content_type)
{
    Reply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    reply.pieces = {std::move(body)};
    return reply;
}

// Linear scan in arrival order, so when a name repeats the first value wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

// Builds the events in the order the real stream uses: a role-only delta with empty content, one
// delta per entry of contents, an empty delta with finish_reason "stop", a usage chunk with an
// empty choices array, then the [DONE] sentinel. For contents {"a", " b"} that is 6 events, and
// usage reports 2 completion tokens and 16 total against a fixed 14 prompt tokens.
std::vector<std::string> sse_events(const std::vector<std::string>& contents)
{
    std::vector<std::string> events;
    events.push_back(event(chunk_with(choice({{"role", "assistant"}, {"content", ""}}, nullptr))));
    for (const auto& content : contents)
        events.push_back(event(chunk_with(choice({{"content", content}}, nullptr))));
    events.push_back(event(chunk_with(choice(Json::object(), "stop"))));
    Json usage = chunk_with(Json::array());
    usage["usage"] = {{"prompt_tokens", 14}, {"completion_tokens", contents.size()}, {"total_tokens", 14 + contents.size()}};
    events.push_back(event(usage));
    events.push_back("data: [DONE]\n\n");
    return events;
}

// The concatenation of sse_events, i.e. the body as one read would see it.
std::string sse_stream(const std::vector<std::string>& contents)
{
    std::string body;
    for (const auto& e : sse_events(contents))
        body += e;
    return body;
}

// Each substr is clamped at the end: a 1000-byte body with size 512 gives pieces of 512 and 488
// bytes, and an empty body gives none.
std::vector<std::string> split_every(std::string_view body, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += size)
        pieces.emplace_back(body.substr(at, size));
    return pieces;
}

// Each piece runs from the current position through the next word, so the blanks before a word
// stay with it and concatenating the pieces gives back text. Trailing blanks form a piece of their
// own ("a " gives "a", " "), and an empty text gives no pieces.
std::vector<std::string> answer_pieces(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t word = text.find_first_not_of(' ', start);
        std::size_t end = word == std::string_view::npos ? text.size() : text.find(' ', word);
        if (end == std::string_view::npos)
            end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

std::vector<float> bag_of_words_vector(std::string_view text, std::size_t dimensions)
{
    // A requested size of 0 is raised to 1 so the modulo below always has a nonzero divisor.
    std::vector<float> vector(std::max<std::size_t>(dimensions, 1), 0.0f);
    std::string word;
    // Ends the current word: its hash modulo the size picks the component, which is set to 1, not
    // added to.
    auto flush = [&] {
        if (!word.empty())
            vector[fnv1a(word) % vector.size()] = 1.0f; // a repeated word counts once
        word.clear();
    };
    for (unsigned char c : text) {
        // ASCII letters and digits are lower-cased, and bytes above 0x7F join words, so multi-byte
        // UTF-8 letters stay inside a word; every other byte splits.
        if (std::isalnum(c) || c >= 0x80)
            word += static_cast<char>(std::tolower(c));
        else
            flush();
    }
    // Flushes the word that runs to the end of text.
    flush();
    double norm = 0;
    for (float v : vector)
        norm += double(v) * v;
    // No word at all: the unit vector along component 0, so the result has length 1 in every case.
    if (norm == 0) {
        vector[0] = 1.0f;
        return vector;
    }
    // With k distinct components set, each becomes 1/sqrt(k): "Cat cat dog" has two words, so both
    // components are about 0.7071, unless the two words hash to the same component.
    float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& v : vector)
        v *= scale;
    return vector;
}

std::optional<std::string> recorded_body(std::string_view file_name)
{
    // Names containing '/' or ".." are refused, so the path stays inside the sse directory of the
    // test data.
    if (file_name.find('/') != std::string_view::npos || file_name.find("..") != std::string_view::npos)
        return std::nullopt;
    // Binary mode keeps the recorded bytes, line endings included, exactly as stored.
    std::ifstream in(std::string(QUOREL_TESTDATA_DIR) + "/sse/" + std::string(file_name), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Holds the HTTP server, its listener and all state that the request handlers and the public
// methods share.
struct Server::Impl {
    httplib::Server http;
    test_support::Listener listener;
    // Vector size for embeddings unless a dims-<n> behaviour overrides it for one request.
    std::size_t dimensions = DEFAULT_DIMENSIONS;

    // Guards released, hold_timeouts, received and both scripts; mutable so const methods such as
    // requests() can lock it.
    mutable std::mutex mutex;
    std::condition_variable released_changed;
    // Never reset once set, so after release() every later hold returns at once.
    bool released = false;
    // Counts waits that ended by HOLD_LIMIT rather than by release().
    std::size_t hold_timeouts = 0;
    std::vector<ReceivedRequest> received;
    // Scripted replies per route; an empty optional means the route builds its reply from the
    // request.
    std::optional<Reply> chat_script;
    std::optional<Reply> embeddings_script;

    // The copy is built before the lock is taken, so the lock covers only the push.
    void record(const httplib::Request& request)
    {
        ReceivedRequest copy{request.method, request.path, {}, request.body};
        for (const auto& [name, value] : request.headers)
            copy.headers.emplace_back(name, value);
        std::lock_guard lock(mutex);
        received.push_back(std::move(copy));
    }

    // The header wins over the body's model; a body that failed to parse is a discarded value, not
    // an object, so it gives an empty behaviour and the default reply.
    static std::string behaviour_of(const httplib::Request& request, const Json& body)
    {
        if (request.has_header(std::string(BEHAVIOUR_HEADER).c_str()))
            return request.get_header_value(std::string(BEHAVIOUR_HEADER).c_str());
        if (body.is_object() && body.contains("model") && body["model"].is_string())
            return body["model"].get<std::string>();
        return {};
    }

    Reply chat_reply(const httplib::Request& request)
    {
        // Parsing without exceptions: a malformed body yields a discarded value instead of
        // throwing inside the handler.
        Json body = Json::parse(request.body, nullptr, false);
        std::string behaviour = behaviour_of(request, body);
        // The branches are tried in this order and the first match returns, so break- and slow-
        // only shape the default and echo answers built below.
        if (auto code = number_after(behaviour, "status-"))
            return status_reply(static_cast<int>(*code));
        if (behaviour == "html")
            return Reply::with_status(200, std::string(HTML_PAGE), "text/html");
        if (behaviour == "stream-error") {
            Json error{{"error", {{"message", QUOTA_MESSAGE}, {"type", "insufficient_quota"}, {"param", nullptr},
                                  {"code", "insufficient_quota"}}}};
            return Reply::stream({event(error)});
        }
        if (behaviour == "completion") {
            Json completion{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 1727346142},
                            {"model", "fake-openai"},
                            {"choices", Json::array({Json{{"index", 0},
                                                          {"message", {{"role", "assistant"}, {"content", DEFAULT_ANSWER}}},
                                                          {"finish_reason", "stop"}}})}};
            return Reply::with_status(200, completion.dump(), "application/json");
        }
        if (behaviour == "empty-body")
            return Reply::with_status(200, "", "text/event-stream");
        // substr(9) drops the 9 characters of "recorded-"; a file that cannot be read answers 404,
        // and a readable one is sent in 512-byte chunks.
        if (behaviour.starts_with("recorded-")) {
            if (auto recorded = recorded_body(behaviour.substr(9)))
                return Reply::stream(split_every(*recorded, 512));
            return status_reply(404);
        }
        // The default answer, replaced for echo by the last message's content only when that
        // content is a string.
        std::string answer(DEFAULT_ANSWER);
        if (behaviour == "echo" && body.is_object() && body.contains("messages") && body["messages"].is_array()
            && !body["messages"].empty()) {
            const Json& last = body["messages"].back();
            if (last.is_object() && last.contains("content") && last["content"].is_string())
                answer = last["content"].get<std::string>();
        }
        Reply reply = Reply::stream(sse_events(answer_pieces(answer)));
        // break-2 gives break_after 3, so the role-only event and two word events are written and
        // then the connection closes. The behaviour is a single name, so break and slow never
        // combine in one request.
        if (auto n = number_after(behaviour, "break-"))
            reply.break_after = static_cast<std::size_t>(*n) + 1; // the role-only event comes first
        // The pause is capped at MAX_SLOW_MS: slow-5000 pauses 2000 ms after each event.
        if (auto ms = number_after(behaviour, "slow-"))
            reply.pause = std::chrono::milliseconds(std::min(*ms, MAX_SLOW_MS));
        return reply;
    }

    Reply embeddings_reply(const httplib::Request& request)
    {
        Json body = Json::parse(request.body, nullptr, false);
        std::string behaviour = behaviour_of(request, body);
        if (auto code = number_after(behaviour, "status-"))
            return status_reply(static_cast<int>(*code));
        if (behaviour == "html")
            return Reply::with_status(200, std::string(HTML_PAGE), "text/html");
        // A body that is not an object holding input answers 400, as does an input that is neither
        // a string nor an array of strings.
        if (!body.is_object() || !body.contains("input"))
            return status_reply(400);
        // A single string input is treated as a one-element array, so both forms give a data list.
        Json inputs = body["input"].is_string() ? Json::array({body["input"]}) : body["input"];
        if (!inputs.is_array() || !std::all_of(inputs.begin(), inputs.end(), [](const Json& i) { return i.is_string(); }))
            return status_reply(400);

        std::size_t dims = dimensions;
        // dims-0 is ignored and keeps the server's size.
        if (auto n = number_after(behaviour, "dims-"); n && *n > 0)
            dims = static_cast<std::size_t>(*n);
        Json data = Json::array();
        std::size_t words = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::string text = inputs[i].get<std::string>();
            // Usage counts the pieces answer_pieces makes of each input, summed over all inputs,
            // as both prompt and total tokens.
            words += answer_pieces(text).size();
            data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", bag_of_words_vector(text, dims)}});
        }
        // The request's model is echoed back, or "fake" when none is given.
        Json response{{"object", "list"}, {"data", std::move(data)}, {"model", body.value("model", Json("fake"))},
                      {"usage", {{"prompt_tokens", words}, {"total_tokens", words}}}};
        std::string text = response.dump();
        Reply reply = Reply::with_status(200, text, "application/json");
        // break-<n> sends the first n bytes of the JSON (at most all of it) as one chunk;
        // break_after 1 then closes the connection before the rest, so break-10 sends 10 bytes and
        // no terminating chunk.
        if (auto n = number_after(behaviour, "break-")) {
            reply.pieces = {text.substr(0, std::min<std::size_t>(*n, text.size())), text.substr(std::min<std::size_t>(*n, text.size()))};
            reply.break_after = 1;
        }
        return reply;
    }

    // "hang": the request stays unanswered, its head unsent, until release() (or HOLD_LIMIT).
    bool hangs(const httplib::Request& request)
    {
        if (behaviour_of(request, Json::parse(request.body, nullptr, false)) != "hang")
            return false;
        wait_for_release();
        return true;
    }

    void wait_for_release()
    {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns false only when HOLD_LIMIT passed with released still
        // false, which is the case counted.
        if (!released_changed.wait_for(lock, HOLD_LIMIT, [&] { return released; }))
            ++hold_timeouts;
    }

    void answer(Reply reply, httplib::Response& response)
    {
        // The status is set now; the body goes out later, when the server calls the content
        // provider.
        response.status = reply.status;
        // The provider outlives this call, so the reply moves into a shared_ptr the lambda copies;
        // the lambda also keeps this, so Impl must outlive every answer in progress.
        auto shared = std::make_shared<Reply>(std::move(reply));
        response.set_chunked_content_provider(shared->content_type, [this, shared](std::size_t, httplib::DataSink& sink) {
            // The provider writes the whole body in its first call, ignoring the offset; each
            // piece is one write, hence one chunk.
            for (std::size_t i = 0; i < shared->pieces.size(); ++i) {
                // The hold and break checks come before piece i is written, so hold_after 2 sends
                // pieces 0 and 1 and then waits.
                if (shared->hold_after && *shared->hold_after == i)
                    wait_for_release();
                if (shared->break_after && *shared->break_after == i)
                    return false;
                const std::string& piece = shared->pieces[i];
                // Empty pieces are skipped, so an empty body sends no chunk; a failed write means
                // the peer is gone and the rest of the body is abandoned.
                if (!piece.empty() && !sink.write(piece.data(), piece.size()))
                    return false;
                if (shared->pause.count() > 0)
                    std::this_thread::sleep_for(shared->pause);
            }
            // A hold or break count at or past the number of pieces applies after the last piece,
            // before done() ends the body.
            if (shared->hold_after && *shared->hold_after >= shared->pieces.size())
                wait_for_release();
            if (shared->break_after && *shared->break_after >= shared->pieces.size())
                return false; // the connection closes without the last chunk
            sink.done();
            return true;
        });
    }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : m_impl(std::make_unique<Impl>())
{
    // The server writes to sockets whose peer may have gone (a client that stops reading early).
    std::signal(SIGPIPE, SIG_IGN);
    Impl& impl = *m_impl;
    impl.dimensions = options.dimensions;
    // Disables Nagle's delay so each small chunk leaves at once, letting a client see a piece
    // before the rest is sent.
    impl.http.set_tcp_nodelay(true);
    // Each endpoint answers with its script when one is set, else with its own reply (or 503 while
    // it hangs).
    auto endpoint = [&impl](std::optional<Reply> Impl::*script, Reply (Impl::*reply)(const httplib::Request&)) {
        // impl is captured by reference; it lives in m_impl, whose address does not change while
        // the server runs.
        return [&impl, script, reply](const httplib::Request& request, httplib::Response& response) {
            impl.record(request);
            std::optional<Reply> scripted;
            {
                std::lock_guard lock(impl.mutex);
                // Copied under the lock, so a concurrent script() or clear_script() cannot change
                // the reply mid-request, and each request plays the whole script.
                scripted = impl.*script;
            }
            // Only unscripted requests can hang; a scripted reply is answered even when the
            // behaviour says hang.
            if (!scripted && impl.hangs(request)) {
                response.status = 503;
                return;
            }
            impl.answer(scripted ? *scripted : (impl.*reply)(request), response);
        };
    };
    // The capture group lets any prefix precede the route, so ".../v1/chat/completions" matches as
    // well as "/chat/completions".
    impl.http.Post(R"((.*)/chat/completions)", endpoint(&Impl::chat_script, &Impl::chat_reply));
    impl.http.Post(R"((.*)/embeddings)", endpoint(&Impl::embeddings_script, &Impl::embeddings_reply));

    impl.listener.start(impl.http, options.port);
}

Server::~Server()
{
    // Releasing first means no handler is still blocked in a hold when the listener is stopped.
    release();
    m_impl->listener.stop();
}

std::string Server::url() const { return m_impl->listener.url(); }
int Server::port() const { return m_impl->listener.port(); }

// The conditional yields the chosen optional as an lvalue to assign; requests that copy the script
// afterwards get the new reply.
void Server::script(Route route, Reply reply)
{
    std::lock_guard lock(m_impl->mutex);
    (route == Route::ChatCompletions ? m_impl->chat_script : m_impl->embeddings_script) = std::move(reply);
}

void Server::clear_script(Route route)
{
    std::lock_guard lock(m_impl->mutex);
    (route == Route::ChatCompletions ? m_impl->chat_script : m_impl->embeddings_script).reset();
}

void Server::release()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->released = true;
    }
    // The flag is set under the lock before notifying, so a waiter re-checking its predicate sees
    // it; notify_all wakes every held handler at once.
    m_impl->released_changed.notify_all();
}

std::size_t Server::hold_timeouts() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hold_timeouts;
}

std::vector<ReceivedRequest> Server::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    // Returns a copy, so the caller can read it while handlers keep appending.
    return m_impl->received;
}

} // namespace fake_openai
