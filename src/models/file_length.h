// Inside the models module: the one existence check of a model file, shared by the status and the
// download so both count the same files.
#pragma once

#include "platform/base/result.h"
#include "platform/files/files.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace models {

// The length of a regular file that exists in `folder`, nothing when there is none (a link there is
// not followed and, like a FIFO or a folder, is no model file, as loading refuses it), or the
// file-system error.
platform::Result<std::optional<uint64_t>> length_if_present(const platform::files::Folder& folder, std::string_view name);

} // namespace models
