// The store's chunk writes and reads against a bare loop over the SQLite C API doing the same work
// in the same run (the same statements, one transaction; the same values copied out). Prints the
// ratio of each store operation to its bare loop (counter "ratio"); the goal is at most 1.3.
// delete_document stays synchronous, so its time is the pause of every other command.
#include "platform/runtime/runtime.h"
#include "src/db/chunk_scan.h"
#include "src/db/db.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <deque>
#include <random>
#include <stdexcept>

namespace {

// An index of a 300-page document: 20,000 chunks with 768-dimensional vectors.
constexpr int CHUNK_COUNT = 20000;
// Every chunk's vector has this many float components, so each vector blob is 768 x 4 = 3,072
// bytes.
constexpr int DIMENSIONS = 768;
// Every row of both the store and the bare file carries this value as file_hash, and every scan
// and deletion below filters on it.
constexpr const char* FILE_HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Only the bare connection runs this schema; its columns are the ones the bare insert, scan and
// load statements name. On a copied store file, IF NOT EXISTS leaves the tables already there
// untouched.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS chunks (id TEXT PRIMARY KEY, file_hash TEXT NOT NULL, page INTEGER NOT NULL,"
    " text TEXT NOT NULL, quads_json TEXT NOT NULL, vector BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_chunks_file_hash ON chunks(file_hash)";

// Built once on first call, with a fixed seed, so every run of every benchmark writes
// byte-identical rows. With 66 chunks per page, the 20,000 chunks span pages 1 to 304, and each
// has a 900-byte text.
const std::vector<db::NewChunk>& chunks()
{
    static const std::vector<db::NewChunk> all = [] {
        std::mt19937 random(1);
        std::uniform_real_distribution<float> component(-1, 1);
        std::vector<db::NewChunk> list;
        for (int i = 0; i < CHUNK_COUNT; ++i) {
            db::NewChunk chunk;
            // For example, i = 65 gives page 1 and i = 66 gives page 2. With the i % 66 suffix,
            // every id is distinct.
            uint32_t page = static_cast<uint32_t>(i / 66 + 1);
            chunk.id = std::string(FILE_HASH) + ":page:" + std::to_string(page) + ":" + std::to_string(i % 66);
            chunk.file_hash = FILE_HASH;
            chunk.page = page;
            // Each text is one letter repeated, cycling through the alphabet: i = 27 gives 900
            // copies of 'b'.
            chunk.text = std::string(900, 'a' + static_cast<char>(i % 26));
            chunk.quads_json = R"([{"x0":72,"y0":700.5,"x1":540,"y1":712.25},{"x0":72,"y0":686,"x1":512.5,"y1":698}])";
            chunk.vector.resize(DIMENSIONS * sizeof(float));
            for (int d = 0; d < DIMENSIONS; ++d) {
                float value = component(random);
                std::memcpy(chunk.vector.data() + d * sizeof(float), &value, sizeof value); // little-endian host
            }
            list.push_back(std::move(chunk));
        }
        return list;
    }();
    return all;
}

// A unique directory per object: mkdtemp replaces the XXXXXX in place, which is why the pattern's
// own buffer is passed and read back afterwards. The destructor removes everything under it, so
// each run's files disappear when the object leaves scope.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Unwraps the store's open result, turning a failure into an exception that carries the store's
// message.
std::unique_ptr<db::Db> open_store(const std::filesystem::path& dir)
{
    auto opened = db::open(dir);
    if (!opened.ok())
        throw std::runtime_error(opened.error());
    return std::move(opened).value();
}

// Opens quorel.sqlite, the same file name that delete_document copies, so a bare connection can
// open a store file as well as a fresh one.
sqlite3* open_bare(const std::filesystem::path& dir)
{
    sqlite3* connection = nullptr;
    // NOMUTEX is enough here because each bare connection is used from one thread only.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // Laid out and mapped as the store's file is.
    if (sqlite3_open_v2((dir / "quorel.sqlite").c_str(), &connection, flags, nullptr) != SQLITE_OK ||
        sqlite3_exec(connection, "PRAGMA page_size = 65536", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(connection, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(connection, "PRAGMA mmap_size = 1099511627776", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("bare open failed");
    return connection;
}

// Every row goes in with one reused prepared statement inside one transaction. Without the BEGIN,
// each step would commit on its own and the loop would not match the store's single transaction.
// SQLITE_STATIC is valid because the bound buffers belong to the static chunks() list and outlive
// each step.
void bare_insert(sqlite3* connection)
{
    sqlite3_exec(connection, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection,
                       "INSERT OR REPLACE INTO chunks (id, file_hash, page, text, quads_json, vector)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &statement, nullptr);
    for (const db::NewChunk& chunk : chunks()) {
        sqlite3_bind_text(statement, 1, chunk.id.data(), static_cast<int>(chunk.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, FILE_HASH, -1, SQLITE_STATIC);
        sqlite3_bind_int64(statement, 3, chunk.page);
        sqlite3_bind_text(statement, 4, chunk.text.data(), static_cast<int>(chunk.text.size()), SQLITE_STATIC);
        sqlite3_bind_text(statement, 5, chunk.quads_json.data(), static_cast<int>(chunk.quads_json.size()), SQLITE_STATIC);
        sqlite3_bind_blob(statement, 6, chunk.vector.data(), static_cast<int>(chunk.vector.size()), SQLITE_STATIC);
        // Any failing row aborts the benchmark; the open transaction is then never committed.
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(connection));
        // The reset is needed before the next row's values can be bound and stepped.
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    if (sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(connection));
}

// The rows both reads fetch whole after the scan: the first ones stored, as a question's excerpts would be.
constexpr size_t CHOSEN = 6;

// The chunk scan done bare, on one thread: the document's rows in one scan and the chosen rows, in
// one transaction on a connection mapped like the store's, every vector copied once.
size_t bare_read(sqlite3* connection)
{
    // Same work as the store's read: one scan copying each vector out, then whole rows for the
    // first CHOSEN keys, all in one read transaction.
    sqlite3_exec(connection, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(connection,
                       "SELECT rowid, page, vector FROM chunks WHERE file_hash = ?1",
                       -1, &scan, nullptr);
    sqlite3_bind_text(scan, 1, FILE_HASH, -1, SQLITE_STATIC);
    std::vector<int64_t> keys;
    std::vector<uint8_t> vector;
    // The page column is fetched but not used. Each vector is copied into one reused buffer, so
    // the copy is paid per row while memory stays at one vector.
    while (sqlite3_step(scan) == SQLITE_ROW) {
        keys.push_back(sqlite3_column_int64(scan, 0));
        auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(scan, 2));
        vector.assign(bytes, bytes + sqlite3_column_bytes(scan, 2));
    }
    sqlite3_finalize(scan);
    sqlite3_stmt* load = nullptr;
    sqlite3_prepare_v2(connection, "SELECT id, page, text, quads_json FROM chunks WHERE rowid = ?1", -1, &load, nullptr);
    std::vector<db::ChunkRow> rows;
    // Reads the text pointer before its byte count, so the length describes the same converted
    // value.
    auto text = [&](int i) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(load, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(load, i)));
    };
    // The bound on keys.size() keeps an empty document from reading past the key list.
    for (size_t k = 0; k < CHOSEN && k < keys.size(); ++k) {
        sqlite3_bind_int64(load, 1, keys[k]);
        if (sqlite3_step(load) == SQLITE_ROW)
            rows.push_back(db::ChunkRow{text(0), static_cast<uint32_t>(sqlite3_column_int64(load, 1)), text(2), text(3)});
        sqlite3_reset(load);
    }
    sqlite3_finalize(load);
    sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
    // The caller checks this count of scanned rows against CHUNK_COUNT.
    return keys.size();
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the store's operation and the bare loop once each per iteration, alternating which goes
// first so that drift of the disk and the caches falls on both, and reports both mean times and
// their ratio.
template <class StoreOnce, class BareOnce>
void compare(benchmark::State& state, StoreOnce store_once, BareOnce bare_once)
{
    // Because both sums run over the same iterations, the ratio of sums equals the ratio of means.
    // For example, 3 runs totalling 36 ms for the store and 30 ms bare give a ratio of 1.2.
    double store_seconds = 0, bare_seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        // Run 0 goes bare first, run 1 store first, and so on. The even iteration counts
        // registered below give each order the same number of turns.
        if (runs % 2 == 0) {
            bare_seconds += bare_once();
            store_seconds += store_once();
        } else {
            store_seconds += store_once();
            bare_seconds += bare_once();
        }
        ++runs;
    }
    state.counters["store_ms"] = store_seconds / static_cast<double>(runs) * 1e3;
    state.counters["bare_ms"] = bare_seconds / static_cast<double>(runs) * 1e3;
    state.counters["ratio"] = store_seconds / bare_seconds;
}

// Each write starts on a fresh file; only the write itself is timed.
void store_chunks(benchmark::State& state)
{
    // Builds the shared chunk list before any timed section; otherwise the first store run would
    // pay for generating it inside its clock.
    chunks();
    compare(
        state,
        [] {
            // The timed span ends inside the return expression, so closing the store and removing
            // the directory happen afterwards and are not timed.
            ScratchDir dir;
            auto store = open_store(dir.path());
            auto start = std::chrono::steady_clock::now();
            if (!db::store_chunks(*store, FILE_HASH, chunks()).ok())
                throw std::runtime_error("store_chunks failed");
            return seconds_since(start);
        },
        [] {
            ScratchDir dir;
            sqlite3* connection = open_bare(dir.path());
            auto start = std::chrono::steady_clock::now();
            bare_insert(connection);
            double elapsed = seconds_since(start);
            sqlite3_close(connection);
            return elapsed;
        });
}

// Both files are filled once, outside the loop, and every iteration scans the same files, so all
// runs after the first read from a warm page cache on both sides.
void chunk_scan(benchmark::State& state)
{
    ScratchDir store_dir, bare_dir;
    auto store = open_store(store_dir.path());
    if (!db::store_chunks(*store, FILE_HASH, chunks()).ok())
        throw std::runtime_error("store_chunks failed");
    sqlite3* connection = open_bare(bare_dir.path());
    bare_insert(connection);
    platform::Runtime runtime;
    compare(
        state,
        [&] {
            auto start = std::chrono::steady_clock::now();
            auto scan = db::ChunkScan::begin(*store, FILE_HASH);
            if (!scan.ok())
                throw std::runtime_error("the chunk scan failed");
            // One key list and one vector buffer per part. Each visitor captures references only
            // to its own part's entries, so no two visitors write to the same buffer.
            std::deque<std::vector<int64_t>> keys(scan->parts());
            std::deque<std::vector<uint8_t>> vectors(scan->parts());
            std::vector<db::ChunkVisitor> visit;
            for (size_t k = 0; k < scan->parts(); ++k)
                visit.push_back([&keys = keys[k], &vector = vectors[k]](const db::ChunkVector& chunk) {
                    keys.push_back(chunk.key);
                    vector.assign(chunk.vector.begin(), chunk.vector.end());
                });
            const bool scanned = scan->visit_vectors(runtime, visit).ok();
            // The rows fetched whole are the first CHOSEN keys seen in part 0, mirroring the bare
            // read's first CHOSEN scanned keys.
            auto rows = scan->rows(std::vector<int64_t>(keys[0].begin(), keys[0].begin() + CHOSEN));
            // The clock stops before verification, so the checks below are not timed.
            double elapsed = seconds_since(start);
            size_t visited = 0;
            for (const std::vector<int64_t>& part : keys)
                visited += part.size();
            // The visit must have reached all 20,000 rows across its parts and returned exactly
            // CHOSEN whole rows; otherwise the timing is not comparable.
            if (!scanned || !rows.ok() || visited != CHUNK_COUNT || rows->size() != CHOSEN)
                throw std::runtime_error("the chunk scan failed");
            return elapsed;
        },
        [&] {
            auto start = std::chrono::steady_clock::now();
            size_t count = bare_read(connection);
            double elapsed = seconds_since(start);
            if (count != CHUNK_COUNT)
                throw std::runtime_error("bare read failed");
            return elapsed;
        });
    // The bare connection is closed only after all iterations; the store closes when its pointer
    // leaves scope.
    sqlite3_close(connection);
}

// delete_document of a large document: 100,000 chunks as indexing stores them (1,536-component
// vectors, texts of about 2.4 KB, quads), against the same two deletions in one bare transaction.
// Each run starts from its own copy of one store file, so both delete the same rows from the same
// pages.
constexpr int LARGE_CHUNK_COUNT = 100000;
// Each vector is 1,536 x 4 = 6,144 bytes. Together with the 2,400-byte texts, 100,000 chunks carry
// about 854 MB of payload.
constexpr int LARGE_DIMENSIONS = 1536;
constexpr size_t LARGE_TEXT_BYTES = 2400;
// Chunks made and stored per transaction while the large store is built, to bound the memory.
constexpr int LARGE_BATCH = 5000;

// The directory is static and is built on first call only, so all iterations copy one file that is
// removed at program exit. The 100,000 chunks go in as 20 batches of 5,000 rows.
const std::filesystem::path& large_store()
{
    static ScratchDir dir;
    static const bool built = [] {
        auto store = open_store(dir.path());
        std::mt19937 random(2);
        std::uniform_real_distribution<float> component(-1, 1);
        const std::string words = "the quick brown fox jumps over the lazy dog while the river carries water ";
        for (int first = 0; first < LARGE_CHUNK_COUNT; first += LARGE_BATCH) {
            std::vector<db::NewChunk> batch;
            for (int i = first; i < first + LARGE_BATCH; ++i) {
                // Four chunks per page, so the pages run from 1 to 25,000.
                uint32_t page = static_cast<uint32_t>(i / 4 + 1);
                db::NewChunk chunk;
                chunk.page = page;
                chunk.id = fmt::format("{}:{}:page:{}:{}:{}", FILE_HASH, page, page, i % 4, LARGE_TEXT_BYTES);
                // Repeats the phrase until it reaches at least 2,400 bytes, then truncates, so
                // every text is exactly LARGE_TEXT_BYTES long.
                while (chunk.text.size() < LARGE_TEXT_BYTES)
                    chunk.text += words;
                chunk.text.resize(LARGE_TEXT_BYTES);
                chunk.quads_json = R"([{"x0":72,"y0":700.5,"x1":540,"y1":712.25},{"x0":72,"y0":686,"x1":512.5,"y1":698},)"
                                   R"({"x0":72,"y0":671.5,"x1":530,"y1":683.5}])";
                chunk.vector.resize(LARGE_DIMENSIONS * sizeof(float));
                for (int d = 0; d < LARGE_DIMENSIONS; ++d) {
                    float value = component(random);
                    std::memcpy(chunk.vector.data() + d * sizeof(float), &value, sizeof value);
                }
                batch.push_back(std::move(chunk));
            }
            if (!db::store_chunks(*store, FILE_HASH, batch).ok())
                throw std::runtime_error("store_chunks failed");
        }
        // Runs only after all 20 batches are stored, so a failure in any batch throws before the
        // document is marked.
        if (!db::mark_indexed(*store, FILE_HASH, "local:bench").ok())
            throw std::runtime_error("mark_indexed failed");
        return true;
    }();
    (void)built;
    return dir.path();
}

// Both sides start from a fresh copy of the same file. The copy and the open are outside the
// clock, which covers only the deletion and its commit.
void delete_document(benchmark::State& state)
{
    const std::filesystem::path& source = large_store();
    auto copy_of_store = [&](const ScratchDir& dir) {
        std::filesystem::copy_file(source / "quorel.sqlite", dir.path() / "quorel.sqlite");
    };
    compare(
        state,
        [&] {
            ScratchDir dir;
            copy_of_store(dir);
            auto store = open_store(dir.path());
            auto start = std::chrono::steady_clock::now();
            if (!db::delete_document(*store, FILE_HASH).ok())
                throw std::runtime_error("delete_document failed");
            return seconds_since(start);
        },
        [&] {
            ScratchDir dir;
            copy_of_store(dir);
            sqlite3* connection = open_bare(dir.path());
            auto start = std::chrono::steady_clock::now();
            sqlite3_exec(connection, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
            // Each statement is prepared, bound, stepped once and finalized inside the timed
            // transaction, so its preparation counts just as the store's would.
            for (const char* sql : {"DELETE FROM chunks WHERE file_hash = ?1", "DELETE FROM documents WHERE file_hash = ?1"}) {
                sqlite3_stmt* statement = nullptr;
                sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr);
                sqlite3_bind_text(statement, 1, FILE_HASH, -1, SQLITE_STATIC);
                if (sqlite3_step(statement) != SQLITE_DONE)
                    throw std::runtime_error(sqlite3_errmsg(connection));
                sqlite3_finalize(statement);
            }
            if (sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                throw std::runtime_error(sqlite3_errmsg(connection));
            double elapsed = seconds_since(start);
            sqlite3_close(connection);
            return elapsed;
        });
}

} // namespace

// Four iterations, because each run copies the large file once per side; that gives two runs with
// each order.
BENCHMARK(delete_document)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(store_chunks)->Unit(benchmark::kMillisecond)->Iterations(6);
// Twenty iterations of the scan, split evenly between the two orders.
BENCHMARK(chunk_scan)->Unit(benchmark::kMillisecond)->Iterations(20);
// Supplies main, which runs the three registrations above.
BENCHMARK_MAIN();
