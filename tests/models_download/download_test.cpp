// Model downloads over real HTTP against the loopback stand-in of the model-hosting site, into a
// temporary data directory: what is fetched, what each failure leaves on disk, resuming, the
// refusal of a second download of a running model, and a downloader killed in the middle of a file.
#include "platform/http/http.h"
#include "src/models/models.h"
#include "tests/fake_model_host/fake_model_host.h"
#include "tests/models_download/loopback_model.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <ostream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Passed to posix_spawn so the helper process inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using models_download_test::LOOPBACK_MODEL_ID;
using models_download_test::LoopbackModel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The SIZES total 300000+20000+700+1200+150 = 322050 bytes, which the final reports must reach.
constexpr std::size_t FILE_COUNT = models::MODEL_FILE_COUNT;
// Lengths of the served files; model.onnx spans many body chunks.
constexpr std::array<std::size_t, FILE_COUNT> SIZES{300'000, 20'000, 700, 1'200, 150};
// libcurl hands a body on in chunks of at most this many bytes.
constexpr std::size_t LARGEST_CHUNK = 16'384;
// Where a held model.onnx stops until the host lets it go on.
constexpr std::size_t HOLD_AT = 5'000;
// Bounds every wait on the host or on a file, so a stuck download fails the test instead of
// hanging it.
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// One call of the progress sink: the bytes done so far over all files, the total it was given, and
// the current file's name. PrintTo lets gtest show reports in failure messages.
struct Report {
    uint64_t done = 0;
    uint64_t total = 0;
    std::string file;
    bool operator==(const Report&) const = default;
};
[[maybe_unused]] void PrintTo(const Report& report, std::ostream* out)
{
    *out << "{" << report.done << ", " << report.total << ", " << report.file << "}";
}

// Bytes of every value, different for every seed.
std::string bytes_of(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // Each byte is the top 8 bits of a linear congruential state started from the seed. Seeds 1 to
    // 5 give each served file different bytes, so a file stored under the wrong name fails the
    // byte comparison.
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string sha256_hex(std::string_view bytes)
{
    // Lower-case hex of the SHA-256 digest: 32 bytes give 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    // The error is swallowed, so a missing folder lists as empty, which the IsEmpty checks rely
    // on. Names are sorted so comparisons do not depend on directory order.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Waits until `path` holds `size` bytes; false after WAIT_LIMIT.
bool wait_for_size(const fs::path& path, std::uintmax_t size)
{
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    std::error_code error;
    // Keeps polling every 5 ms while the file does not exist yet (error set) or has another size.
    while (fs::file_size(path, error) != size || error) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        // File i is served with seed i+1 and length SIZES[i].
        for (std::size_t i = 0; i < FILE_COUNT; ++i)
            m_bodies[i] = bytes_of(SIZES[i], static_cast<unsigned>(i + 1));
    }

    fs::path folder() const { return models::model_dir(m_dir.path(), LOOPBACK_MODEL_ID); }
    fs::path file(std::size_t i) const { return folder() / LoopbackModel::name(i); }
    fs::path partial(std::size_t i) const { return folder() / (LoopbackModel::name(i) + ".part"); }
    // The size the catalogue lists, not the served bytes; every report must carry it as its total.
    uint64_t catalogue_total() const { return models::total_bytes(LoopbackModel::catalogued()); }
    std::vector<std::string> final_names() const
    {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < FILE_COUNT; ++i)
            names.push_back(LoopbackModel::name(i));
        std::sort(names.begin(), names.end());
        return names;
    }

    void serve_all()
    {
        for (std::size_t i = 0; i < FILE_COUNT; ++i)
            m_host.serve(LoopbackModel::path(i), m_bodies[i]);
    }

    // Runs one download whose sink records each report and always lets it continue.
    platform::Status<> download(std::vector<Report>& reports)
    {
        return models::download_model(m_dir.path(), m_model.entry(),
                                      [&](uint64_t done, uint64_t total, std::string_view file) {
                                          reports.push_back({done, total, std::string(file)});
                                          return platform::Status<>(platform::ok_unit);
                                      });
    }

    void expect_all_files_exact()
    {
        for (std::size_t i = 0; i < FILE_COUNT; ++i)
            EXPECT_TRUE(read_file(file(i)) == m_bodies[i]) << LoopbackModel::name(i) << " differs from the served bytes";
        // Also shows no ".part" or stray file is left beside the five final names.
        EXPECT_EQ(names_in(folder()), final_names());
    }

    test_support::TempDir m_dir;
    fake_model_host::Server m_host;
    // Built from m_host.url(), so it must stay declared after m_host, or it would read a server
    // not yet constructed.
    LoopbackModel m_model{m_host.url()};
    std::array<std::string, FILE_COUNT> m_bodies;
};

TEST_F(Download, FilesAlreadyPresentAreCountedWithoutARequest)
{
    for (std::size_t i = 0; i < FILE_COUNT; ++i)
        write_file(file(i), m_bodies[i]);
    std::vector<Report> reports;
    // Files already present are only counted, one report each: done runs 300000, 320000, 320700,
    // 321900, 322050.
    ASSERT_TRUE(download(reports).ok());

    std::vector<Report> expected;
    uint64_t done = 0;
    for (std::size_t i = 0; i < FILE_COUNT; ++i)
        expected.push_back({done += SIZES[i], catalogue_total(), LoopbackModel::name(i)});
    EXPECT_EQ(reports, expected);
    EXPECT_THAT(m_host.requests(), IsEmpty());
}

TEST_F(Download, MissingFilesAreStreamedChunkByChunkFollowingRedirectsAndChecked)
{
    serve_all();
    // Re-served in 1000-byte pieces. tokenizer.json is reached through a redirect, and config.json
    // gets its correct digest, so a verified file must pass.
    m_host.serve(LoopbackModel::path(0), m_bodies[0], {.piece_size = 1'000});
    m_host.serve("/elsewhere/tokenizer.json", m_bodies[1]);
    m_host.redirect(LoopbackModel::path(1), "/elsewhere/tokenizer.json");
    m_model.set_digest(2, sha256_hex(m_bodies[2]));

    std::vector<Report> reports;
    auto done = download(reports);
    ASSERT_TRUE(done.ok()) << done.error();
    expect_all_files_exact();
    EXPECT_THAT(m_host.requests(), ElementsAre(LoopbackModel::path(0), LoopbackModel::path(1), "/elsewhere/tokenizer.json",
                                               LoopbackModel::path(2), LoopbackModel::path(3), LoopbackModel::path(4)));

    // One report per body chunk, counting every byte once, in catalogue order of the files.
    ASSERT_FALSE(reports.empty());
    // At least 300000 / 16384 = 18 reports for model.onnx, one per body chunk.
    EXPECT_GE(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.file == "model.onnx"; }),
              static_cast<long>(SIZES[0] / LARGEST_CHUNK));
    // With <= as the comparator, equal neighbours count as out of order, so done must strictly
    // increase from report to report.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.done <= b.done; }))
        << "a report without new bytes, or bytes counted backwards";
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(), [&](const Report& r) { return r.total == catalogue_total(); }));
    EXPECT_EQ(reports.back().done, std::accumulate(SIZES.begin(), SIZES.end(), uint64_t{0}));
    EXPECT_EQ(reports.back().file, LoopbackModel::name(4));
}

