#include "src/app/dispatcher/dispatcher.h"

#include "src/app/commands/commands.h"
#include "src/app/dispatcher/arguments.h"
#include "src/models/models_json.h"
#include "src/records/records_json.h"

#include <string_view>
#include <type_traits>

namespace app::dispatcher {

namespace {

using platform::Invoke;

// Where a command runs. The main-loop thread serves the host too, so nothing that may wait on the
// desktop runs there.
enum class Kind {
    Sync,     // at once on the main-loop thread
    Async,    // a task of the runtime
    Keyring,  // the runtime's serial lane: a keyring call may wait on a prompt for as long as the
              // user takes, and each key command must see the ones called before it
    Desktop,  // the blocking pool: the file manager's D-Bus call may take seconds
};

// A body's outcome as the call's answer: a value as its JSON form, no value as null, an error
// text as the rejection.
template <class T>
void answer(const Invoke& invoke, platform::Result<T> outcome)
{
    if (!outcome)
        invoke.reject(std::move(outcome).error());
    else if constexpr (std::is_same_v<T, platform::Unit>)
        invoke.resolve(nullptr);
    else
        invoke.resolve(platform::json::to_value(outcome.value()));
}

void answer(const Invoke& invoke, bool value) { invoke.resolve(value); }

// Reads the arguments, runs the body when they all read, and answers.
template <auto read, auto body>
void run(const Invoke& invoke)
{
    auto args = read(invoke);
    if (!args) {
        invoke.reject(std::move(args).error());
        return;
    }
    answer(invoke, body(std::move(args).value()));
}

struct Command {
    std::string_view name;
    Kind kind;
    void (*run)(const Invoke&);
};

// The command table, in the order of the command surface.
constexpr Command COMMANDS[] = {
    {"ask", Kind::Async, run<read_ask_args, commands::ask>},
    {"index_document_cmd", Kind::Async, run<read_index_document_cmd_args, commands::index_document_cmd>},
    {"test_connection", Kind::Async, run<read_test_connection_args, commands::test_connection>},
    {"download_model_cmd", Kind::Async, run<read_download_model_cmd_args, commands::download_model_cmd>},
    {"is_indexed", Kind::Sync, run<read_is_indexed_args, commands::is_indexed>},
    {"delete_document", Kind::Sync, run<read_delete_document_args, commands::delete_document>},
    {"get_settings", Kind::Sync, run<read_get_settings_args, commands::get_settings>},
    {"set_settings", Kind::Sync, run<read_set_settings_args, commands::set_settings>},
    {"set_api_key", Kind::Keyring, run<read_set_api_key_args, commands::set_api_key>},
    {"has_api_key", Kind::Keyring, run<read_has_api_key_args, commands::has_api_key>},
    {"delete_api_key", Kind::Keyring, run<read_delete_api_key_args, commands::delete_api_key>},
    {"list_embedding_models", Kind::Sync, run<read_list_embedding_models_args, commands::list_embedding_models>},
    {"model_status_cmd", Kind::Sync, run<read_model_status_cmd_args, commands::model_status_cmd>},
    {"open_models_folder_cmd", Kind::Desktop, run<read_open_models_folder_cmd_args, commands::open_models_folder_cmd>},
    {"is_audit_enabled", Kind::Sync, run<read_is_audit_enabled_args, commands::is_audit_enabled>},
    {"write_audit_file", Kind::Sync, run<read_write_audit_file_args, commands::write_audit_file>},
};

} // namespace

bool invoke_handler(Invoke invoke)
{
    // Whole names, byte for byte: no prefix, trimming or case folding.
    for (const auto& command : COMMANDS) {
        if (command.name != invoke.command())
            continue;
        // Off the main-loop thread the whole call moves into the task; its arguments are first
        // looked at there. The task's future is dropped at once: nothing waits for it.
        platform::Runtime& runtime = invoke.app().runtime();
        auto task = [run = command.run, invoke = std::move(invoke)] { run(invoke); };
        switch (command.kind) {
        case Kind::Sync: task(); break;
        case Kind::Async: (void)runtime.spawn(std::move(task)); break;
        case Kind::Keyring: (void)runtime.spawn_serial(std::move(task)); break;
        case Kind::Desktop: (void)runtime.spawn_blocking(std::move(task)); break;
        }
        return true;
    }
    return false;
}

} // namespace app::dispatcher
