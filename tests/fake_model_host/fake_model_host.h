// A stand-in model-hosting site for tests: a real HTTP server on 127.0.0.1 (a free port) that
// answers GET requests by path, as a file host does, and records every request it receives.
// Test-only; nothing in the product links it.
//
// Per path, a test sets one of:
//   a file      200 with Content-Length (or, asked for, without any length: the body chunked, one
//               HTTP chunk per piece) and the bytes, optionally in pieces of a given size (each
//               written on its own, with an optional pause after it), optionally breaking the
//               connection (in the middle of a chunk), or holding until release(), once a number
//               of body bytes went out
//   a status    that status (404, 500, ...) with a short text body
//   a redirect  302 to another path of this server
// Any other path gets 404.
//
// Threads: the server answers on its own threads; every method may be called from any thread.
// Bounds: a held body waits at most HOLD_LIMIT for release().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_model_host {

// A held body goes on by itself after this long, so a test that forgets release() still ends.
inline constexpr std::chrono::seconds HOLD_LIMIT{10};

struct Delivery {
    std::size_t piece_size = 0;                 // 0: the whole body in one write
    std::chrono::milliseconds pause{0};         // after each piece
    std::optional<std::size_t> break_after{};   // close the connection after this many body bytes
    std::optional<std::size_t> hold_after{};    // after this many body bytes, wait for release()
    bool without_length = false;                // no Content-Length: Transfer-Encoding chunked
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // url() + path
    std::string url_of(const std::string& path) const;

    void serve(const std::string& path, std::string body, Delivery delivery = {});
    void fail(const std::string& path, int status);
    void redirect(const std::string& from, const std::string& to);

    // Lets every held body go on (and later ones not wait).
    void release();
    // Waits until some response has reached its hold; false when none did within `limit`.
    bool wait_for_hold(std::chrono::milliseconds limit) const;

    // The paths of the requests received, in order.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace fake_model_host
