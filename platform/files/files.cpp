#include "platform/files/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::files {

namespace {

// Names of temporary files are random; a clash with a leftover of a crashed writer is retried.
constexpr int TEMP_NAME_ATTEMPTS = 16;

// Owner-only, as the header says: what an application keeps in its data folder is the user's own.
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
// The permission bits of group and others.
constexpr mode_t SHARED_BITS = 077;

// The temporary names of replace, ".<name>.tmp-<16 hex digits>", which the start-up sweep knows.
constexpr std::string_view TEMP_INFIX = ".tmp-";
constexpr std::size_t TEMP_SUFFIX_DIGITS = 16;

std::string errno_text(int error = errno) { return std::error_code(error, std::generic_category()).message(); }

std::string link_refused(const std::filesystem::path& path)
{
    return fmt::format("{} is a symbolic link, and no link in the data folder is followed", path.string());
}

std::string_view kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "of an unknown kind";
}

std::string failure(std::string_view what, const std::filesystem::path& path, int error = errno);

// A link or anything but a regular file where a file belongs, said as such (a folder as the system
// says it, for `what` would be done to it); empty for a file.
std::string refusal(const std::filesystem::path& path, mode_t mode, std::string_view what)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISLNK(mode))
        return link_refused(path);
    if (S_ISDIR(mode))
        return failure(what, path, EISDIR);
    return fmt::format("{} is {}, not a regular file, and only regular files in the data folder are opened",
                       path.string(), kind_of(mode));
}

// O_NOFOLLOW's ELOOP is a link where a file belongs: said as such.
std::string failure(std::string_view what, const std::filesystem::path& path, int error)
{
    if (error == ELOOP)
        return link_refused(path);
    return fmt::format("cannot {} {}: {}", what, path.string(), errno_text(error));
}

// An entry as the *at calls take it: relative to a folder's descriptor, or AT_FDCWD and a whole
// path; `shown` is its path for messages.
struct Place {
    int at;
    std::string name;
    std::filesystem::path shown;
};

Place place_of(const std::filesystem::path& path) { return {AT_FDCWD, path.string(), path}; }
Place place_in(const Folder& folder, std::string_view name) { return {folder.fd(), std::string(name), folder.path() / name}; }

Status<> no_link_or_special_file(const Place& place)
{
    struct stat info;
    if (::fstatat(place.at, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
        return ok_unit;
    if (std::string refused = refusal(place.shown, info.st_mode, "open"); !refused.empty())
        return Err{std::move(refused)};
    return ok_unit;
}

Result<int> open_at(const Place& place, int flags, std::string_view what)
{
    int fd = ::openat(place.at, place.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader, opened for writing, and a socket fail with ENXIO.
        if (error == ENXIO)
            TRY(no_link_or_special_file(place));
        std::string text = failure(what, place.shown, error);
        errno = error; // for a caller that tells EEXIST apart
        return Err{std::move(text)};
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return Err{failure(what, place.shown, error)};
    }
    if (std::string refused = refusal(place.shown, info.st_mode, what); !refused.empty()) {
        ::close(fd);
        return Err{std::move(refused)};
    }
    // Regular files never block; the flag is dropped so that it reaches no later use.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return Err{failure(what, place.shown, error)};
    }
    return fd;
}

Status<> write_all(int fd, std::string_view bytes, const std::filesystem::path& path)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return Err{failure("write", path)};
        }
        if (written == 0)
            return Err{std::string("failed to write whole buffer")};
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return ok_unit;
}

std::string random_suffix()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:0{}x}", generator(), TEMP_SUFFIX_DIGITS);
}

std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view suffix)
{
    return path.parent_path() / ("." + path.filename().string() + std::string(TEMP_INFIX) + std::string(suffix));
}

