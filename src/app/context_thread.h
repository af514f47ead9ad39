// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// When the thread cannot start the process ends with "unable to create thread with 8MiB stack";
// when building throws, one line on standard error says the generated application context
// panicked during its creation and the process exits with code 101.
#pragma once

#include "platform/context/context.h"

#include <cstddef>
#include <functional>

namespace app {

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8u << 20;
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;

platform::AppContext build_context_on_thread(const std::function<platform::AppContext()>& build);

} // namespace app
