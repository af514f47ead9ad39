/*
 * Looks up embedded assets by binary search over the path-sorted table, inflates an entry's brotli
 * stream to its recorded size, and chooses a Content-Type from a path's extension.
 */
#include "platform/assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace platform {

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const
{
    // lower_bound needs the entries sorted by path; it yields the first entry not before path, so
    // a neighbour must be rejected by the equality check.
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), path,
                               [](const EmbeddedAsset& entry, std::string_view key) { return entry.path < key; });
    if (it == m_entries.end() || it->path != path)
        return nullptr;
    return &*it;
}

Result<std::string> decompress(const EmbeddedAsset& asset)
{
    // The buffer has exactly the recorded size; a stream that would inflate past it does not
    // succeed, and a shorter one fails the size check.
    std::string out(asset.size, '\0');
    size_t out_size = out.size();
    auto status = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                          &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
        return Err{"the embedded asset " + std::string(asset.path) + " is damaged"};
    return out;
}

std::string_view content_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> TYPES{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name, so "/a.b/file" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    // The extension keeps its dot and is matched case-sensitively, so ".PNG" falls through to the
    // default.
    auto extension = path.substr(dot);
    for (const auto& [ext, type] : TYPES)
        if (ext == extension)
            return type;
    return "application/octet-stream";
}

} // namespace platform
