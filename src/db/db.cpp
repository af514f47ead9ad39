#include "src/db/db.h"

#include "platform/files/files.h"
#include "src/db/statement.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <system_error>

namespace db {

namespace {

constexpr const char* DATABASE_FILE = "quorel.sqlite";
// READWRITE | CREATE | URI | NOMUTEX: Db's own mutex serialises every use of the connection.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(OPEN_FLAGS == 0x8046);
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
constexpr const char* LOAD_CHUNKS =
    "SELECT id, file_hash, page, text, quads_json, vector FROM chunks WHERE file_hash = ?1";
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

platform::Result<ChunkRow> chunk_row(const Statement& row)
{
    ChunkRow chunk;
    chunk.id = TRY(row.column_text(0));
    chunk.file_hash = TRY(row.column_text(1));
    if (row.column_type(2) != SQLITE_INTEGER)
        return row.column_type_error(2);
    int64_t page = row.column_int64(2);
    if (page < 0 || page > std::numeric_limits<uint32_t>::max())
        return platform::Err{fmt::format("Integer {} out of range at index 2", page)};
    chunk.page = static_cast<uint32_t>(page);
    chunk.text = TRY(row.column_text(3));
    chunk.quads_json = TRY(row.column_text(4));
    if (row.column_type(5) != SQLITE_BLOB)
        return row.column_type_error(5);
    auto vector = row.column_blob(5);
    chunk.vector.assign(vector.begin(), vector.end());
    return chunk;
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

platform::Result<std::vector<ChunkRow>> load_chunks(Db& db, std::string_view file_hash)
{
    Session session(db);
    auto statement = TRY(Statement::prepare(session.connection(), LOAD_CHUNKS));
    TRY(statement.bind_text(1, file_hash));
    std::vector<ChunkRow> chunks;
    while (TRY(statement.step()))
        chunks.push_back(TRY(chunk_row(statement)));
    return chunks;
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
