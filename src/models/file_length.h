// Inside the models module: the one existence check of a model file, shared by the status and the
// download so both count the same files.
#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace models {

// The length of a file that exists (following symbolic links), nothing when it does not, or the
// file-system error.
platform::Result<std::optional<uint64_t>> length_if_present(const std::filesystem::path& path);

} // namespace models
