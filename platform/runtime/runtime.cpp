// WorkerPool: jobs wait in a FIFO queue; a new thread starts when a job arrives, no thread is idle
// and the bound is not reached. Threads hold the shared state, so threads left running after a
// timed-out shutdown never touch freed memory.
#include "platform/runtime/runtime.h"

#include "platform/log/log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// Async command bodies block their thread while they stream (chat, downloads), so the task pool
// allows many at once instead of one per core.
constexpr std::size_t MAX_TASK_THREADS = 64;
// Blocking work is CPU-bound (inference, hashing); more threads than this only contend.
constexpr std::size_t MAX_BLOCKING_THREADS = 16;

} // namespace

struct WorkerPool::State {
    std::string name;
    std::size_t max_threads;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t live = 0;
    bool stopping = false;
};

namespace {

void work(std::shared_ptr<WorkerPool::State> state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->work.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        --state->idle;
        if (state->stopping)
            break;
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            log::error("quorel_pdf_lib::platform", "a {} job failed: {}", state->name, error.what());
        } catch (...) {
            log::error("quorel_pdf_lib::platform", "a {} job failed", state->name);
        }
        job = nullptr; // the job's captures die outside the lock too
        lock.lock();
    }
    --state->live;
    state->ended.notify_all();
}

} // namespace

WorkerPool::WorkerPool(std::string name, std::size_t max_threads) : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
    m_state->max_threads = std::max<std::size_t>(1, max_threads);
}

WorkerPool::~WorkerPool() { shutdown(std::chrono::milliseconds::zero()); }

bool WorkerPool::post(std::function<void()> job)
{
    // A job given back is destroyed outside the lock, as a job's captures always are.
    std::function<void()> refused;
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping)
        return false;
    m_state->jobs.push_back(std::move(job));
    if (m_state->idle < m_state->jobs.size() && m_state->threads.size() < m_state->max_threads) {
        try {
            m_state->threads.emplace_back(work, m_state);
            // The new thread waits for this lock before it can end.
            ++m_state->live;
        } catch (...) {
            // A running thread takes the job once it is free; with none, nobody would: the job goes
            // back to the caller with the failure.
            if (m_state->threads.empty()) {
                refused = std::move(m_state->jobs.back());
                m_state->jobs.pop_back();
                throw;
            }
        }
    }
    m_state->work.notify_one();
    return true;
}

bool WorkerPool::shutdown(std::chrono::milliseconds grace)
{
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    bool all_ended;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->jobs);
        m_state->work.notify_all();
        all_ended = m_state->ended.wait_for(lock, grace, [&] { return m_state->live == 0; });
        threads.swap(m_state->threads);
    }
    for (auto& thread : threads) {
        if (all_ended)
            thread.join();
        else
            thread.detach();
    }
    return all_ended;
}

Runtime::Runtime()
    : m_tasks("task", MAX_TASK_THREADS), m_blocking("blocking", MAX_BLOCKING_THREADS), m_serial("serial", 1)
{
}

bool Runtime::shutdown(std::chrono::milliseconds grace)
{
    bool tasks = m_tasks.shutdown(grace);
    bool blocking = m_blocking.shutdown(grace);
    bool serial = m_serial.shutdown(grace);
    return tasks && blocking && serial;
}

} // namespace platform