// A name that temp_path_for gives: ".<name>.tmp-<16 lowercase hex digits>".
bool is_temp_name(std::string_view name)
{
    if (name.size() < 1 + TEMP_INFIX.size() + TEMP_SUFFIX_DIGITS || !name.starts_with('.'))
        return false;
    std::string_view suffix = name.substr(name.size() - TEMP_SUFFIX_DIGITS);
    return name.substr(0, name.size() - TEMP_SUFFIX_DIGITS).ends_with(TEMP_INFIX) &&
           std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> read_all(const Place& place)
{
    int fd = TRY(open_at(place, O_RDONLY, "read"));
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            auto error = failure("read", place.shown);
            ::close(fd);
            return Err{std::move(error)};
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
}

Status<> replace(const Place& place, std::string_view bytes)
{
    // One look at what stands there: a link is refused (renamed over, it would become a file of its
    // own instead of leading where it was set to), so is anything but a file, and a file's mode is
    // kept.
    struct stat existing;
    const bool exists = ::fstatat(place.at, place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (std::string refused = exists ? refusal(place.shown, existing.st_mode, "replace") : std::string();
        !refused.empty())
        return Err{std::move(refused)};
    Place temp{place.at, {}, {}};
    Result<int> opened = Err{std::string()};
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::string suffix = random_suffix();
        temp.name = temp_path_for(place.name, suffix).string();
        temp.shown = temp_path_for(place.shown, suffix);
        opened = open_at(temp, O_WRONLY | O_CREAT | O_EXCL, "create");
        if (opened || errno != EEXIST)
            break;
    }
    if (!opened)
        return Err{std::move(opened).error()};
    const int fd = *opened;

    auto fail = [&](std::string error) -> Status<> {
        ::close(fd);
        ::unlinkat(temp.at, temp.name.c_str(), 0);
        return Err{std::move(error)};
    };
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0)
        return fail(failure("set the mode of", temp.shown));
    if (auto written = write_all(fd, bytes, temp.shown); !written)
        return fail(std::move(written).error());
    if (::fsync(fd) != 0)
        return fail(failure("sync", temp.shown));
    if (::close(fd) != 0) {
        auto error = failure("close", temp.shown);
        ::unlinkat(temp.at, temp.name.c_str(), 0);
        return Err{std::move(error)};
    }
    if (::renameat(temp.at, temp.name.c_str(), place.at, place.name.c_str()) != 0) {
        auto error = failure("rename to", place.shown);
        ::unlinkat(temp.at, temp.name.c_str(), 0);
        return Err{std::move(error)};
    }
    return ok_unit;
}

// Fails, naming the first, when an entry below `folder` (a link not followed) is not the process's
// user's own. Reads only.
Status<> all_own(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat info;
        if (::lstat(it->path().c_str(), &info) != 0)
            return Err{failure("read", it->path())};
        if (info.st_uid != ::geteuid())
            return Err{fmt::format("{} in the data folder belongs to another user (uid {}, not {}): the reader keeps its "
                                   "data only in a folder whose every entry its own user owns",
                                   it->path().string(), info.st_uid, ::geteuid())};
    }
    if (error)
        return Err{fmt::format("cannot read {}: {}", folder.string(), error.message())};
    return ok_unit;
}

// Fails, naming it, when a folder that `path` lies in (up to /) is writable by other users and not
// sticky: they could rename the entry on the way and put their own in its place. Missing ones are
// skipped (they are created owner-only). Group-writable folders are allowed: a user's own group.
Status<> parents_not_open_to_others(const std::filesystem::path& path)
{
    for (std::filesystem::path at = path.parent_path();; at = at.parent_path()) {
        struct stat info;
        if (::stat(at.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0)
            return Err{fmt::format("the folder {} above the data folder is writable by other users and not sticky "
                                   "(mode {:o}), so another user could put a folder of theirs in the data folder's "
                                   "place: the reader keeps its data only below folders that nobody else can write",
                                   at.string(), info.st_mode & 07777)};
        if (at == at.parent_path() || at.empty())
            return ok_unit;
    }
}

} // namespace

Folder::Folder(Folder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Folder::~Folder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::optional<Folder>> Folder::open(const std::filesystem::path& root, const std::filesystem::path& inside,
                                           bool create)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        std::error_code error;
        create_private_folders(root, error);
        if (error)
            return Err{fmt::format("cannot create {}: {}", root.string(), error.message())};
        fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ENOENT && !create)
            return std::optional<Folder>();
        return Err{failure("open", root)};
    }
    Folder folder(fd, root);
    for (const std::filesystem::path& part : inside) {
        const std::filesystem::path shown = folder.m_path / part;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(folder.m_fd, part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(folder.m_fd, part.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST)
                return Err{failure("create", shown)};
            next = ::openat(folder.m_fd, part.c_str(), flags);
        }
        if (next < 0) {
            const int error = errno;
            if (error == ENOENT && !create)
                return std::optional<Folder>();
            // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link.
            struct stat info;
            if (::fstatat(folder.m_fd, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                return Err{link_refused(shown)};
            return Err{failure(create ? "create" : "open", shown, error)};
        }
        folder = Folder(next, shown);
    }
    return std::optional<Folder>(std::move(folder));
}

Result<int> open_file(const Folder& folder, std::string_view name, int flags)
{
    return open_at(place_in(folder, name), flags, "open");
}

Status<> no_link_or_special_file(const std::filesystem::path& path)
{
    return no_link_or_special_file(place_of(path));
}

Status<> no_link_or_special_file(const Folder& folder, std::string_view name)
{
    return no_link_or_special_file(place_in(folder, name));
}

Result<std::string> read_all(const std::filesystem::path& path) { return read_all(place_of(path)); }

Result<std::string> read_all(const Folder& folder, std::string_view name) { return read_all(place_in(folder, name)); }

Status<> replace(const std::filesystem::path& path, std::string_view bytes) { return replace(place_of(path), bytes); }

Status<> replace(const Folder& folder, std::string_view name, std::string_view bytes)
{
    return replace(place_in(folder, name), bytes);
}

void create_private_folders(const std::filesystem::path& folder, std::error_code& error)
{
    error.clear();
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat existing;
        if (::stat(at.c_str(), &existing) == 0) {
            if (!S_ISDIR(existing.st_mode))
                error = std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) {
            error.assign(errno, std::generic_category());
            return;
        }
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    if (error)
        return;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
            error.assign(errno, std::generic_category());
            return;
        }
    }
}

