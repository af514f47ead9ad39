// The records of the command surface that belong to no other module: the progress messages of
// indexing and of a model download, and the result of the connection test, with their JSON forms
// (members in this order; an absent text is written null).
#pragma once

#include "platform/json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app::commands {

// One progress report of index_document_cmd: `total` is the number of pages handed in, `done` the
// step reached.
struct IndexProgress {
    uint64_t done = 0;
    uint64_t total = 0;
    bool operator==(const IndexProgress&) const = default;
};

// One progress report of download_model_cmd.
struct DownloadProgress {
    uint64_t done_bytes = 0;  // JSON "doneBytes"
    uint64_t total_bytes = 0; // JSON "totalBytes"
    std::string file;         // the local name of the file being handled
    bool operator==(const DownloadProgress&) const = default;
};

// The result of test_connection: per probe, its flag is true or its text is present.
struct ConnectionTestResult {
    bool chat_ok = false;
    std::optional<std::string> chat_err;
    bool embed_ok = false;
    std::optional<std::string> embed_err;
    bool operator==(const ConnectionTestResult&) const = default;
};

} // namespace app::commands

template <>
struct platform::json::Record<app::commands::IndexProgress> {
    static constexpr std::string_view name = "IndexProgress";
    static constexpr auto fields = std::tuple{
        field("done", &app::commands::IndexProgress::done),
        field("total", &app::commands::IndexProgress::total),
    };
};

template <>
struct platform::json::Record<app::commands::DownloadProgress> {
    static constexpr std::string_view name = "DownloadProgress";
    static constexpr auto fields = std::tuple{
        field("doneBytes", &app::commands::DownloadProgress::done_bytes),
        field("totalBytes", &app::commands::DownloadProgress::total_bytes),
        field("file", &app::commands::DownloadProgress::file),
    };
};

template <>
struct platform::json::Record<app::commands::ConnectionTestResult> {
    static constexpr std::string_view name = "ConnectionTestResult";
    static constexpr auto fields = std::tuple{
        field("chatOk", &app::commands::ConnectionTestResult::chat_ok),
        field("chatErr", &app::commands::ConnectionTestResult::chat_err),
        field("embedOk", &app::commands::ConnectionTestResult::embed_ok),
        field("embedErr", &app::commands::ConnectionTestResult::embed_err),
    };
};
