// Where the data directory is: the folder "data" beside the executable when an entry named
// "portable" stands beside it, otherwise the per-user application-data folder. Decided anew on
// every call (nothing cached); creates nothing. Any thread.
#pragma once

#include "platform/paths/paths.h"

#include <filesystem>

namespace portable {

// True when an entry (file, folder, anything) named "portable" exists beside the executable;
// false when it does not or cannot be examined, or the executable's path is unknown.
bool is_portable();

// The data directory. Ends the process with "failed to get app data dir: <reason>" when the
// per-user folder is needed and the resolver cannot give it.
std::filesystem::path data_dir(const platform::PathResolver& resolver);

} // namespace portable
