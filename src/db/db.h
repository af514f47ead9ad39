// The store: the SQLite database `quorel.sqlite` in the data directory, with the documents that
// are indexed (and with which embedder), their chunks (page, text, regions, embedding) and the
// settings rows. It owns all SQL of the back end; nothing else opens the file. Any thread: every
// operation holds the handle's mutex for its whole duration. A question's read of a document's
// chunks is chunk_scan.h.
//
// Design: one connection for every write and every read, opened without SQLite's own mutex because
// `Db`'s mutex serialises every use; only a question's scan of a large document reads some of its
// parts on up to three read-only connections besides, while it holds the mutex. No statement is
// kept between operations. Each operation that writes more than one row runs in one transaction
// ("BEGIN DEFERRED" ... "COMMIT"), rolled back on any failure, so a failed write changes nothing: a
// batch of chunks is stored whole or not at all, a document's chunks and its row are deleted
// together, and a settings save is all or nothing. Other processes are coordinated only by
// SQLite's file locking and a 5-second busy timeout. The file is
// mapped into memory for reading (PRAGMA mmap_size), so the pages a question read stay mapped as
// the kernel's clean file pages, not as the process's own memory; a new file has 64 KB pages, so
// that a chunk row lies whole in one page.
#pragma once

#include "platform/base/result.h"
#include "src/settings/settings.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace db {

// The handle of the store's connections; they are used only under its mutex.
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
    // one (chunk_scan.h); opened on first need and used, like it, only under the mutex.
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

// Opens (creating it and its folder when missing) `quorel.sqlite` in `data_dir` and runs the
// schema statements, which create only what is missing. Errors: the operating system's message
// when the folder cannot be made, SQLite's message otherwise.
platform::Result<std::unique_ptr<Db>> open(const std::filesystem::path& data_dir);

// True when the document is recorded with exactly this embedding id; every failure gives false.
bool is_indexed(Db& db, std::string_view file_hash, std::string_view embed_id);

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
