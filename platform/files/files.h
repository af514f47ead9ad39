// Whole-file reads, crash-safe whole-file replacement, and append-only files written one record at
// a time. Pure POSIX file I/O: no knowledge of what the bytes mean. Any thread; an AppendFile is not
// synchronised, its owner serialises appends.
#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::files {

// The whole content of a regular file.
Result<std::string> read_all(const std::filesystem::path& path);

// Makes `bytes` the content of `path`: the bytes go to a temporary file in the same folder, which
// is synced and then renamed over `path`. Readers see the old content or the new, never a part;
// on failure the temporary file is removed and `path` is as it was. A new file gets the mode a
// plain create would give (0666 less the umask); a replaced file keeps its mode.
Status<> replace(const std::filesystem::path& path, std::string_view bytes);

// A file opened for appending (created when missing). Each append is one record; appends of one
// record are never split by another writer of the same object as long as the owner serialises
// them. Unbuffered: a record is in the file when append returns.
class AppendFile {
public:
    static Result<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    Status<> append(std::string_view bytes);

private:
    AppendFile(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::filesystem::path m_path;
};

} // namespace platform::files