TEST_F(Download, AFailureKeepsCompletedFilesRemovesPartialOnesAndTheNextCallResumes)
{
    serve_all();
    m_host.fail(LoopbackModel::path(2), 500);
    // A stale partial of the last file. After the failure at file 2 it is gone too, though the
    // download never reached that file.
    write_file(partial(4), "left by a crash");

    std::vector<Report> reports;
    auto failed = download(reports);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "HTTP 500: Internal Server Error");
    EXPECT_THAT(names_in(folder()), ElementsAre("model.onnx", "tokenizer.json"));
    EXPECT_TRUE(read_file(file(0)) == m_bodies[0] && read_file(file(1)) == m_bodies[1]);

    m_host.serve(LoopbackModel::path(2), m_bodies[2]);
    // Only requests made after this point are checked, so the resumed run must fetch files 2 to 4
    // and nothing already on disk.
    const std::size_t earlier_requests = m_host.requests().size();
    reports.clear();
    auto resumed = download(reports);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    expect_all_files_exact();
    ASSERT_GE(reports.size(), 2u);
    // The resumed run first counts the two finished files without requesting them.
    EXPECT_EQ(reports[0], (Report{SIZES[0], catalogue_total(), "model.onnx"}));
    EXPECT_EQ(reports[1], (Report{SIZES[0] + SIZES[1], catalogue_total(), "tokenizer.json"}));
    auto requests = m_host.requests();
    EXPECT_THAT(std::vector<std::string>(requests.begin() + static_cast<long>(earlier_requests), requests.end()),
                ElementsAre(LoopbackModel::path(2), LoopbackModel::path(3), LoopbackModel::path(4)));
}

