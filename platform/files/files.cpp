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

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

std::string link_refused(const std::filesystem::path& path)
{
    return fmt::format("{} is a symbolic link, and no link in the data folder is followed", path.string());
}

// O_NOFOLLOW's ELOOP is a link where a file belongs: said as such.
std::string failure(std::string_view what, const std::filesystem::path& path)
{
    if (errno == ELOOP)
        return link_refused(path);
    return fmt::format("cannot {} {}: {}", what, path.string(), errno_text());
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

std::filesystem::path temp_path_for(const std::filesystem::path& path)
{
    return path.parent_path() / ("." + path.filename().string() + std::string(TEMP_INFIX) + random_suffix());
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

} // namespace

Result<std::string> read_all(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Err{failure("open", path)};
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            auto error = failure("read", path);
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

Status<> replace(const std::filesystem::path& path, std::string_view bytes)
{
    // One look at what stands there: a link is refused (renamed over, it would become a file of its
    // own instead of leading where it was set to), and a file's mode is kept.
    struct stat existing;
    const bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (exists && S_ISLNK(existing.st_mode))
        return Err{link_refused(path)};
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; ++attempt) {
        temp = temp_path_for(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Err{failure("create", temp)};

    auto fail = [&](std::string error) -> Status<> {
        ::close(fd);
        ::unlink(temp.c_str());
        return Err{std::move(error)};
    };
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0)
        return fail(failure("set the mode of", temp));
    if (auto written = write_all(fd, bytes, temp); !written)
        return fail(std::move(written).error());
    if (::fsync(fd) != 0)
        return fail(failure("sync", temp));
    if (::close(fd) != 0) {
        auto error = failure("close", temp);
        ::unlink(temp.c_str());
        return Err{std::move(error)};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = failure("rename to", path);
        ::unlink(temp.c_str());
        return Err{std::move(error)};
    }
    return ok_unit;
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
    // Opened for reading only, so that an existing file is not touched (and a FIFO does not block).
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0)
        return Err{failure("create", path)};
    ::close(fd);
    return ok_unit;
}

Status<> not_a_link(const std::filesystem::path& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return Err{link_refused(path)};
    return ok_unit;
}

Result<DataFolder> take_data_folder(const std::filesystem::path& folder)
{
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

    struct stat info;
    if (::stat(name.c_str(), &info) != 0)
        return Err{fmt::format("cannot read the data folder {}: {}", name, errno_text())};
    if (info.st_uid != ::geteuid())
        return Err{fmt::format("the data folder {} belongs to another user (uid {}, not {}): the reader keeps its "
                               "data only in a folder that its own user owns",
                               name, info.st_uid, ::geteuid())};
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
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0)
        return Err{failure("open", path)};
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
