// A document's stored chunks read whole through the store's two-pass read: every visited key is
// chosen, so the rows come back in store order, each with the vector its first pass saw.
#pragma once

#include "src/db/db.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

struct StoredChunk {
    db::ChunkRow row;
    std::vector<uint8_t> vector;
    bool operator==(const StoredChunk&) const = default;
};

inline platform::Result<std::vector<StoredChunk>> stored_chunks(db::Db& db, std::string_view file_hash)
{
    std::vector<int64_t> keys;
    std::vector<std::vector<uint8_t>> vectors;
    auto rows = db::read_chunks(
        db, file_hash,
        [&](const db::ChunkVector& chunk) {
            keys.push_back(chunk.key);
            vectors.emplace_back(chunk.vector.begin(), chunk.vector.end());
        },
        [&] { return keys; });
    if (!rows.ok())
        return platform::Err{std::move(rows).error()};
    std::vector<StoredChunk> chunks;
    for (size_t i = 0; i < rows->size(); ++i)
        chunks.push_back(StoredChunk{std::move((*rows)[i]), std::move(vectors[i])});
    return chunks;
}

} // namespace test_support
