// The store: the one SQLite database `quorel.sqlite` in the data directory, with the documents
// that are indexed (and with which embedder), their chunks (page, text, regions, embedding) and
// the settings rows. It owns all SQL of the back end; nothing else opens the file. Any thread:
// every operation holds the handle's mutex for its whole duration.
//
// Design: one connection for the whole run, opened without SQLite's own mutex because `Db`'s
// mutex serialises every use; beside it, up to three read-only connections that scan parts of a
// large document while a question's read holds the mutex. No statement is kept between operations. Each operation that writes
// more than one row runs in one transaction ("BEGIN DEFERRED" ... "COMMIT"), rolled back on any
// failure, so a failed write changes nothing: a batch of chunks is stored whole or not at all, a
// document's chunks and its row are deleted together, and a settings save is all or nothing. Other
// processes are coordinated only by SQLite's file locking and a 5-second busy timeout. The file is
// mapped into memory for reading (PRAGMA mmap_size), so the pages a question read stay mapped as
// the kernel's clean file pages, not as the process's own memory; a new file has 64 KB pages, so
// that a chunk row lies whole in one page.
#pragma once

#include "platform/base/result.h"
#include "src/settings/settings.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace db {

// The handle of the one database connection; the connection is used only under its mutex.
class Db {
public:
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

private:
    friend class Session;
    friend platform::Result<std::unique_ptr<Db>> open(const std::filesystem::path& data_dir);
    explicit Db(sqlite3* connection) : m_connection(connection) {}

    std::mutex m_mutex;
    sqlite3* m_connection;
    // Read-only connections to the same file that scan parts of a large document beside the main
    // one; opened on first need and used, like it, only under the mutex.
    std::vector<sqlite3*> m_readers;
};

// A chunk that indexing hands to store_chunks. `file_hash` is not bound: the store writes the
// identity passed with the call.
struct NewChunk {
    std::string id;
    std::string file_hash;
    uint32_t page = 0;
    std::string text;
    std::string quads_json;   // the compact JSON array of Quad objects
    std::vector<uint8_t> vector; // little-endian 32-bit floats
};

// What scoring reads of one stored chunk in read_chunks' first pass. `vector` (little-endian
// 32-bit floats) lies in the store's own buffer and is valid only during the visit that sees it.
struct ChunkVector {
    int64_t key = 0; // the row's key in the store, for naming it in the second pass
    uint32_t page = 0;
    std::span<const uint8_t> vector;
};

// A chunk chosen in read_chunks' second pass, each field from the column of the same name.
struct ChunkRow {
    std::string id;
    uint32_t page = 0;
    std::string text;
    std::string quads_json;
    bool operator==(const ChunkRow&) const = default;
};

// Sees the rows of one part of read_chunks' first pass, each in the store's order.
using ChunkVisitor = std::function<void(const ChunkVector&)>;
// Called once, before any visit, with the number of parts the first pass is split into (at least
// 1); returns a visitor for each part. The parts are visited at the same time, each on a thread
// of its own, and every row of a part comes before every row of the next in the store's order.
using ChunkVisitors = std::function<std::vector<ChunkVisitor>(size_t parts)>;
// Called once after the last visit; returns the keys of the rows to read whole, in result order.
using ChunkChooser = std::function<std::vector<int64_t>()>;

// Opens (creating it and its folder when missing) `quorel.sqlite` in `data_dir` and runs the
// schema statements, which create only what is missing. Errors: the operating system's message
// when the folder cannot be made, SQLite's message otherwise.
platform::Result<std::unique_ptr<Db>> open(const std::filesystem::path& data_dir);

// True when the document is recorded with exactly this embedding id; every failure gives false.
bool is_indexed(Db& db, std::string_view file_hash, std::string_view embed_id);

// A document's chunks in two passes, under one holding of the mutex and in one read transaction,
// so that both passes see the same rows. First each chunk's key, page and vector is visited in the
// order SQLite returns them (last written last); no other column of these rows is read. A large
// document's rows are split by key into parts scanned at once, each part on a connection of its
// own, all reading what the main connection's transaction sees. Then the rows of the keys `choose`
// returns are read and returned in that order. A value that does not convert fails the whole call
// with an error naming the column: a page or vector in the first pass (then `choose` is not called;
// of several, the first in the store's order), an id, text or quads of a chosen row in the second.
platform::Result<std::vector<ChunkRow>> read_chunks(Db& db, std::string_view file_hash, const ChunkVisitors& visitors,
                                                    const ChunkChooser& choose);

// Records the document as indexed with this embedding id now, replacing an earlier record.
platform::Status<> mark_indexed(Db& db, std::string_view file_hash, std::string_view embed_id);

// Writes all chunks in one transaction under `file_hash`, replacing rows with the same id.
platform::Status<> store_chunks(Db& db, std::string_view file_hash, const std::vector<NewChunk>& chunks);

// Removes the document's chunks and its record together; an unknown identity is fine.
platform::Status<> delete_document(Db& db, std::string_view file_hash);

// The defaults with every stored row applied.
platform::Result<settings::Settings> load_settings(Db& db);

// Writes the settings' rows in one transaction; a failed save leaves the earlier settings whole.
// An absent optional field writes nothing and so keeps a value stored earlier.
platform::Status<> save_settings(Db& db, const settings::Settings& settings);

} // namespace db
