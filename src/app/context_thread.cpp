/*
 * The builder runs on a pthread that is joined straight away. The thread and the caller share a
 * ContextJob that lives on the caller's stack: the thread stores either the built context or the
 * exception's text in it, and the caller reads it only after the join.
 */
#include "src/app/context_thread.h"

#include "src/app/fatal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace app {

namespace {

// Written only by the thread; the caller reads it after pthread_join.
struct ContextJob {
    const std::function<platform::AppContext()>* build;
    std::optional<platform::AppContext> context;
    std::optional<std::string> panic;
};

void* build_context(void* data)
{
    auto& job = *static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "app-context");
    try {
        // Catching here stops an exception from leaving the thread function, which would end the
        // process without the message below.
        job.context.emplace((*job.build)());
    } catch (const std::exception& error) {
        job.panic = error.what();
    } catch (...) {
        job.panic = "unknown exception";
    }
    return nullptr;
}

// Turns newlines and carriage returns into spaces so the panic message stays on one line of
// standard error.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

platform::AppContext build_context_on_thread(const std::function<platform::AppContext()>& build)
{
    ContextJob job{&build, std::nullopt, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // If the stack size cannot be set, pthread_create is skipped and that error code reaches the
    // fatal call.
    int error = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
    pthread_t thread;
    if (error == 0)
        error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    if (job.panic || !job.context) {
        // Standard output is flushed before the message and the exit.
        std::fflush(stdout);
        std::fprintf(stderr, "the generated application context panicked during its creation: %s\n",
                     one_line(job.panic.value_or("no context")).c_str());
        std::exit(CONTEXT_PANIC_EXIT_CODE);
    }
    return std::move(*job.context);
}

} // namespace app
