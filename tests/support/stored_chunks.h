// A document's stored chunks read whole through the store's chunk scan: every visited key is
// chosen, so the rows come back in store order, each with the vector its scan saw.
#pragma once

#include "platform/runtime/runtime.h"
#include "src/db/chunk_scan.h"

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace test_support {

// A row of the scan, copied out of the store's buffer.
struct VisitedChunk {
    int64_t key = 0;
    uint32_t page = 0;
    std::vector<uint8_t> vector;
};

// Visitors that copy each part's rows apart; `in_order` joins the parts in the store's order.
class VisitedChunks {
public:
    std::vector<db::ChunkVisitor> visitors(size_t parts)
    {
        m_parts.resize(parts);
        std::vector<db::ChunkVisitor> visit;
        for (std::vector<VisitedChunk>& part : m_parts)
            visit.push_back([&part](const db::ChunkVector& chunk) {
                part.push_back({chunk.key, chunk.page, {chunk.vector.begin(), chunk.vector.end()}});
            });
        return visit;
    }
    std::vector<VisitedChunk> in_order() const
    {
        std::vector<VisitedChunk> all;
        for (const std::vector<VisitedChunk>& part : m_parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }
    std::vector<int64_t> keys() const
    {
        std::vector<int64_t> keys;
        for (const std::vector<VisitedChunk>& part : m_parts)
            for (const VisitedChunk& chunk : part)
                keys.push_back(chunk.key);
        return keys;
    }

private:
    std::deque<std::vector<VisitedChunk>> m_parts; // a deque: growing it moves no part
};

struct StoredChunk {
    db::ChunkRow row;
    std::vector<uint8_t> vector;
    bool operator==(const StoredChunk&) const = default;
};

inline platform::Result<std::vector<StoredChunk>> stored_chunks(db::Db& db, std::string_view file_hash)
{
    platform::Runtime runtime;
    auto scan = db::ChunkScan::begin(db, file_hash);
    if (!scan.ok())
        return platform::Err{std::move(scan).error()};
    VisitedChunks visited;
    if (auto scanned = scan->visit_vectors(runtime, visited.visitors(scan->parts())); !scanned.ok())
        return platform::Err{std::move(scanned).error()};
    auto rows = scan->rows(visited.keys());
    if (!rows.ok())
        return platform::Err{std::move(rows).error()};
    std::vector<VisitedChunk> scanned = visited.in_order();
    std::vector<StoredChunk> chunks;
    for (size_t i = 0; i < rows->size(); ++i)
        chunks.push_back(StoredChunk{std::move((*rows)[i]), std::move(scanned[i].vector)});
    return chunks;
}

} // namespace test_support
