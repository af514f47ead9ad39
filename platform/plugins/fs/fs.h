// The file-system plugin: "fs.read_file" hands the page the bytes of a file, but only of a file
// that the file dialog returned during this run. It owns the set of those paths (ReadScope); the
// dialog plugin adds to it. Calls arrive on the main-loop thread; files are read on the runtime's
// blocking pool, so a large file never stalls the window.
#pragma once

#include "platform/ipc/ipc.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace platform::fs {

// The paths the page may read: exactly the strings the dialog answered with. Managed state of the
// application (whichever plugin initializes first registers it); any thread.
class ReadScope {
public:
    void allow(std::string path);
    bool allows(std::string_view path) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_paths;
};

// The ReadScope of the application, registered on first use.
std::shared_ptr<ReadScope> read_scope(const AppHandle& app);

// "fs.read_file" {path: string} → the file's bytes (application/octet-stream), or an error when the
// path is outside the read scope (nothing is read) or the file cannot be read.
std::unique_ptr<Plugin> make_plugin();

} // namespace platform::fs
