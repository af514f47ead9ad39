// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace platform {

// The processors in the process's affinity mask, which a container or taskset can make smaller
// than the machine; else all of the machine's; at least 1.
std::size_t usable_processors();

} // namespace platform
