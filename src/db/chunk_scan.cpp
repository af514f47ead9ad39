#include "src/db/chunk_scan.h"

#include "platform/processors/processors.h"
#include "src/db/statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <future>
#include <limits>
#include <optional>

namespace db {

namespace {

// The scan reads only the key, page and vector of each row, a part of the document's keys at a
// time; the index on file_hash holds the keys too, in order.
constexpr const char* SCAN_CHUNK_VECTORS =
    "SELECT rowid, page, vector FROM chunks WHERE file_hash = ?1 AND rowid BETWEEN ?2 AND ?3";
constexpr const char* FIRST_CHUNK_KEY = "SELECT min(rowid) FROM chunks WHERE file_hash = ?1";
constexpr const char* LAST_CHUNK_KEY = "SELECT max(rowid) FROM chunks WHERE file_hash = ?1";
constexpr const char* JOURNAL_MODE = "PRAGMA journal_mode";
constexpr const char* LOAD_CHOSEN_CHUNK = "SELECT id, page, text, quads_json FROM chunks WHERE rowid = ?1";
// A scan of a document that is not in the processor's caches waits on memory, row after row, which
// one thread cannot hide: a large document's scan is split into up to MAX_SCAN_PARTS parts (no
// more than the processors the process may use) of at least MIN_PART_KEYS keys; a smaller part
// gains less than starting it costs.
constexpr size_t MAX_SCAN_PARTS = 4;
constexpr int64_t MIN_PART_KEYS = 2500;
constexpr int READER_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

platform::Result<uint32_t> page_of(const Statement& row, int column, int reported_index)
{
    if (row.column_type(column) != SQLITE_INTEGER)
        return column_type_error(row.column_type(column), reported_index, "page");
    int64_t page = row.column_int64(column);
    if (page < 0 || page > std::numeric_limits<uint32_t>::max())
        return platform::Err{fmt::format("Integer {} out of range at index {}", page, reported_index)};
    return static_cast<uint32_t>(page);
}

// The key, page and vector of a row of SCAN_CHUNK_VECTORS; errors name the field's index in a
// stored chunk's six fields (id, file_hash, page, text, quads_json, vector).
platform::Result<ChunkVector> chunk_vector(const Statement& row)
{
    ChunkVector chunk;
    chunk.key = row.column_int64(0);
    chunk.page = TRY(page_of(row, 1, 2));
    if (row.column_type(2) != SQLITE_BLOB)
        return column_type_error(row.column_type(2), 5, "vector");
    chunk.vector = row.column_blob(2);
    return chunk;
}

// A row of LOAD_CHOSEN_CHUNK, errors named as in chunk_vector.
platform::Result<ChunkRow> chosen_row(const Statement& row)
{
    auto text = [&](int column, int index, const char* name) -> platform::Result<std::string> {
        if (row.column_type(column) != SQLITE_TEXT)
            return column_type_error(row.column_type(column), index, name);
        return std::string(TRY(row.column_text(column)));
    };
    ChunkRow chunk;
    chunk.id = TRY(text(0, 0, "id"));
    chunk.page = TRY(page_of(row, 1, 2));
    chunk.text = TRY(text(2, 3, "text"));
    chunk.quads_json = TRY(text(3, 4, "quads_json"));
    return chunk;
}

// The keys of a part of a document's rows, both ends included.
struct KeyRange {
    int64_t first = 0;
    int64_t last = -1;
};

platform::Result<std::optional<int64_t>> key_at_end(sqlite3* connection, const char* sql, std::string_view file_hash)
{
    auto statement = TRY(Statement::prepare(connection, sql));
    TRY(statement.bind_text(1, file_hash));
    if (!TRY(statement.step()) || statement.column_type(0) != SQLITE_INTEGER)
        return std::optional<int64_t>{};
    return std::optional<int64_t>{statement.column_int64(0)};
}

// The keys of the document split into the parts of its scan: none when it has no rows, one when it
// is small or the file is in WAL mode.
platform::Result<std::vector<KeyRange>> scan_parts(sqlite3* connection, std::string_view file_hash)
{
    const std::optional<int64_t> first = TRY(key_at_end(connection, FIRST_CHUNK_KEY, file_hash));
    const std::optional<int64_t> last = TRY(key_at_end(connection, LAST_CHUNK_KEY, file_hash));
    if (!first || !last)
        return std::vector<KeyRange>{};
    auto mode = TRY(Statement::prepare(connection, JOURNAL_MODE));
    const bool wal = TRY(mode.step()) && TRY(mode.column_text(0)) == "wal";
    // Wide enough for any two keys' distance.
    const auto keys = static_cast<unsigned __int128>(static_cast<__int128>(*last) - *first + 1);
    const size_t most = wal ? 1 : std::min(MAX_SCAN_PARTS, platform::usable_processors());
    const auto count = static_cast<size_t>(std::clamp<unsigned __int128>(keys / MIN_PART_KEYS, 1, most));
    auto start_of = [&](size_t part) { return static_cast<int64_t>(*first + static_cast<__int128>(keys * part / count)); };
    std::vector<KeyRange> parts;
    for (size_t k = 0; k < count; ++k)
        parts.push_back(KeyRange{start_of(k), k + 1 == count ? *last : start_of(k + 1) - 1});
    return parts;
}

// How one part's scan ended: read whole, refused by a lock before its first row, or failed.
struct PartScan {
    bool refused = false;
    platform::Status<> status = platform::ok_unit;
};

PartScan scan_part(sqlite3* connection, std::string_view file_hash, KeyRange keys, const ChunkVisitor& visit)
{
    bool visited = false;
    platform::Status<> status = [&]() -> platform::Status<> {
        auto scan = TRY(Statement::prepare(connection, SCAN_CHUNK_VECTORS));
        TRY(scan.bind_text(1, file_hash));
        TRY(scan.bind_int64(2, keys.first));
        TRY(scan.bind_int64(3, keys.last));
        while (TRY(scan.step())) {
            visit(TRY(chunk_vector(scan)));
            visited = true;
        }
        return platform::ok_unit;
    }();
    const bool refused = !status.ok() && !visited && sqlite3_errcode(connection) == SQLITE_BUSY;
    return PartScan{refused, std::move(status)};
}

// A read-only connection to the main connection's file, mapped like it; none when it cannot open.
sqlite3* open_reader(sqlite3* main)
{
    sqlite3* reader = nullptr;
    if (sqlite3_open_v2(sqlite3_db_filename(main, "main"), &reader, READER_FLAGS, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(reader);
        return nullptr;
    }
    map_file(reader);
    return reader;
}

} // namespace

struct ChunkScan::State {
    State(Db& db, std::string_view file_hash) : session(db), file_hash(file_hash) {}
    Session session;
    std::string file_hash;
    std::vector<KeyRange> parts;
};

ChunkScan::ChunkScan(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ChunkScan::ChunkScan(ChunkScan&&) noexcept = default;

ChunkScan::~ChunkScan()
{
    // Open only when the read began and did not end.
    if (m_state && !sqlite3_get_autocommit(m_state->session.connection()))
        (void)execute(m_state->session.connection(), "ROLLBACK");
}

platform::Result<ChunkScan> ChunkScan::begin(Db& db, std::string_view file_hash)
{
    ChunkScan scan(std::make_unique<State>(db, file_hash));
    State& s = *scan.m_state;
    TRY(execute(s.session.connection(), "BEGIN DEFERRED"));
    s.parts = TRY(scan_parts(s.session.connection(), s.file_hash));
    return scan;
}

size_t ChunkScan::parts() const { return std::max<size_t>(m_state->parts.size(), 1); }

platform::Status<> ChunkScan::visit_vectors(platform::Runtime& runtime, std::span<const ChunkVisitor> visitors)
{
    State& s = *m_state;
    const std::vector<KeyRange>& parts = s.parts;
    assert(visitors.size() >= parts.size());
    sqlite3* const main = s.session.connection();
    std::vector<sqlite3*>& readers = s.session.readers();
    while (parts.size() > 1 && readers.size() < parts.size() - 1) {
        sqlite3* reader = open_reader(main);
        if (!reader)
            break;
        readers.push_back(reader);
    }
    std::vector<PartScan> scans(parts.size());
    std::vector<std::exception_ptr> thrown(parts.size());
    // Parts 1.. as tasks on readers, as many as opened and as the runtime takes; part 0, and every
    // part left without a task, here.
    std::vector<std::future<void>> tasks;
    tasks.reserve(parts.size());
    try {
        for (size_t k = 1; k < parts.size() && k <= readers.size(); ++k) {
            tasks.push_back(runtime.spawn_blocking([k, &scans, &thrown, &readers, &parts, &s, visitors] {
                try {
                    scans[k] = scan_part(readers[k - 1], s.file_hash, parts[k], visitors[k]);
                } catch (...) {
                    thrown[k] = std::current_exception();
                }
            }));
        }
    } catch (...) {
        // No thread or no memory to be had: the parts without a task are scanned here below.
    }
    if (!parts.empty()) {
        try {
            scans[0] = scan_part(main, s.file_hash, parts[0], visitors[0]);
        } catch (...) {
            thrown[0] = std::current_exception();
        }
    }
    // Every task the runtime took is waited for, even one not started yet: a task that starts late
    // still runs beside the others, whereas its part scanned here would run after them (on a loaded
    // machine, taking them made the ask of 10,000 chunks about a third slower). A task the runtime
    // drops unrun (it is shutting down) leaves a broken promise, and its part to be scanned here.
    std::vector<bool> here(parts.size(), true);
    for (size_t t = 0; t < tasks.size(); ++t) {
        try {
            tasks[t].get();
            here[t + 1] = false;
        } catch (const std::future_error&) {
        }
    }
    for (const std::exception_ptr& exception : thrown)
        if (exception)
            std::rethrow_exception(exception);
    for (size_t k = 1; k < parts.size(); ++k)
        if (here[k] || scans[k].refused)
            scans[k] = scan_part(main, s.file_hash, parts[k], visitors[k]);
    for (PartScan& scan : scans)
        TRY(std::move(scan.status));
    return platform::ok_unit;
}

platform::Result<std::vector<ChunkRow>> ChunkScan::rows(std::span<const int64_t> keys)
{
    State& s = *m_state;
    sqlite3* const main = s.session.connection();
    std::vector<ChunkRow> chosen;
    {
        auto load = TRY(Statement::prepare(main, LOAD_CHOSEN_CHUNK));
        chosen.reserve(keys.size());
        for (int64_t key : keys) {
            TRY(load.bind_int64(1, key));
            if (!TRY(load.step()))
                return platform::Err{fmt::format("no stored chunk has the key {}", key)};
            chosen.push_back(TRY(chosen_row(load)));
            load.reset();
        }
    }
    TRY(execute(main, "COMMIT"));
    // The read is over: the store's other users need not wait while the excerpts are built.
    m_state.reset();
    return chosen;
}

} // namespace db
