// The embedding-model catalogue (the five local models, their prefixes, pooling and files), the
// layout of downloaded models under the data directory, a model's download status read from file
// metadata, and the download of a model's files. No model contents beyond the bytes fetched, no
// commands here; the data directory is handed in by the caller. Any thread: the catalogue is
// constant and a status is computed anew each call; a download blocks its calling thread.
//
// Layout: <data dir>/models/<model id>/ holds the five files under their local names; a file being
// downloaded is named <local name>.part and counts as absent until it takes its final name.
#pragma once

#include "platform/base/result.h"
#include "platform/files/files.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

struct ModelFileSpec {
    std::string_view name; // the local file name in the model's folder
    std::string url;       // where it is downloaded from
    uint64_t size = 0;     // expected bytes, for byte totals only; never compared with the disk
    std::optional<std::string_view> sha256; // 64 lower-case hex digits; no entry gives one
};

inline constexpr std::size_t MODEL_FILE_COUNT = 5;

struct ModelCatalogEntry {
    std::string_view id;             // the embedModel setting and the folder name
    std::string_view label;          // shown in the settings dialog
    std::string_view query_prefix;   // put before Query texts
    std::string_view passage_prefix; // put before Document texts
    std::array<ModelFileSpec, MODEL_FILE_COUNT> files; // model.onnx, tokenizer.json, config.json,
                                                       // tokenizer_config.json, special_tokens_map.json
    std::size_t dimensions = 0;
    bool cls_pooling = false; // true: the first token's output; false: the mean over the tokens
};

extern const std::array<ModelCatalogEntry, 5> MODEL_CATALOGUE;

// The entry whose id equals `id` byte for byte, or null.
const ModelCatalogEntry* find_model(std::string_view id);

// The sum of the five catalogue sizes.
uint64_t total_bytes(const ModelCatalogEntry& entry);

// <data dir>/models
std::filesystem::path models_dir(const std::filesystem::path& data_dir);
// <data dir>/models/<id>, the id unchanged and not looked up; creates nothing.
std::filesystem::path model_dir(const std::filesystem::path& data_dir, std::string_view id);

// <data dir>/models/<id> held open, entered without following a link (one at models or at the
// model's folder is refused, naming it); created when missing and `create`, otherwise nothing when
// missing. The one way into a model's folder.
platform::Result<std::optional<platform::files::Folder>> open_model_folder(const std::filesystem::path& data_dir,
                                                                           std::string_view id, bool create);

struct ModelFileStatus {
    std::string name;
    bool present = false;
    uint64_t size = 0; // the length on disk; 0 when absent
    bool operator==(const ModelFileStatus&) const = default;
};

struct ModelStatus {
    std::string id;
    bool downloaded = false;             // all five files exist, whatever their sizes
    std::vector<ModelFileStatus> files;  // the five, in catalogue order
    uint64_t present_bytes = 0;          // JSON "presentBytes"
    uint64_t total_bytes = 0;            // JSON "totalBytes": the catalogue sum
    bool operator==(const ModelStatus&) const = default;
};

struct EmbeddingModelInfo {
    std::string id;
    std::string display_name; // JSON "displayName": the catalogue label
    uint64_t dimensions = 0;
    ModelStatus status;
    bool operator==(const EmbeddingModelInfo&) const = default;
};

// The status of a catalogued model from its folder's file metadata (nothing is read or hashed). A
// file counts as present only when it is a regular file: a link there is not followed, as loading
// refuses it. Fails with "Unknown model id: {}" for an id not in the catalogue, with an error naming
// a link at models/ or at the model's folder, and with the file-system error when a file's metadata
// cannot be read for another reason than its absence.
platform::Result<ModelStatus> model_status(const std::filesystem::path& data_dir, std::string_view id);

// The folder to create and reveal for an optional model id: <data dir>/models without one, the
// model's folder with one. The id is not looked up, but it must be one plain folder name: not
// empty, not "." or "..", without "/", "\" or NUL. Any other id fails with "Invalid model id: "
// followed by the id in quotes (escaped) and "(a model id is one folder name)", so the caller creates
// and reveals nothing outside <data dir>/models.
platform::Result<std::filesystem::path> folder_to_open(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& model_id);

// One progress report of a download: the bytes counted so far in the call (the length of every file
// found present plus every body byte written), the catalogue total, and the local name of the file
// being handled. A failed report fails the download with its text.
using DownloadProgressSink =
    std::function<platform::Status<>(uint64_t done_bytes, uint64_t total_bytes, std::string_view file)>;

// Puts the entry's five files into <data dir>/models/<entry id>, in catalogue order: a file already
// there is counted and never fetched again; a missing one is streamed into "<name>.part", checked
// against the entry's digest when it gives one, and then given its final name. One report per
// present file and per body chunk. A response status outside 200 to 299 fails the file with
// "HTTP <status>: <reason phrase>". After any failure the model's partial files are removed and the
// first failure's text is returned; complete files stay, so a later call resumes. The folders are
// created and entered without following a link, and a link (or anything but a regular file) where
// a model file belongs fails the download, naming it. While a download of the entry's id runs in
// this process, another one fails at once and touches nothing.
platform::Status<> download_model(const std::filesystem::path& data_dir, const ModelCatalogEntry& entry,
                                  const DownloadProgressSink& progress);

// Deletes every entry whose name ends in ".part" in <data dir>/models/<id>; a failed deletion is
// skipped. Nothing to do when the folder does not exist; fails when it cannot be listed.
platform::Status<> remove_partial_files(const std::filesystem::path& data_dir, std::string_view id);

} // namespace models
