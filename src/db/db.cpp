#include "src/db/db.h"

#include "platform/files/files.h"
#include "platform/utf8/utf8.h"
#include "src/db/statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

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
    if (!platform::utf8::is_valid(path.native()))
        return platform::Err{fmt::format("database path is not valid UTF-8: {}", path.native())};
    // Made owner-only before SQLite opens it, which would create it 0644 less the umask; SQLite
    // gives its journal and WAL files the database file's mode.
    TRY(platform::files::create_private_file(path));
    TRY(check_journals(path));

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
    map_file(connection);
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
