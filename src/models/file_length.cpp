#include "src/models/file_length.h"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace models {

platform::Result<std::optional<uint64_t>> length_if_present(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return std::optional<uint64_t>(static_cast<uint64_t>(info.st_size));
    if (errno == ENOENT || errno == ENOTDIR)
        return std::optional<uint64_t>();
    return platform::Err{fmt::format("cannot read the metadata of {}: {}", path.string(),
                                     std::error_code(errno, std::generic_category()).message())};
}

} // namespace models
