// The argument glue of the commands: for each command, reading its named arguments from a call in
// the order of the command table into the body's typed argument struct. The first argument that
// cannot be read fails the whole reading with the call layer's invalid-argument text, which names
// the argument and the command; later arguments are not looked at. `state` is the managed store
// (not read from the JSON object) and `app` the call's application handle. Any thread.
#pragma once

#include "platform/ipc/ipc.h"
#include "src/app/commands/commands.h"
#include "src/secrets/secrets.h"

#include <string_view>

namespace app::dispatcher {

// A KeySlot argument: "chat" or "embed", or an object whose one key names the variant and holds
// null. Names are lower case; anything else fails.
platform::Result<secrets::KeySlot> key_slot_from_command_arg(const platform::Invoke& invoke, std::string_view arg);

platform::Result<commands::AskArgs> read_ask_args(const platform::Invoke& invoke);
platform::Result<commands::IndexDocumentCmdArgs> read_index_document_cmd_args(const platform::Invoke& invoke);
platform::Result<commands::TestConnectionArgs> read_test_connection_args(const platform::Invoke& invoke);
platform::Result<commands::DownloadModelCmdArgs> read_download_model_cmd_args(const platform::Invoke& invoke);
platform::Result<commands::IsIndexedArgs> read_is_indexed_args(const platform::Invoke& invoke);
platform::Result<commands::DeleteDocumentArgs> read_delete_document_args(const platform::Invoke& invoke);
platform::Result<commands::GetSettingsArgs> read_get_settings_args(const platform::Invoke& invoke);
platform::Result<commands::SetSettingsArgs> read_set_settings_args(const platform::Invoke& invoke);
platform::Result<commands::SetApiKeyArgs> read_set_api_key_args(const platform::Invoke& invoke);
platform::Result<commands::HasApiKeyArgs> read_has_api_key_args(const platform::Invoke& invoke);
platform::Result<commands::DeleteApiKeyArgs> read_delete_api_key_args(const platform::Invoke& invoke);
platform::Result<commands::ListEmbeddingModelsArgs> read_list_embedding_models_args(const platform::Invoke& invoke);
platform::Result<commands::ModelStatusCmdArgs> read_model_status_cmd_args(const platform::Invoke& invoke);
platform::Result<commands::OpenModelsFolderCmdArgs> read_open_models_folder_cmd_args(const platform::Invoke& invoke);
platform::Result<commands::IsAuditEnabledArgs> read_is_audit_enabled_args(const platform::Invoke& invoke);
platform::Result<commands::WriteAuditFileArgs> read_write_audit_file_args(const platform::Invoke& invoke);

} // namespace app::dispatcher