Status<> create_private_file(const std::filesystem::path& path)
{
    // Opened for reading only, so that an existing file is not touched.
    int fd = TRY(open_at(place_of(path), O_RDONLY | O_CREAT, "create"));
    ::close(fd);
    return ok_unit;
}

Result<DataFolder> take_data_folder(const std::filesystem::path& folder)
{
    TRY(parents_not_open_to_others(folder));
    std::error_code error;
    create_private_folders(folder, error);
    if (error)
        return Err{fmt::format("cannot create the data folder {}: {}", folder.string(), error.message())};
    // Every link on the way resolved: SQLite, opening without following links, refuses a path with
    // a link anywhere in it.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved)
        return Err{fmt::format("cannot resolve the data folder {}: {}", folder.string(), errno_text())};
    DataFolder taken{std::filesystem::path(resolved), ok_unit};
    ::free(resolved);
    const std::string name = taken.path.string();
    // Where a link led, the folders on the way there count too.
    if (taken.path != folder)
        TRY(parents_not_open_to_others(taken.path));

    struct stat info;
    if (::stat(name.c_str(), &info) != 0)
        return Err{fmt::format("cannot read the data folder {}: {}", name, errno_text())};
    if (info.st_uid != ::geteuid())
        return Err{fmt::format("the data folder {} belongs to another user (uid {}, not {}): the reader keeps its "
                               "data only in a folder that its own user owns",
                               name, info.st_uid, ::geteuid())};
    TRY(all_own(taken.path));
    taken.swept = make_owner_only(taken.path);
    // A file system that ignores modes (or refused the change) may leave it open to others.
    if (::stat(name.c_str(), &info) != 0)
        return Err{fmt::format("cannot read the data folder {}: {}", name, errno_text())};
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Err{fmt::format("the data folder {} stays writable by other users (mode {:o}) after it was made "
                               "owner-only",
                               name, info.st_mode & 07777)};
    return taken;
}

Status<> make_owner_only(const std::filesystem::path& folder)
{
    std::string first_failure;
    auto note = [&](std::string text) {
        if (first_failure.empty())
            first_failure = std::move(text);
    };
    auto tighten = [&](const std::filesystem::path& path, mode_t mode) {
        if ((mode & SHARED_BITS) != 0 && ::chmod(path.c_str(), mode & 07777 & ~SHARED_BITS) != 0)
            note(failure("set the mode of", path));
    };
    // The folder itself may be a link the user made to put the data elsewhere; what is below it is
    // the reader's own.
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return ok_unit;
        return Err{failure("read", folder)};
    }
    if (!S_ISDIR(info.st_mode))
        return ok_unit;
    tighten(folder, info.st_mode);
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            continue;
        if (S_ISREG(info.st_mode) && is_temp_name(path.filename().native())) {
            if (::unlink(path.c_str()) != 0)
                note(failure("remove", path));
            continue;
        }
        tighten(path, info.st_mode);
    }
    if (error)
        note(fmt::format("cannot read {}: {}", folder.string(), error.message()));
    if (!first_failure.empty())
        return Err{std::move(first_failure)};
    return ok_unit;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path)
{
    int fd = TRY(open_at(place_of(path), O_WRONLY | O_APPEND | O_CREAT, "open"));
    return AppendFile(fd, path);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) { other.m_fd = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

AppendFile::~AppendFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Status<> AppendFile::append(std::string_view bytes) { return write_all(m_fd, bytes, m_path); }

} // namespace platform::files
