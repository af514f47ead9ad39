// A catalogued model whose five files come from a loopback host: the catalogue entry of
// LOOPBACK_MODEL_ID with each URL replaced by <base URL>/<local name>, and digests where a test
// sets them. The entry's texts point into this object, which must outlive it.
#pragma once

#include "src/models/models.h"

#include <array>
#include <optional>
#include <string>

namespace models_download_test {

inline constexpr std::string_view LOOPBACK_MODEL_ID = "bge-small-en-v1.5";

class LoopbackModel {
public:
    explicit LoopbackModel(const std::string& base_url)
    {
        for (std::size_t i = 0; i < models::MODEL_FILE_COUNT; ++i)
            m_urls[i] = base_url + path(i);
    }
    LoopbackModel(const LoopbackModel&) = delete;
    LoopbackModel& operator=(const LoopbackModel&) = delete;

    static const models::ModelCatalogEntry& catalogued() { return *models::find_model(LOOPBACK_MODEL_ID); }
    static std::string name(std::size_t file) { return std::string(catalogued().files[file].name); }
    // Where the host serves the file.
    static std::string path(std::size_t file) { return "/" + name(file); }

    void set_digest(std::size_t file, std::string digest) { m_digests[file] = std::move(digest); }

    models::ModelCatalogEntry entry() const
    {
        models::ModelCatalogEntry entry = catalogued();
        for (std::size_t i = 0; i < models::MODEL_FILE_COUNT; ++i) {
            entry.files[i].url = m_urls[i];
            entry.files[i].sha256 = m_digests[i] ? std::optional<std::string_view>(*m_digests[i]) : std::nullopt;
        }
        return entry;
    }

private:
    std::array<std::string, models::MODEL_FILE_COUNT> m_urls;
    std::array<std::optional<std::string>, models::MODEL_FILE_COUNT> m_digests;
};

} // namespace models_download_test
