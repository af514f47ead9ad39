#include "src/db/db.h"

#include "platform/files/files.h"
#include "platform/processors/processors.h"
#include "src/db/statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace db {

namespace {

constexpr const char* DATABASE_FILE = "quorel.sqlite";
// READWRITE | CREATE | URI | NOMUTEX: Db's own mutex serialises every use of the connection.
// NOFOLLOW: no link anywhere in the store's path, nor at its journals' names, is followed.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(OPEN_FLAGS == 0x1008046);
// How long a statement waits for a lock held by another connection before it fails.
constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS documents (\n"
    "                file_hash TEXT PRIMARY KEY,\n"
    "                embed_id TEXT NOT NULL,\n"
    "                indexed_at INTEGER NOT NULL,\n"
    "                last_opened_at INTEGER NOT NULL\n"
    "            )",
    "CREATE TABLE IF NOT EXISTS chunks (\n"
    "                id TEXT PRIMARY KEY,\n"
    "                file_hash TEXT NOT NULL,\n"
    "                page INTEGER NOT NULL,\n"
    "                text TEXT NOT NULL,\n"
    "                quads_json TEXT NOT NULL,\n"
    "                vector BLOB NOT NULL\n"
    "            )",
    "CREATE INDEX IF NOT EXISTS idx_chunks_file_hash ON chunks(file_hash)",
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                value TEXT NOT NULL\n"
    "            )",
};

constexpr const char* IS_INDEXED = "SELECT 1 FROM documents WHERE file_hash = ?1 AND embed_id = ?2";
// The first pass of read_chunks reads only the key, page and vector of each row, a part of the
// document's keys at a time; the index on file_hash holds the keys too, in order.
constexpr const char* SCAN_CHUNK_VECTORS =
    "SELECT rowid, page, vector FROM chunks WHERE file_hash = ?1 AND rowid BETWEEN ?2 AND ?3";
constexpr const char* FIRST_CHUNK_KEY = "SELECT min(rowid) FROM chunks WHERE file_hash = ?1";
constexpr const char* LAST_CHUNK_KEY = "SELECT max(rowid) FROM chunks WHERE file_hash = ?1";
constexpr const char* JOURNAL_MODE = "PRAGMA journal_mode";
// A scan of a document that is not in the processor's caches waits on memory, row after row, which
// one thread cannot hide: a large document's first pass is split by key into up to MAX_SCAN_PARTS
// parts (no more than the processors the process may use) of at least MIN_PART_KEYS keys, scanned
// at once; a smaller part gains less than starting it costs. Part 0 runs on the main connection, each other on a read-only connection of its own,
// which starts reading while the main connection's read transaction holds the file's shared lock:
// no writer can commit in between, so every part sees the same rows. A reader meeting a lock
// (a writer waiting to commit) does not wait; its part is scanned on the main connection after.
// In WAL mode readers would not wait for the transaction, so there the scan is never split.
constexpr size_t MAX_SCAN_PARTS = 4;
constexpr int64_t MIN_PART_KEYS = 2500;
constexpr int READER_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr const char* LOAD_CHOSEN_CHUNK = "SELECT id, page, text, quads_json FROM chunks WHERE rowid = ?1";
// How much of the file the connection maps into memory (SQLite caps it at its own limit, 2 GB in
// Debian's build, and reads the rest through its page cache). Reading a chunk's vector walks the
// overflow pages of its row; mapped, each page is read where it lies instead of being copied by a
// read() call, about six times faster at 100,000 chunks. The mapping lasts as long as the
// connection: a page's first touch in a new mapping costs about as much as the read it saves.
constexpr int64_t MMAP_BYTES = int64_t{1} << 40;
// The page size of a new file (an existing file keeps its own). A chunk row (about 10 KB with its
// 6 KB vector) fits in one 64 KB page, so scanning the vectors steps through leaf pages in file
// order, six rows a page; on 4 KB pages every row spills into a chain of overflow pages, followed
// page by page to gather its vector. About a quarter less time for the scan at 100,000 chunks.
constexpr int PAGE_BYTES = 65536;
constexpr const char* MARK_INDEXED =
    "INSERT OR REPLACE INTO documents (file_hash, embed_id, indexed_at, last_opened_at)\n"
    "             VALUES (?1, ?2, ?3, ?3)";
constexpr const char* STORE_CHUNK =
    "INSERT OR REPLACE INTO chunks (id, file_hash, page, text, quads_json, vector)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* DELETE_CHUNKS = "DELETE FROM chunks WHERE file_hash = ?1";
constexpr const char* DELETE_DOCUMENT = "DELETE FROM documents WHERE file_hash = ?1";

bool is_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                           : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        if (length == 0 || i + length > bytes.size())
            return false;
        char32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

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

// The keys of the document split into the parts its first pass is scanned in: none when it has no
// rows, one when it is small or the file is in WAL mode.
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
    (void)execute(reader, fmt::format("PRAGMA mmap_size = {}", MMAP_BYTES));
    return reader;
}