// Each failure of the first file leaves the model's folder empty: no final name, no partial file.
TEST(DownloadFailure, LeavesNothingOfTheFileBehind)
{
    const std::string body = bytes_of(SIZES[0], 1);
    const std::string digest = sha256_hex(body);
    std::string upper_digest = digest;
    std::transform(upper_digest.begin(), upper_digest.end(), upper_digest.begin(), [](unsigned char c) { return std::toupper(c); });
    // The server is destroyed at the end of this block, and its URL is kept as an address with no
    // server behind it.
    std::string dead_url;
    {
        fake_model_host::Server gone;
        dead_url = gone.url();
    }

    struct Case {
        std::string name;
        std::function<void(fake_model_host::Server&, LoopbackModel&)> arrange;
        std::function<std::string(const std::string& host_url)> expected;
        bool dead_host = false;
        std::optional<std::size_t> refused_report{}; // the sink fails this report (0-based)
    };
    const std::string path = LoopbackModel::path(0);
    // Each case fails while fetching model.onnx. An upper-case copy of the right digest still
    // mismatches, so the digest comparison is case-sensitive. The sink's own error text, given on
    // its third report (index 2), comes back unchanged.
    const std::vector<Case> cases = {
        {"status 404", [&](auto& host, auto&) { host.fail(path, 404); }, [](auto&) { return "HTTP 404: Not Found"; }},
        {"status 500", [&](auto& host, auto&) { host.fail(path, 500); }, [](auto&) { return "HTTP 500: Internal Server Error"; }},
        {"connection broken mid-body",
         [&](auto& host, auto&) { host.serve(path, body, {.piece_size = 1'000, .break_after = 50'000}); },
         [](auto&) { return "error decoding response body"; }},
        {"no server", [](auto&, auto&) {},
         [&](auto&) { return "error sending request for url (" + dead_url + path + ")"; }, true},
        {"digest mismatch",
         [&](auto& host, auto& model) { host.serve(path, body); model.set_digest(0, sha256_hex("other")); },
         [&](auto&) { return "SHA256 mismatch for model.onnx: expected " + sha256_hex("other") + " got " + digest; }},
        {"upper-case digest",
         [&](auto& host, auto& model) { host.serve(path, body); model.set_digest(0, upper_digest); },
         [&](auto&) { return "SHA256 mismatch for model.onnx: expected " + upper_digest + " got " + digest; }},
        {"progress report refused", [&](auto& host, auto&) { host.serve(path, body, {.piece_size = 1'000}); },
         [](auto&) { return "the page went away"; }, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        fake_model_host::Server host;
        LoopbackModel model(c.dead_host ? dead_url : host.url());
        c.arrange(host, model);
        std::size_t reports = 0;
        auto done = models::download_model(dir.path(), model.entry(), [&](uint64_t, uint64_t, std::string_view) {
            // reports is only advanced when a refusal is set, because of the short-circuit; that
            // is the only case that reads it.
            if (c.refused_report && reports++ == *c.refused_report)
                return platform::Status<>(platform::Err{"the page went away"});
            return platform::Status<>(platform::ok_unit);
        });
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), c.expected(host.url()));
        EXPECT_THAT(names_in(models::model_dir(dir.path(), LOOPBACK_MODEL_ID)), IsEmpty());
    }
}

TEST_F(Download, ASecondDownloadOfARunningModelIsRefusedAndTouchesNothing)
{
    serve_all();
    m_host.serve(LoopbackModel::path(0), m_bodies[0], {.piece_size = 1'000, .hold_after = HOLD_AT});
    std::vector<Report> first_reports;
    std::optional<platform::Status<>> first;
    std::thread running([&] { first = download(first_reports); });
    // Computed before the second call but asserted only after release and join. An ASSERT here
    // would leave the test with a joinable std::thread, which terminates the process.
    const bool reached = m_host.wait_for_hold(WAIT_LIMIT) && wait_for_size(partial(0), HOLD_AT);

    std::vector<Report> second_reports;
    auto second = download(second_reports);
    std::error_code error;
    // Read while the first download is still held, to show the refused second call did not touch
    // its partial file.
    const std::uintmax_t partial_size = fs::file_size(partial(0), error);
    const std::size_t requests = m_host.requests().size();
    m_host.release();
    running.join();

    ASSERT_TRUE(reached) << "the first download never got " << HOLD_AT << " bytes into model.onnx.part";
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "A download of model bge-small-en-v1.5 is already running");
    EXPECT_THAT(second_reports, IsEmpty());
    EXPECT_EQ(partial_size, HOLD_AT);
    // One request only: the refused download sent none.
    EXPECT_EQ(requests, 1u);
    ASSERT_TRUE(first && first->ok());
    expect_all_files_exact();

    // The finished download let the model go.
    std::vector<Report> third_reports;
    // Succeeds with every file present, so the finished download no longer blocks this model.
    EXPECT_TRUE(download(third_reports).ok());
}

// The test-only shorter stall limit of the HTTP layer, for the downloads made while it lives.
class ShortStallLimit {
public:
    // The value 300 yields the "0.3 s" in the stall error below.
    ShortStallLimit() { ::setenv(platform::http::STALL_LIMIT_TEST_VARIABLE, "300", 1); }
    ~ShortStallLimit() { ::unsetenv(platform::http::STALL_LIMIT_TEST_VARIABLE); }
};

// A host that stops sending, or a chunked body (no length) that breaks off mid-chunk, must neither
// hold the download for ever nor leave a short model.onnx under its final name; either way the model
// is free again, and the next download, chunked and far smaller than the catalogue's size of the
// file, takes it whole: that size only counts towards the byte totals.
TEST_F(Download, AStalledOrCutDownloadLeavesNoFileAndTheNextOneStarts)
{
    ShortStallLimit limit;
    // The served model.onnx is smaller than the catalogue's listed size, so the later successful
    // download shows that a size mismatch is no failure.
    ASSERT_LT(SIZES[0], LoopbackModel::catalogued().files[0].size);
    struct Case {
        std::string name;
        fake_model_host::Delivery delivery;
        std::string error;
    };
    const Case cases[] = {
        {"the host stops sending", {.piece_size = 1'000, .hold_after = HOLD_AT},
         "request stalled: no byte received for 0.3 s for url (" + m_host.url_of(LoopbackModel::path(0)) + ")"},
        {"no length, broken mid-chunk", {.piece_size = 1'000, .break_after = SIZES[0] / 2 + 500, .without_length = true},
         "error decoding response body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_all();
        m_host.serve(LoopbackModel::path(0), m_bodies[0], c.delivery);
        std::vector<Report> reports;
        auto failed = download(reports);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), c.error);
        EXPECT_THAT(names_in(folder()), IsEmpty());

        // The next download gets the whole body, chunked with no length, after the failed one has
        // freed the model.
        m_host.serve(LoopbackModel::path(0), m_bodies[0], {.piece_size = 1'000, .without_length = true});
        reports.clear();
        auto next = download(reports);
        ASSERT_TRUE(next.ok()) << next.error();
        expect_all_files_exact();
        EXPECT_EQ(reports.back().done, std::accumulate(SIZES.begin(), SIZES.end(), uint64_t{0}));
        EXPECT_TRUE(models::model_status(m_dir.path(), LOOPBACK_MODEL_ID)->downloaded);
        // Clears the folder so the next case starts as empty as this one did.
        fs::remove_all(folder());
    }
}

TEST_F(Download, AKilledDownloaderLeavesOnlyAPartialFileThatTheNextDownloadReplaces)
{
    serve_all();
    m_host.serve(LoopbackModel::path(0), m_bodies[0], {.piece_size = 1'000, .hold_after = HOLD_AT});
    std::string data_dir = m_dir.path().string();
    std::string host_url = m_host.url();
    // posix_spawn takes non-const argument strings, hence the const_cast. The helper gets the data
    // directory and the host URL.
    char* argv[] = {const_cast<char*>(DOWNLOAD_HELPER), data_dir.data(), host_url.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, DOWNLOAD_HELPER, nullptr, nullptr, argv, environ), 0);
    bool reached = m_host.wait_for_hold(WAIT_LIMIT) && wait_for_size(partial(0), HOLD_AT);
    // Killed before reached is asserted, so the helper never outlives a failed check; waitpid
    // reaps it.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the helper never got " << HOLD_AT << " bytes into model.onnx.part";
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_THAT(names_in(folder()), ElementsAre("model.onnx.part"));
    auto model_status = models::model_status(m_dir.path(), LOOPBACK_MODEL_ID);
    ASSERT_TRUE(model_status.ok());
    EXPECT_FALSE(model_status->downloaded);
    EXPECT_FALSE(model_status->files[0].present);
    // The leftover partial counts for nothing: model.onnx is absent and no bytes are present.
    EXPECT_EQ(model_status->present_bytes, 0u);

    // Shorter than what the killed helper wrote: a partial file that is not emptied first shows.
    m_host.release();
    m_bodies[0] = bytes_of(HOLD_AT / 2, 99);
    m_host.serve(LoopbackModel::path(0), m_bodies[0]);
    std::vector<Report> reports;
    auto done = download(reports);
    ASSERT_TRUE(done.ok()) << done.error();
    expect_all_files_exact();
    EXPECT_TRUE(models::model_status(m_dir.path(), LOOPBACK_MODEL_ID)->downloaded);
}

} // namespace
