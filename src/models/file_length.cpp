/*
 * Measures one model file through the already open folder descriptor, without following a link.
 * Because the status and the download share this check, they agree on which files count as
 * present.
 */
#include "src/models/file_length.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace models {

platform::Result<std::optional<uint64_t>> length_if_present(const platform::files::Folder& folder, std::string_view name)
{
    struct stat info {};
    const std::string file(name);
    if (::fstatat(folder.fd(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(info.st_mode) ? std::optional<uint64_t>(static_cast<uint64_t>(info.st_size)) : std::nullopt;
    // ENOENT (no entry) and ENOTDIR (a path part that is not a folder) both mean the file is
    // absent, not that an error occurred.
    if (errno == ENOENT || errno == ENOTDIR)
        return std::optional<uint64_t>();
    return platform::Err{fmt::format("cannot read the metadata of {}: {}", (folder.path() / name).string(),
                                     std::error_code(errno, std::generic_category()).message())};
}

} // namespace models
