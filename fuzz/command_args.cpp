// A command call's request body from the page: parsed as the loopback host parses it, then read by
// every command's argument reader (the record readers among them). Any input must give a value or
// an error text, never a crash.
#include "platform/ipc/wire.h"
#include "src/app/dispatcher/arguments.h"
#include "src/db/db.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using platform::Invoke;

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

namespace d = app::dispatcher;
// Every command's reader, in the order of the command table.
constexpr void (*READERS[])(const Invoke&) = {
    read<d::read_ask_args>,
    read<d::read_index_document_cmd_args>,
    read<d::read_test_connection_args>,
    read<d::read_download_model_cmd_args>,
    read<d::read_is_indexed_args>,
    read<d::read_delete_document_args>,
    read<d::read_get_settings_args>,
    read<d::read_set_settings_args>,
    read<d::read_set_api_key_args>,
    read<d::read_has_api_key_args>,
    read<d::read_delete_api_key_args>,
    read<d::read_list_embedding_models_args>,
    read<d::read_model_status_cmd_args>,
    read<d::read_open_models_folder_cmd_args>,
    read<d::read_is_audit_enabled_args>,
    read<d::read_write_audit_file_args>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    // One call for every reader, as the host makes it: the body moved into its arguments.
    const Invoke invoke("fuzzed_command", platform::wire::post_arguments(std::move(body)), fuzz_app(), std::make_shared<platform::CallState>());
    for (auto read_arguments : READERS)
        read_arguments(invoke);
    return 0;
}
