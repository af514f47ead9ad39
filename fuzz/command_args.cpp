// A command call's request body from the page: parsed as the loopback host parses it, then read by
// every command's argument reader (the record readers among them), and by the reader of a chunk's
// stored quads. Any input must give a value or an error text, never a crash.
#include "src/app/dispatcher/arguments.h"
#include "src/db/db.h"
#include "src/records/records_json.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using platform::Invoke;

// The arguments as the host hands them on: the parsed object, or the raw body with the reason.
std::variant<platform::Json, platform::RawPayload> arguments_of(const std::string& body)
{
    auto parsed = platform::Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return platform::RawPayload{body, "the request body is not JSON"};
    if (!parsed.is_object())
        return platform::RawPayload{body, "the request body is JSON but not an object"};
    return parsed;
}

// An application with a real store in a temporary folder, removed at exit, so that the readers of
// commands that take the store get past it to their JSON arguments.
const platform::AppHandle& fuzz_app()
{
    static const platform::AppHandle handle = [] {
        static std::filesystem::path folder;
        char pattern[] = "/tmp/quorel-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        folder = pattern;
        std::atexit([] { std::filesystem::remove_all(folder); });
        auto store = db::open(folder);
        if (!store)
            std::abort();
        platform::AppHandle made{std::make_shared<platform::AppCore>(platform::AppContext{})};
        made.manage<db::Db>(std::shared_ptr<db::Db>(std::move(store).value()));
        return made;
    }();
    return handle;
}

template <auto Reader>
void read(const Invoke& invoke)
{
    (void)Reader(invoke);
}

struct Command {
    const char* name;
    void (*read)(const Invoke&);
};

namespace d = app::dispatcher;
constexpr Command COMMANDS[] = {
    {"ask", read<d::read_ask_args>},
    {"index_document_cmd", read<d::read_index_document_cmd_args>},
    {"test_connection", read<d::read_test_connection_args>},
    {"download_model_cmd", read<d::read_download_model_cmd_args>},
    {"is_indexed", read<d::read_is_indexed_args>},
    {"delete_document", read<d::read_delete_document_args>},
    {"get_settings", read<d::read_get_settings_args>},
    {"set_settings", read<d::read_set_settings_args>},
    {"set_api_key", read<d::read_set_api_key_args>},
    {"has_api_key", read<d::read_has_api_key_args>},
    {"delete_api_key", read<d::read_delete_api_key_args>},
    {"list_embedding_models", read<d::read_list_embedding_models_args>},
    {"model_status_cmd", read<d::read_model_status_cmd_args>},
    {"open_models_folder_cmd", read<d::read_open_models_folder_cmd_args>},
    {"is_audit_enabled", read<d::read_is_audit_enabled_args>},
    {"write_audit_file", read<d::read_write_audit_file_args>},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto arguments = arguments_of(body);
    for (const auto& command : COMMANDS)
        command.read(Invoke(command.name, arguments, fuzz_app(), std::make_shared<platform::CallState>()));
    (void)records::quads_from_json(body);
    return 0;
}
