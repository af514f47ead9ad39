// The async runtime: a pool of task threads (async commands and their channels), a pool for
// blocking work (model inference, file hashing, waits on the desktop) and a serial lane (work that
// must run one at a time in the order submitted, such as keyring calls). The pools grow on demand
// up to their bound and keep their threads until shutdown. The spawn functions may be called from
// any thread and return a std::future of the function's result; dropping the future does not wait
// for the task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace platform {

// A FIFO queue of jobs run by up to `max_threads` threads, started as jobs arrive.
class WorkerPool {
public:
    WorkerPool(std::string name, std::size_t max_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False (and the job is dropped unrun) after shutdown began. Throws, keeping nothing, when the
    // job would need a thread that cannot be started and no other runs.
    bool post(std::function<void()> job);

    // Stops taking jobs, drops the queued ones and waits up to `grace` for running jobs to end.
    // True when every thread ended; otherwise the rest are left to end on their own.
    bool shutdown(std::chrono::milliseconds grace);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class Runtime {
public:
    Runtime();

    template <class F>
    auto spawn(F fn) -> std::future<std::invoke_result_t<F>> { return submit(m_tasks, std::move(fn)); }

    template <class F>
    auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> { return submit(m_blocking, std::move(fn)); }

    // Runs after every job spawned on the lane before it has ended, on the lane's one thread.
    template <class F>
    auto spawn_serial(F fn) -> std::future<std::invoke_result_t<F>> { return submit(m_serial, std::move(fn)); }

    // Every pool, tasks first; true when every thread ended within `grace`.
    bool shutdown(std::chrono::milliseconds grace);

private:
    template <class F>
    static auto submit(WorkerPool& pool, F fn) -> std::future<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        // A job dropped by shutdown destroys the task unrun, so its future reports broken_promise.
        pool.post([task] { (*task)(); });
        return future;
    }

    WorkerPool m_tasks;
    WorkerPool m_blocking;
    WorkerPool m_serial;
};

} // namespace platform
