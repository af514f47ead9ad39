// The embedded asset table: every file of the built web UI, brotli-compressed at build time into a
// generated source (see asset_table_gen.cpp for the format), looked up by exact path. The table is
// constant data of the executable; lookups and decompression are safe on any thread.
#pragma once

#include "platform/base/result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct EmbeddedAsset {
    // "/" followed by the file's path relative to the UI's dist folder ("/assets/index.js").
    std::string_view path;
    // The file's bytes as a brotli stream (RFC 7932).
    std::string_view brotli;
    // Length of the file's bytes before compression.
    std::size_t size;
};

class EmbeddedAssets {
public:
    EmbeddedAssets() = default;
    // `entries` must be sorted by path (the generator writes them so) and outlive the table.
    explicit EmbeddedAssets(std::span<const EmbeddedAsset> entries) : m_entries(entries) {}

    // Exact, case-sensitive match of the whole path; nullptr when absent.
    const EmbeddedAsset* find(std::string_view path) const;
    std::span<const EmbeddedAsset> entries() const { return m_entries; }

private:
    std::span<const EmbeddedAsset> m_entries;
};

// The asset's original bytes; an error when the stream is damaged or not of the recorded size.
Result<std::string> decompress(const EmbeddedAsset& asset);

// The Content-Type to serve a path with, from its extension.
std::string_view content_type_for(std::string_view path);

} // namespace platform
