// The main loop: GLib's default main context, run on the thread that created the MainLoop (the
// process's main thread). The window host's GTK runs on the same context; headless, nothing else
// does. dispatch() and quit() may be called from any thread; run() only on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace platform {

class MainLoop {
public:
    // The calling thread becomes the main-loop thread.
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Queues fn to run on the loop thread; functions run one at a time, in the order queued.
    // Functions queued before run() starts wait for it.
    void dispatch(std::function<void()> fn);

    bool is_loop_thread() const { return std::this_thread::get_id() == m_loop_thread; }

    // Runs the loop until quit(); returns at once when quit() came first.
    void run();
    void quit();

    // Makes SIGINT and SIGTERM quit the loop (the headless host's way to end).
    void quit_on_signals();

    struct Queue;

private:
    std::thread::id m_loop_thread;
    std::shared_ptr<Queue> m_queue;
};

} // namespace platform
