#include "platform/files/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform::files {

namespace {

// Names of temporary files are random; a clash with a leftover of a crashed writer is retried.
constexpr int TEMP_NAME_ATTEMPTS = 16;

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

std::string failure(std::string_view what, const std::filesystem::path& path)
{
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
    return fmt::format("{:016x}", generator());
}

} // namespace

Result<std::string> read_all(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; ++attempt) {
        temp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    if (struct stat existing; ::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0)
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

Result<AppendFile> AppendFile::open(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
