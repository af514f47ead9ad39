// The download of a model's files. The partial-file protocol is the only marker of an incomplete
// file: a file is complete exactly when it carries its final name. A missing file is streamed into
// "<name>.part" (emptied first, so a leftover of a crash never mixes in), synced, checked against
// the entry's digest when there is one, and renamed; after any failure every partial file of the
// model goes, while the files completed before it stay for the next call. A body that ends short of
// its Content-Length, or a chunked one that breaks off, fails in the HTTP layer; the catalogue's
// size counts only towards the byte totals, since hosts serve files of other sizes.
//
// Two downloads of one model would write the same partial files, so the ids of the models being
// downloaded sit in a process-wide set: a second download of a running id is refused before it
// touches the disk, and the id leaves the set on every way out of the first.
#include "src/models/models.h"

#include "platform/files/files.h"
#include "platform/http/http.h"
#include "src/models/file_length.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace models {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PARTIAL_SUFFIX = ".part";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::mutex g_running_mutex;
std::set<std::string, std::less<>> g_running;

// Holds a model id in the set of running downloads for its lifetime, when it was not there yet.
class RunningDownload {
public:
    explicit RunningDownload(std::string_view id) : m_id(id)
    {
        std::lock_guard lock(g_running_mutex);
        m_held = g_running.insert(m_id).second;
    }
    ~RunningDownload()
    {
        if (!m_held)
            return;
        std::lock_guard lock(g_running_mutex);
        g_running.erase(m_id);
    }
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;

    bool held() const { return m_held; }

private:
    std::string m_id;
    bool m_held = false;
};

// A partial file open for writing from its start.
class PartialFile {
public:
    static platform::Result<PartialFile> create(const platform::files::Folder& folder, const std::string& name)
    {
        int fd = TRY(platform::files::open_file(folder, name, O_WRONLY | O_CREAT | O_TRUNC));
        return PartialFile(fd, folder.path() / name);
    }

    PartialFile(PartialFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}
    PartialFile& operator=(PartialFile&&) = delete;
    ~PartialFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    platform::Status<> write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return platform::Err{fmt::format("cannot write {}: {}", m_path.string(), errno_text(errno))};
            if (written == 0)
                return platform::Err{fmt::format("cannot write {}: no bytes accepted", m_path.string())};
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return platform::ok_unit;
    }

    // Synced before the rename, so a crash after it never leaves a short file under the final name.
    platform::Status<> close()
    {
        int fd = std::exchange(m_fd, -1);
        bool synced = ::fsync(fd) == 0;
        int sync_error = errno;
        if (::close(fd) != 0 && synced)
            return platform::Err{fmt::format("cannot close {}: {}", m_path.string(), errno_text(errno))};
        if (!synced)
            return platform::Err{fmt::format("cannot sync {}: {}", m_path.string(), errno_text(sync_error))};
        return platform::ok_unit;
    }

private:
    PartialFile(int fd, fs::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    fs::path m_path;
};

// "404 Not Found" → "Not Found"
std::string_view reason_phrase(const std::string& status_text)
{
    std::string_view text(status_text);
    std::size_t blank = text.find(' ');
    return blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
}