// The first pass: every part scanned, parts 1.. on readers (as many as open, each on a thread of its
// own) beside part 0 here; a part whose reader was refused the lock, or had no reader or thread, is
// scanned here afterwards.
platform::Status<> scan_document(const Session& session, std::string_view file_hash, const ChunkVisitors& visitors)
{
    std::vector<KeyRange> parts = TRY(scan_parts(session.connection(), file_hash));
    std::vector<sqlite3*>& readers = session.readers();
    while (parts.size() > 1 && readers.size() < parts.size() - 1) {
        sqlite3* reader = open_reader(session.connection());
        if (!reader)
            break;
        readers.push_back(reader);
    }
    const std::vector<ChunkVisitor> visit = visitors(std::max<size_t>(parts.size(), 1));
    std::vector<PartScan> scans(parts.size());
    std::vector<std::exception_ptr> thrown(parts.size());
    size_t started = 0; // parts 1..started run on readers
    {
        std::vector<std::jthread> threads;
        try {
            for (size_t k = 1; k < parts.size() && k <= readers.size(); ++k) {
                threads.emplace_back([&, k] {
                    try {
                        scans[k] = scan_part(readers[k - 1], file_hash, parts[k], visit[k]);
                    } catch (...) {
                        thrown[k] = std::current_exception();
                    }
                });
                started = k;
            }
        } catch (const std::system_error&) {
            // No thread to be had: the parts not started are scanned here below.
        }
        if (!parts.empty())
            scans[0] = scan_part(session.connection(), file_hash, parts[0], visit[0]);
    }
    for (const std::exception_ptr& exception : thrown)
        if (exception)
            std::rethrow_exception(exception);
    for (size_t k = 1; k < parts.size(); ++k)
        if (k > started || scans[k].refused)
            scans[k] = scan_part(session.connection(), file_hash, parts[k], visit[k]);
    for (PartScan& scan : scans)
        TRY(std::move(scan.status));
    return platform::ok_unit;
}

platform::Status<> delete_by_hash(sqlite3* connection, const char* sql, std::string_view file_hash)
{
    auto statement = TRY(Statement::prepare(connection, sql));
    TRY(statement.bind_text(1, file_hash));
    TRY(statement.step());
    return platform::ok_unit;
}

} // namespace

Db::~Db()
{
    for (sqlite3* reader : m_readers)
        sqlite3_close_v2(reader);
    sqlite3_close_v2(m_connection);
}

