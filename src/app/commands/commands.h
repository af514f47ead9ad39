// The command bodies of the page's 16 commands. Each body is a free function in
// src/app/commands/<command>.cpp taking its typed argument struct by value; the struct holds the
// call's arguments in the order the dispatcher reads them, already converted: `state` is the
// managed store, `app` the application handle (together the body's context), a channel argument
// is a typed EventChannel. Bodies never see raw JSON: the dispatcher reads the arguments and
// writes the result (a value as JSON, no value as null, an error text as the rejection).
//
// Threads: the twelve synchronous bodies run on the main-loop thread and block it while they run;
// the four asynchronous ones (ask, index_document_cmd, test_connection, download_model_cmd) run as
// tasks of the application's runtime and may block their task's thread.
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"
#include "src/app/commands/channel.h"
#include "src/app/commands/command_records.h"
#include "src/db/db.h"
#include "src/records/records.h"
#include "src/secrets/secrets.h"
#include "src/settings/settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace models {
struct ModelStatus;
struct EmbeddingModelInfo;
} // namespace models

namespace app::commands {

using ChatEventChannel = EventChannel<records::ChatEvent>;
using IndexProgressChannel = EventChannel<IndexProgress>;
using DownloadProgressChannel = EventChannel<DownloadProgress>;

// Asynchronous commands.

struct AskArgs {
    std::shared_ptr<db::Db> state;
    platform::AppHandle app;
    std::string file_hash;
    std::string question;
    uint32_t current_page;
    std::optional<std::string> selection_text;
    std::vector<records::Quad> selection_quads;
    ChatEventChannel channel;
    uint64_t message_count;
    std::vector<records::ChatMessage> history;
    std::string persona;
};
// Answers on `channel`; the call then resolves with null.
platform::Status<> ask(AskArgs args);

struct IndexDocumentCmdArgs {
    std::shared_ptr<db::Db> state;
    platform::AppHandle app;
    std::string file_hash;
    std::vector<records::PageExtraction> pages;
    IndexProgressChannel progress;
};
platform::Status<> index_document_cmd(IndexDocumentCmdArgs args);

struct TestConnectionArgs {
    std::shared_ptr<db::Db> state;
    platform::AppHandle app;
    std::optional<std::string> chat_key;
    std::optional<std::string> embed_key;
};
platform::Result<ConnectionTestResult> test_connection(TestConnectionArgs args);

struct DownloadModelCmdArgs {
    platform::AppHandle app;
    std::string model_id;
    DownloadProgressChannel progress;
};
platform::Status<> download_model_cmd(DownloadModelCmdArgs args);

// Synchronous commands.

struct IsIndexedArgs {
    std::shared_ptr<db::Db> state;
    std::string file_hash;
    std::string embed_id;
};
bool is_indexed(IsIndexedArgs args);

struct DeleteDocumentArgs {
    std::shared_ptr<db::Db> state;
    std::string file_hash;
};
platform::Status<> delete_document(DeleteDocumentArgs args);

struct GetSettingsArgs {
    std::shared_ptr<db::Db> state;
};
platform::Result<settings::Settings> get_settings(GetSettingsArgs args);

struct SetSettingsArgs {
    std::shared_ptr<db::Db> state;
    settings::Settings settings;
};
// Saves the settings, then applies their log level; after a failed save the level stays.
platform::Status<> set_settings(SetSettingsArgs args);

struct SetApiKeyArgs {
    secrets::KeySlot slot;
    std::string key;
};
// Always succeeds.
platform::Status<> set_api_key(SetApiKeyArgs args);

struct HasApiKeyArgs {
    secrets::KeySlot slot;
};
bool has_api_key(HasApiKeyArgs args);

struct DeleteApiKeyArgs {
    secrets::KeySlot slot;
};
// Always succeeds.
platform::Status<> delete_api_key(DeleteApiKeyArgs args);

struct ListEmbeddingModelsArgs {
    platform::AppHandle app;
};
platform::Result<std::vector<models::EmbeddingModelInfo>> list_embedding_models(ListEmbeddingModelsArgs args);

struct ModelStatusCmdArgs {
    platform::AppHandle app;
    std::string model_id;
};
platform::Result<models::ModelStatus> model_status_cmd(ModelStatusCmdArgs args);

struct OpenModelsFolderCmdArgs {
    platform::AppHandle app;
    std::optional<std::string> model_id;
};
platform::Status<> open_models_folder_cmd(OpenModelsFolderCmdArgs args);

struct IsAuditEnabledArgs {
    platform::AppHandle app;
};
bool is_audit_enabled(IsAuditEnabledArgs args);

struct WriteAuditFileArgs {
    platform::AppHandle app;
    std::string file_hash;
    std::string content;
};
platform::Status<> write_audit_file(WriteAuditFileArgs args);

} // namespace app::commands
