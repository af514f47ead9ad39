// The listener of a stand-in HTTP server on loopback, its listen loop on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

class Listener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { stop(); }

    // Binds `http`, its routes set, to 127.0.0.1 at `port` (0: a free one) and returns once it is
    // running: stop() does nothing to a server that is not running yet. port() is -1 when the port
    // cannot be bound, and then nothing runs.
    void start(httplib::Server& http, int port = 0)
    {
        m_http = &http;
        m_port = port == 0 ? http.bind_to_any_port("127.0.0.1") : http.bind_to_port("127.0.0.1", port) ? port : -1;
        if (m_port <= 0)
            return;
        m_thread = std::thread([&http] { http.listen_after_bind(); });
        for (int i = 0; i < 5000 && !http.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops the server and waits for its listen loop to end.
    void stop()
    {
        if (m_http)
            m_http->stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server* m_http = nullptr;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace test_support
