// A stand-in OpenAI-compatible endpoint for tests: a real HTTP server on 127.0.0.1 (a free port
// unless one is asked for) that speaks the wire protocol the chat client and the remote embedder
// use, and records every request it receives. Test-only; nothing in the product links it.
//
// Routes (any path prefix, so a base URL ".../v1" works as well as the bare server URL):
//   POST <prefix>/chat/completions  streams server-sent events: a role-only first delta, one
//                                   content delta per answer piece, a finish chunk without content,
//                                   a usage chunk with empty choices, then "data: [DONE]".
//   POST <prefix>/embeddings        {"object":"list","data":[{"object":"embedding","index":i,
//                                   "embedding":[...]}],"model":...,"usage":...}, one vector per
//                                   input: a hashed bag of words (ASCII letters and digits,
//                                   lower-cased, and bytes above 0x7F form words; each distinct word
//                                   sets component FNV-1a(word) mod dimensions to 1), scaled to
//                                   length 1, so the more words two texts share, the closer they
//                                   are. A text without words gets the unit vector of component 0.
//
// Behaviour per request, chosen by the header "X-Fake-Behaviour" or else by the request's "model":
//   status-<code>   that status, with an OpenAI-style JSON error body naming it
//   html            200 with an HTML page (text/html)
//   stream-error    chat: 200 and one event carrying an OpenAI error object (QUOTA_MESSAGE)
//   completion      chat: 200 with a non-streamed completion (application/json)
//   empty-body      chat: 200 with an empty body
//   hang            the request is accepted and never answered (until release() or HOLD_LIMIT)
//   break-<n>       chat: the connection breaks after n answer pieces; embeddings: after n bytes
//   slow-<ms>       chat: a pause of <ms> (at most 2000) after every event
//   echo            chat: the answer is the content of the last message, word by word
//   dims-<n>        embeddings: vectors of n components
//   recorded-<f>    chat: replays the recorded body <f> of the test data (sse/<f>)
//   anything else   chat: DEFAULT_ANSWER word by word; embeddings: vectors of the server's dimensions
// A test in the same process can instead script the exact reply of a route (status, content type,
// the body as pieces written one chunk each, pauses, a break or a hold after n pieces).
//
// Standalone: the executable `fake-openai [--port N] [--dimensions N]` prints its URL
// (http://127.0.0.1:<port>) on one line of standard output and serves until SIGINT or SIGTERM.
//
// Threads: the server answers on its own threads; every method may be called from any thread.
// Bounds: a held reply waits at most HOLD_LIMIT for release(); pauses are the test's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_openai {

inline constexpr std::string_view DEFAULT_ANSWER = "The document explains this on its first page [1].";
inline constexpr std::size_t DEFAULT_DIMENSIONS = 1536;
inline constexpr std::string_view QUOTA_MESSAGE = "You exceeded your current quota, please check your plan and billing details.";
// A held reply goes on by itself after this long, so a test that forgets release() still ends.
inline constexpr std::chrono::seconds HOLD_LIMIT{10};

enum class Route { ChatCompletions, Embeddings };

// The exact reply a test scripts for a route.
struct Reply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::string> pieces;            // the body, each written (and flushed) as one HTTP chunk
    std::chrono::milliseconds pause{0};         // after each piece
    std::optional<std::size_t> break_after;     // close the connection after this many pieces, the body unfinished
    std::optional<std::size_t> hold_after;      // after this many pieces, wait for release()

    // 200, text/event-stream, the body in these pieces.
    static Reply stream(std::vector<std::string> pieces);
    // That status with a body of one piece.
    static Reply with_status(int status, std::string body, std::string content_type = "text/plain");
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // exactly as received

    // The first header of that name (names compare without case).
    std::optional<std::string> header(std::string_view name) const;
};

// The streamed body of a completion whose answer pieces are `contents`, as the real endpoint sends
// it: role-only first delta, content deltas, finish chunk, usage chunk with empty choices, [DONE].
std::string sse_stream(const std::vector<std::string>& contents);
// The events of that body, one string per event ("data: ...\n\n").
std::vector<std::string> sse_events(const std::vector<std::string>& contents);
// `body` cut into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> split_every(std::string_view body, std::size_t size);
// The words of `text` with the blank before each kept: "a b" gives "a", " b".
std::vector<std::string> answer_pieces(std::string_view text);
// The embedding the server gives `text`.
std::vector<float> bag_of_words_vector(std::string_view text, std::size_t dimensions);
// A recorded body of the test data, sse/<file_name>; nullopt when it cannot be read.
std::optional<std::string> recorded_body(std::string_view file_name);

class Server {
public:
    struct Options {
        int port = 0; // 0: a free port
        std::size_t dimensions = DEFAULT_DIMENSIONS;
    };

    Server();
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    int port() const;

    // Every later request to `route` gets `reply`, whatever its behaviour, until clear_script.
    void script(Route route, Reply reply);
    void clear_script(Route route);
    // Lets every held reply go on (and later ones not wait).
    void release();
    // How many held replies went on by themselves after HOLD_LIMIT: a client that waits for the
    // whole body before handing on its first piece makes this count.
    std::size_t hold_timeouts() const;

    std::vector<ReceivedRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace fake_openai
