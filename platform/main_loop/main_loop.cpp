// dispatch() keeps its own FIFO queue and one idle source that drains it, so functions run in the
// order queued whatever GLib does with sources of equal priority. The queue outlives the MainLoop
// through the shared pointer the idle source holds.
#include "platform/main_loop/main_loop.h"

#include "platform/log/log.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace platform {

struct MainLoop::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> functions;
    bool scheduled = false;
    GMainLoop* loop = nullptr;
    std::vector<guint> signal_sources;
};

namespace {

gboolean drain(gpointer data)
{
    auto& queue = *static_cast<std::shared_ptr<MainLoop::Queue>*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->mutex);
        batch.swap(queue->functions);
        queue->scheduled = false;
    }
    for (auto& fn : batch) {
        // A dispatched function is a boundary: whatever it throws must not end the loop.
        try {
            fn();
        } catch (const std::exception& error) {
            log::error("quorel_pdf_lib::platform", "a main-loop function failed: {}", error.what());
        } catch (...) {
            log::error("quorel_pdf_lib::platform", "a main-loop function failed");
        }
    }
    return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::shared_ptr<MainLoop::Queue>*>(data); }

gboolean quit_loop(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_CONTINUE;
}

} // namespace

MainLoop::MainLoop() : m_loop_thread(std::this_thread::get_id()), m_queue(std::make_shared<Queue>())
{
    m_queue->loop = g_main_loop_new(nullptr, FALSE);
}

MainLoop::~MainLoop()
{
    for (guint source : m_queue->signal_sources)
        g_source_remove(source);
    g_main_loop_unref(m_queue->loop);
}

void MainLoop::dispatch(std::function<void()> fn)
{
    std::lock_guard lock(m_queue->mutex);
    m_queue->functions.push_back(std::move(fn));
    if (m_queue->scheduled)
        return;
    m_queue->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<Queue>(m_queue), release);
}

void MainLoop::run() { g_main_loop_run(m_queue->loop); }

void MainLoop::quit() { g_main_loop_quit(m_queue->loop); }

void MainLoop::quit_on_signals()
{
    for (int signal : {SIGINT, SIGTERM})
        m_queue->signal_sources.push_back(g_unix_signal_add(signal, quit_loop, m_queue->loop));
}

} // namespace platform
