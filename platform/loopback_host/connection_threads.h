// httplib's task queue for the loopback host: a thread per connection, at most
// MAX_CONNECTION_THREADS at once. httplib's own pool has a fixed number of threads, and a streamed
// call holds its connection's thread until its answer, so a few waiting calls would starve the
// rest. At the bound, the accept loop waits for a thread to end.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::loopback {

// A page opens a handful of connections; more than this is a runaway client, not the UI.
inline constexpr std::size_t MAX_CONNECTION_THREADS = 64;

class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override
    {
        auto state = m_state;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->active < MAX_CONNECTION_THREADS; });
            ++state->active;
        }
        auto run = [state](const std::function<void()>& job) {
            job();
            std::lock_guard lock(state->mutex);
            --state->active;
            state->changed.notify_all();
        };
        try {
            std::thread([run, fn] { run(fn); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: serve the connection on the accept thread rather than drop it.
            run(fn);
        }
    }

    void shutdown() override
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->active == 0; });
    }

private:
    // Shared with the threads, which may still unwind after shutdown() returned.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t active = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace platform::loopback
