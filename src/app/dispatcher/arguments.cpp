/*
 * Turns the raw arguments of an IPC invoke into the typed argument structs of the command bodies.
 * Each reader pulls its arguments by their JSON names through the platform readers. Records, lists
 * and settings are converted through platform/json, and channels are wrapped as typed
 * EventChannels. The first argument that fails to read ends the reader through TRY with that
 * error, so no struct is built from partial input. The application handle comes from the invoke
 * itself, not from a page argument.
 */
#include "src/app/dispatcher/arguments.h"

#include "platform/ipc/args.h"
#include "platform/json/json.h"
#include "src/records/records_json.h"

// The slot is written in JSON as one of these two texts.
template <>
struct platform::json::Enumeration<secrets::KeySlot> {
    static constexpr std::string_view name = "KeySlot";
    static constexpr std::array variants = {
        Variant<secrets::KeySlot>{"chat", secrets::KeySlot::Chat},
        Variant<secrets::KeySlot>{"embed", secrets::KeySlot::Embed},
    };
};

namespace app::dispatcher {

namespace {

using platform::Invoke;
using platform::Result;

// The managed store comes from the invoke's state entry "state" and is shared with the body
// through the pointer.
Result<std::shared_ptr<db::Db>> read_db(const Invoke& invoke)
{
    return platform::read_state<db::Db>(invoke, "state");
}

// An argument in a JSON form of platform/json (records, lists of records, settings); a list is read
// element by element, so that a document's pages never stand as one parsed value.
template <class T>
Result<T> read_json(const Invoke& invoke, std::string_view arg)
{
    // is_vector picks the list path at compile time; for std::vector<records::Quad>, for example,
    // each element goes through json::read<records::Quad> on its own.
    if constexpr (platform::json::detail::is_vector<T>::value) {
        using Element = typename T::value_type;
        return platform::read_list_arg<Element>(invoke, arg, [](const platform::Json& value) { return platform::json::read<Element>(value); });
    } else {
        return platform::read_arg<T>(invoke, arg, [](const platform::Json& value) { return platform::json::read<T>(value); });
    }
}

template <class T>
Result<commands::EventChannel<T>> read_event_channel(const Invoke& invoke, std::string_view arg)
{
    // A failed channel read returns its error through TRY; otherwise the platform channel is
    // wrapped so that bodies send typed records.
    return commands::EventChannel<T>(TRY(platform::read_channel(invoke, arg)));
}

} // namespace

// Used by all three key commands, so the slot is parsed by one rule.
Result<secrets::KeySlot> key_slot_from_command_arg(const Invoke& invoke, std::string_view arg)
{
    return read_json<secrets::KeySlot>(invoke, arg);
}

// Each reader takes the arguments in the order of the command table, one statement per argument.

Result<commands::AskArgs> read_ask_args(const Invoke& invoke)
{
    // Ten page arguments plus the application handle fill AskArgs in the order it declares them.
    auto state = TRY(read_db(invoke));
    auto file_hash = TRY(platform::read_string(invoke, "fileHash"));
    auto question = TRY(platform::read_string(invoke, "question"));
    auto current_page = TRY(platform::read_u32(invoke, "currentPage"));
    // An absent selectionText becomes an empty optional rather than an error.
    auto selection_text = TRY(platform::read_optional_string(invoke, "selectionText"));
    // selectionQuads and history below are read one element at a time through read_json's list
    // path.
    auto selection_quads = TRY(read_json<std::vector<records::Quad>>(invoke, "selectionQuads"));
    auto channel = TRY(read_event_channel<records::ChatEvent>(invoke, "channel"));
    auto message_count = TRY(platform::read_u64(invoke, "messageCount"));
    auto history = TRY(read_json<std::vector<records::ChatMessage>>(invoke, "history"));
    auto persona = TRY(platform::read_string(invoke, "persona"));
    return commands::AskArgs{std::move(state), invoke.app(), std::move(file_hash), std::move(question),
                             current_page, std::move(selection_text), std::move(selection_quads),
                             std::move(channel), message_count, std::move(history), std::move(persona)};
}

Result<commands::IndexDocumentCmdArgs> read_index_document_cmd_args(const Invoke& invoke)
{
    auto state = TRY(read_db(invoke));
    auto file_hash = TRY(platform::read_string(invoke, "fileHash"));
    // Each PageExtraction is read separately, so the whole page list never stands as one parsed
    // value.
    auto pages = TRY(read_json<std::vector<records::PageExtraction>>(invoke, "pages"));
    auto progress = TRY(read_event_channel<commands::IndexProgress>(invoke, "progress"));
    return commands::IndexDocumentCmdArgs{std::move(state), invoke.app(), std::move(file_hash), std::move(pages),
                                          std::move(progress)};
}

Result<commands::TestConnectionArgs> read_test_connection_args(const Invoke& invoke)
{
    auto state = TRY(read_db(invoke));
    // Absent and empty keys are both kept as read; test_connection treats an empty one as not
    // given.
    auto chat_key = TRY(platform::read_optional_string(invoke, "chatKey"));
    auto embed_key = TRY(platform::read_optional_string(invoke, "embedKey"));
    return commands::TestConnectionArgs{std::move(state), invoke.app(), std::move(chat_key), std::move(embed_key)};
}

Result<commands::DownloadModelCmdArgs> read_download_model_cmd_args(const Invoke& invoke)
{
    // No store is read: the download works on the data directory derived from the app handle.
    auto model_id = TRY(platform::read_string(invoke, "modelId"));
    auto progress = TRY(read_event_channel<commands::DownloadProgress>(invoke, "progress"));
    return commands::DownloadModelCmdArgs{invoke.app(), std::move(model_id), std::move(progress)};
}

Result<commands::IsIndexedArgs> read_is_indexed_args(const Invoke& invoke)
{
    auto state = TRY(read_db(invoke));
    auto file_hash = TRY(platform::read_string(invoke, "fileHash"));
    auto embed_id = TRY(platform::read_string(invoke, "embedId"));
    return commands::IsIndexedArgs{std::move(state), std::move(file_hash), std::move(embed_id)};
}

Result<commands::DeleteDocumentArgs> read_delete_document_args(const Invoke& invoke)
{
    auto state = TRY(read_db(invoke));
    auto file_hash = TRY(platform::read_string(invoke, "fileHash"));
    return commands::DeleteDocumentArgs{std::move(state), std::move(file_hash)};
}

Result<commands::GetSettingsArgs> read_get_settings_args(const Invoke& invoke)
{
    auto state = TRY(read_db(invoke));
    return commands::GetSettingsArgs{std::move(state)};
}

Result<commands::SetSettingsArgs> read_set_settings_args(const Invoke& invoke)
{
    auto state = TRY(read_db(invoke));
    auto settings = TRY(read_json<settings::Settings>(invoke, "settings"));
    return commands::SetSettingsArgs{std::move(state), std::move(settings)};
}

Result<commands::SetApiKeyArgs> read_set_api_key_args(const Invoke& invoke)
{
    // An unrecognised slot text fails here, before the key argument is read.
    auto slot = TRY(key_slot_from_command_arg(invoke, "slot"));
    auto key = TRY(platform::read_string(invoke, "key"));
    return commands::SetApiKeyArgs{slot, std::move(key)};
}

Result<commands::HasApiKeyArgs> read_has_api_key_args(const Invoke& invoke)
{
    auto slot = TRY(key_slot_from_command_arg(invoke, "slot"));
    return commands::HasApiKeyArgs{slot};
}

Result<commands::DeleteApiKeyArgs> read_delete_api_key_args(const Invoke& invoke)
{
    auto slot = TRY(key_slot_from_command_arg(invoke, "slot"));
    return commands::DeleteApiKeyArgs{slot};
}

Result<commands::ListEmbeddingModelsArgs> read_list_embedding_models_args(const Invoke& invoke)
{
    // Takes no page arguments; only the application handle is needed.
    return commands::ListEmbeddingModelsArgs{invoke.app()};
}

Result<commands::ModelStatusCmdArgs> read_model_status_cmd_args(const Invoke& invoke)
{
    auto model_id = TRY(platform::read_string(invoke, "modelId"));
    return commands::ModelStatusCmdArgs{invoke.app(), std::move(model_id)};
}

Result<commands::OpenModelsFolderCmdArgs> read_open_models_folder_cmd_args(const Invoke& invoke)
{
    // modelId may be absent, and the optional is passed on to the body as it is.
    auto model_id = TRY(platform::read_optional_string(invoke, "modelId"));
    return commands::OpenModelsFolderCmdArgs{invoke.app(), std::move(model_id)};
}

Result<commands::IsAuditEnabledArgs> read_is_audit_enabled_args(const Invoke& invoke)
{
    return commands::IsAuditEnabledArgs{invoke.app()};
}

Result<commands::WriteAuditFileArgs> read_write_audit_file_args(const Invoke& invoke)
{
    // fileHash is read as any string; the audit module checks it when the file is written.
    auto file_hash = TRY(platform::read_string(invoke, "fileHash"));
    auto content = TRY(platform::read_string(invoke, "content"));
    return commands::WriteAuditFileArgs{invoke.app(), std::move(file_hash), std::move(content)};
}

} // namespace app::dispatcher