platform::Result<std::string> sha256_hex(const platform::files::Folder& folder, const std::string& name)
{
    std::string bytes = TRY(platform::files::read_all(folder, name));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return platform::Err{fmt::format("cannot compute the SHA-256 of {}", (folder.path() / name).string())};
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Compares the partial file's digest with the catalogue text exactly; a mismatching file is deleted.
platform::Status<> check_digest(const platform::files::Folder& folder, const std::string& partial, std::string_view name,
                                std::string_view expected)
{
    std::string actual = TRY(sha256_hex(folder, partial));
    if (actual == expected)
        return platform::ok_unit;
    if (::unlinkat(folder.fd(), partial.c_str(), 0) != 0)
        return platform::Err{fmt::format("cannot delete {}: {}", (folder.path() / partial).string(), errno_text(errno))};
    return platform::Err{fmt::format("SHA256 mismatch for {}: expected {} got {}", name, expected, actual)};
}

// Streams one missing file into its partial file and gives it its final name.
platform::Status<> fetch_file(const ModelFileSpec& file, const platform::files::Folder& folder, uint64_t total,
                              uint64_t& done, const DownloadProgressSink& progress)
{
    const std::string target(file.name);
    const std::string partial = target + std::string(PARTIAL_SUFFIX);
    PartialFile out = TRY(PartialFile::create(folder, partial));

    platform::http::Client client;
    auto sent = client.send({platform::http::Method::Get, file.url, {}, {}});
    if (!sent)
        return platform::Err{std::move(sent).error().text};
    platform::http::Response response = std::move(sent).value();
    // An error page must never become the file.
    if (response.status() < 200 || response.status() > 299) {
        const std::string status = platform::http::status_text(response.status());
        return platform::Err{fmt::format("HTTP {}: {}", response.status(), reason_phrase(status))};
    }

    while (true) {
        auto chunk = response.next_chunk();
        if (!chunk)
            return platform::Err{std::move(chunk).error().text};
        if (!chunk.value())
            break;
        TRY(out.write(*chunk.value()));
        done += chunk.value()->size();
        TRY(progress(done, total, file.name));
    }
    TRY(out.close());

    if (file.sha256)
        TRY(check_digest(folder, partial, file.name, *file.sha256));
    if (::renameat(folder.fd(), partial.c_str(), folder.fd(), target.c_str()) != 0)
        return platform::Err{fmt::format("cannot rename {} to {}: {}", (folder.path() / partial).string(),
                                         (folder.path() / target).string(), errno_text(errno))};
    return platform::ok_unit;
}

platform::Status<> fetch_missing_files(const fs::path& data_dir, const ModelCatalogEntry& entry,
                                       const DownloadProgressSink& progress)
{
    // Every file is reached through the folder entered once, without following a link.
    const auto folder = TRY(open_model_folder(data_dir, entry.id, /*create=*/true));

    const uint64_t total = total_bytes(entry);
    uint64_t done = 0;
    for (const ModelFileSpec& file : entry.files) {
        // A link (or FIFO, socket, device) where the file belongs is named, not replaced by a download.
        TRY(platform::files::no_link_or_special_file(*folder, file.name));
        if (auto present = TRY(length_if_present(*folder, file.name))) {
            done += *present;
            TRY(progress(done, total, file.name));
            continue;
        }
        TRY(fetch_file(file, *folder, total, done, progress));
    }
    return platform::ok_unit;
}

} // namespace

platform::Status<> download_model(const fs::path& data_dir, const ModelCatalogEntry& entry,
                                  const DownloadProgressSink& progress)
{
    RunningDownload running(entry.id);
    if (!running.held())
        return platform::Err{fmt::format("A download of model {} is already running", entry.id)};
    auto fetched = fetch_missing_files(data_dir, entry, progress);
    if (!fetched)
        (void)remove_partial_files(data_dir, entry.id);
    return fetched;
}

platform::Status<> remove_partial_files(const fs::path& data_dir, std::string_view id)
{
    const auto folder = TRY(open_model_folder(data_dir, id, /*create=*/false));
    if (!folder)
        return platform::ok_unit;
    // The listing reads its own descriptor of the folder; closedir closes it.
    const int listed = ::dup(folder->fd());
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        const int error = errno;
        if (listed >= 0)
            ::close(listed);
        return platform::Err{fmt::format("cannot list {}: {}", folder->path().string(), errno_text(error))};
    }
    // A failed step ends the listing; the entries after it are not visited.
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (std::string_view(entry->d_name).ends_with(PARTIAL_SUFFIX))
            (void)::unlinkat(folder->fd(), entry->d_name, 0);
    }
    ::closedir(entries);
    if (error != 0)
        return platform::Err{fmt::format("cannot list {}: {}", folder->path().string(), errno_text(error))};
    return platform::ok_unit;
}

} // namespace models
