/*
 * Counts the CPUs the affinity mask allows, else the machine's, never answering 0.
 */
#include "platform/processors/processors.h"

#include <sched.h>

#include <thread>

namespace platform {

std::size_t usable_processors()
{
    cpu_set_t allowed;
    // Pid 0 asks for the calling thread's mask.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

} // namespace platform
