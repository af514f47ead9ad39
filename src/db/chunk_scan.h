// The read of one document's chunks for a question: every chunk's key, page and vector scanned
// first, then the chosen rows read whole, all under one holding of the store's mutex and in one
// read transaction, so that both see the same rows. The scan of a large document is split by key
// into parts that run at once: the first on the calling thread and the main connection, each other
// as a blocking task of the runtime on a read-only connection of its own.
//
// Design: the main connection's read transaction takes the file's shared lock while the parts are
// worked out (before any part starts), and holds it to the end: no writer can commit in between,
// so every reader sees what the main connection sees. A reader meeting a lock (a writer waiting to
// commit) does not wait: its part is scanned on the main connection after the first part, and so
// is a part whose task the runtime could not take (no thread to be had, or shutting down). The
// calling thread waits for the part tasks, so it must not be one of the runtime's blocking threads.
// In WAL mode readers would not wait for the transaction, so there the scan is never split.
#pragma once

#include "platform/base/result.h"
#include "platform/runtime/runtime.h"
#include "src/db/db.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// What the scan reads of one stored chunk. `vector` (little-endian 32-bit floats) lies in the
// store's own buffer and is valid only during the visit that sees it.
struct ChunkVector {
    int64_t key = 0; // the row's key in the store, for asking for the row whole
    uint32_t page = 0;
    std::span<const uint8_t> vector;
};

// A chosen row, each field from the column of the same name.
struct ChunkRow {
    std::string id;
    uint32_t page = 0;
    std::string text;
    std::string quads_json;
    bool operator==(const ChunkRow&) const = default;
};

// Sees the rows of one part of the scan, in the store's order.
using ChunkVisitor = std::function<void(const ChunkVector&)>;

class ChunkScan {
public:
    // Takes the store's mutex, begins the read transaction and splits the document's keys into the
    // parts of the scan. Errors: SQLite's text. Until rows (or the scan's end) the mutex is held:
    // another call on the same Db from this thread would wait for ever.
    static platform::Result<ChunkScan> begin(Db& db, std::string_view file_hash);
    ChunkScan(ChunkScan&&) noexcept;
    ChunkScan& operator=(ChunkScan&&) = delete;
    // Ends the read transaction, when rows did not, and gives the mutex back.
    ~ChunkScan();

    // How many parts the scan is split into: at least 1; 1 for a small document, one without
    // rows, or a file in WAL mode.
    size_t parts() const;

    // Every row of the document visited once, part k by visitors[k] (one visitor per part), the
    // parts at once; every row of a part comes before every row of the next in the store's order,
    // so the parts joined are the rows in the order SQLite returns them (last written last). No
    // other column is read. A page or vector that does not convert fails the scan with an error
    // naming the column (of several, the first in the store's order); what a visitor throws comes
    // out here once every part has ended.
    platform::Status<> visit_vectors(platform::Runtime& runtime, std::span<const ChunkVisitor> visitors);

    // The last call of a read: the rows of these keys in this order, then the end of the read
    // transaction and the mutex given back. An id, text or quads that does not convert, or a key
    // without a row, fails it.
    platform::Result<std::vector<ChunkRow>> rows(std::span<const int64_t> keys);

private:
    struct State;
    explicit ChunkScan(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

} // namespace db
