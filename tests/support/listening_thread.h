// The listen loop of a stand-in server on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace test_support {

// Runs `http`, already bound, on a new thread and returns once it is running: stop() does nothing
// to a server that is not running yet. The caller stops the server and joins the thread.
inline std::thread start_listening(httplib::Server& http)
{
    std::thread thread([&http] { http.listen_after_bind(); });
    for (int i = 0; i < 5000 && !http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

} // namespace test_support
