/*
 * Serves "read_file" for the fs plugin. The path is checked against a ReadScope kept in the app's
 * state and shared with the dialog plugin. An allowed file is read whole on a blocking worker
 * through runtime().spawn_blocking, and the call resolves with its bytes or rejects with the
 * system's error text. Each ReadScope call holds its mutex.
 */
#include "platform/plugins/fs/fs.h"

#include "platform/ipc/args.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::fs {

namespace {

// Large enough that a PDF of some megabytes takes few reads, small enough for the stack.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// The user-facing texts of this module.
constexpr std::string_view TEXT_NOT_IN_SCOPE =
    "fs.read_file: \"{}\" was not chosen in the file dialog during this run, so it is not read";
constexpr std::string_view TEXT_READ_FAILED = "fs.read_file: cannot read \"{}\": {}";

Result<std::string> read_whole_file(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return Err{fmt::format(fmt::runtime(TEXT_READ_FAILED), path, std::strerror(errno))};
    std::string bytes;
    std::array<char, READ_CHUNK_BYTES> chunk;
    std::size_t got;
    // Reads stop when fread returns 0, at end of file or on an error. ferror then tells the two
    // apart, and errno is kept before fclose can change it.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0)
        bytes.append(chunk.data(), got);
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error)
        return Err{fmt::format(fmt::runtime(TEXT_READ_FAILED), path, std::strerror(error))};
    return bytes;
}

class FsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "fs"; }

    Status<> initialize(const AppHandle& app) override
    {
        m_scope = read_scope(app);
        return ok_unit;
    }

    bool handle(std::string_view command, Invoke invoke) override
    {
        if (command != "read_file")
            return false;
        auto path = read_string(invoke, "path");
        if (!path) {
            invoke.reject(std::move(path).error());
            return true;
        }
        // The match is exact on the string, so a path spelled differently from the one the dialog
        // gave, such as one with "..", is refused.
        if (!m_scope->allows(*path)) {
            invoke.reject(fmt::format(fmt::runtime(TEXT_NOT_IN_SCOPE), *path));
            return true;
        }
        // The path is moved into the task and invoke is copied, so the worker answers on its own
        // after handle() has returned true.
        invoke.app().runtime().spawn_blocking([invoke, path = std::move(path).value()] {
            auto bytes = read_whole_file(path);
            if (bytes)
                invoke.resolve_bytes(std::move(bytes).value());
            else
                invoke.reject(std::move(bytes).error());
        });
        return true;
    }

private:
    std::shared_ptr<ReadScope> m_scope;
};

} // namespace

void ReadScope::allow(std::string path)
{
    std::lock_guard lock(m_mutex);
    m_paths.insert(std::move(path));
}

bool ReadScope::allows(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    return m_paths.contains(std::string(path));
}

// Registers a ReadScope in the app's state, then returns whatever the app holds for that type, so
// each plugin that calls this gets the scope the app keeps.
std::shared_ptr<ReadScope> read_scope(const AppHandle& app)
{
    app.manage(std::make_shared<ReadScope>());
    return app.try_state<ReadScope>();
}

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<FsPlugin>(); }

} // namespace platform::fs