platform::Result<std::unique_ptr<Db>> open(const std::filesystem::path& data_dir)
{
    std::filesystem::path path = data_dir / DATABASE_FILE;
    std::error_code error;
    platform::files::create_private_folders(path.parent_path(), error);
    if (error)
        return platform::Err{error.message()};
    if (!is_utf8(path.native()))
        return platform::Err{fmt::format("database path is not valid UTF-8: {}", path.native())};
    // Made owner-only before SQLite opens it, which would create it 0644 less the umask; SQLite
    // gives its journal and WAL files the database file's mode.
    TRY(platform::files::create_private_file(path));

    sqlite3* connection = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &connection, OPEN_FLAGS, nullptr);
    if (code != SQLITE_OK) {
        std::string message = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
        sqlite3_close_v2(connection);
        return platform::Err{std::move(message)};
    }
    // The handle owns the connection from here on and closes it on every early return.
    std::unique_ptr<Db> db(new Db(connection));
    if (sqlite3_busy_timeout(connection, BUSY_TIMEOUT_MS) != SQLITE_OK)
        return platform::Err{std::string(sqlite3_errmsg(connection))};
    // Without either every operation still works, only slower.
    (void)execute(connection, fmt::format("PRAGMA mmap_size = {}", MMAP_BYTES));
    (void)execute(connection, fmt::format("PRAGMA page_size = {}", PAGE_BYTES));
    {
        Session session(*db);
        for (const char* statement : SCHEMA)
            TRY(execute(session.connection(), statement));
    }
    return db;
}

bool is_indexed(Db& db, std::string_view file_hash, std::string_view embed_id)
{
    Session session(db);
    auto statement = Statement::prepare(session.connection(), IS_INDEXED);
    if (!statement.ok() || !statement->bind_text(1, file_hash).ok() || !statement->bind_text(2, embed_id).ok())
        return false;
    auto row = statement->step();
    return row.ok() && *row;
}

platform::Result<std::vector<ChunkRow>> read_chunks(Db& db, std::string_view file_hash, const ChunkVisitors& visitors,
                                                    const ChunkChooser& choose)
{
    Session session(db);
    std::vector<ChunkRow> chosen;
    TRY(in_transaction(session.connection(), [&]() -> platform::Status<> {
        TRY(scan_document(session, file_hash, visitors));
        const std::vector<int64_t> keys = choose();
        auto load = TRY(Statement::prepare(session.connection(), LOAD_CHOSEN_CHUNK));
        chosen.reserve(keys.size());
        for (int64_t key : keys) {
            TRY(load.bind_int64(1, key));
            if (!TRY(load.step()))
                return platform::Err{fmt::format("no stored chunk has the key {}", key)};
            chosen.push_back(TRY(chosen_row(load)));
            load.reset();
        }
        return platform::ok_unit;
    }));
    return chosen;
}

platform::Status<> mark_indexed(Db& db, std::string_view file_hash, std::string_view embed_id)
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    int64_t now = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    Session session(db);
    auto statement = TRY(Statement::prepare(session.connection(), MARK_INDEXED));
    TRY(statement.bind_text(1, file_hash));
    TRY(statement.bind_text(2, embed_id));
    TRY(statement.bind_int64(3, now));
    TRY(statement.step());
    return platform::ok_unit;
}

platform::Status<> store_chunks(Db& db, std::string_view file_hash, const std::vector<NewChunk>& chunks)
{
    Session session(db);
    return in_transaction(session.connection(), [&]() -> platform::Status<> {
        auto statement = TRY(Statement::prepare(session.connection(), STORE_CHUNK));
        for (const NewChunk& chunk : chunks) {
            TRY(statement.bind_text(1, chunk.id));
            TRY(statement.bind_text(2, file_hash));
            TRY(statement.bind_int64(3, chunk.page));
            TRY(statement.bind_text(4, chunk.text));
            TRY(statement.bind_text(5, chunk.quads_json));
            TRY(statement.bind_blob(6, chunk.vector));
            TRY(statement.step());
            statement.reset();
        }
        return platform::ok_unit;
    });
}

platform::Status<> delete_document(Db& db, std::string_view file_hash)
{
    Session session(db);
    return in_transaction(session.connection(), [&]() -> platform::Status<> {
        TRY(delete_by_hash(session.connection(), DELETE_CHUNKS, file_hash));
        TRY(delete_by_hash(session.connection(), DELETE_DOCUMENT, file_hash));
        return platform::ok_unit;
    });
}

} // namespace db
