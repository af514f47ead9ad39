// Whole-file reads, crash-safe whole-file replacement, append-only files written one record at a
// time, and owner-only folders. Pure POSIX file I/O: no knowledge of what the bytes mean. Any
// thread; an AppendFile is not synchronised, its owner serialises appends.
//
// Everything this module creates is owner-only, whatever the umask: files 0600, folders 0700 (the
// umask may take bits away, never add them), since what an application keeps in its data folder is
// the user's own. No file is opened through a symbolic link (O_NOFOLLOW): a link where a file
// belongs is refused with an error that names it, and what it stands for is left as it is. Only
// regular files are opened: a file is opened without blocking and then checked, so a FIFO, socket
// or device where a file belongs is refused, naming it, and never waited on.
#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::files {

// Like std::filesystem::create_directories: `folder` and its missing parents, each created 0700.
// Folders that exist keep their mode (make_owner_only tightens them).
void create_private_folders(const std::filesystem::path& folder, std::error_code& error);

// Creates `path` empty with mode 0600 unless a file exists under that name: for a file that
// another library opens and would create with a wider mode (an SQLite database).
Status<> create_private_file(const std::filesystem::path& path);

// A folder held open, so that what is in it is reached relative to it: no link on the way there is
// followed again, and renaming a folder above it does not move it. Not copyable; movable.
class Folder {
public:
    // `root` (links in its path followed) and then each component of `inside` (may be empty)
    // entered without following a link: a link, or anything but a folder, there is refused with an
    // error naming it. A missing component is created 0700 when `create` (the answer is then never
    // nothing); otherwise the answer is nothing.
    static Result<std::optional<Folder>> open(const std::filesystem::path& root, const std::filesystem::path& inside,
                                              bool create);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    int fd() const { return m_fd; }
    // Where it was when it was opened: for messages.
    const std::filesystem::path& path() const { return m_path; }

private:
    Folder(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::filesystem::path m_path;
};

// How every function here opens a file, for a caller that writes one itself: without following a
// link and without blocking, then checked to be a regular file (a link, FIFO, socket, device or
// folder there fails, naming it). `flags` are open(2)'s access and creation flags; a created file
// is 0600. The descriptor is blocking again and close-on-exec; the caller closes it.
Result<int> open_file(const Folder& folder, std::string_view name, int flags);

// Fails, naming it, when a link, FIFO, socket or device stands at `path` (a link is not followed);
// a regular file, a folder (which every file open refuses by itself) or nothing is fine.
Status<> no_link_or_special_file(const std::filesystem::path& path);
Status<> no_link_or_special_file(const Folder& folder, std::string_view name);

// The start-up sweep of a data folder: `folder` and everything below it lose every permission of
// group and others, and the temporary files that an interrupted `replace` left are removed.
// Symbolic links are neither followed nor changed. A missing folder is nothing to do. Goes on past
// a failure and gives the first one.
Status<> make_owner_only(const std::filesystem::path& folder);

// The data folder as start-up takes it, before anything in it is opened. Its parents, up to /,
// must not be writable by other users unless sticky (so that nobody else can swap it), or the error
// names the parent. `folder` (with its missing parents) is created 0700 when missing, and every
// link on its way is followed. It and every entry below it must be the process's user's own, or the
// error names the first that is not and its owner, and nothing in it is changed; it is then swept
// (make_owner_only) and must be writable by nobody else.
struct DataFolder {
    std::filesystem::path path; // every link resolved, as SQLite (which follows none) must be given it
    Status<> swept;             // the sweep's first failure, which does not stop start-up
};
Result<DataFolder> take_data_folder(const std::filesystem::path& folder);

// The whole content of a regular file.
Result<std::string> read_all(const std::filesystem::path& path);
Result<std::string> read_all(const Folder& folder, std::string_view name);

// Makes `bytes` the content of `path`: the bytes go to a temporary file in the same folder, which
// is synced and then renamed over `path`. Readers see the old content or the new, never a part;
// on failure the temporary file is removed and `path` is as it was. A new file is 0600; a replaced
// file keeps its mode; a link (or FIFO, socket, device) at `path` is refused. The temporary file is
// named ".<name>.tmp-<16 hex digits>".
Status<> replace(const std::filesystem::path& path, std::string_view bytes);
Status<> replace(const Folder& folder, std::string_view name, std::string_view bytes);

// A file opened for appending (created 0600 when missing). Each append is one record; appends of one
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
