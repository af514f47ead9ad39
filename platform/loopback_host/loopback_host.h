// The loopback host: one HTTP server on 127.0.0.1 that serves the embedded assets and carries the
// page's command calls (wire format in platform/ipc/ipc.h). It owns the session token and enforces
// the session, Host and Origin rules; it never sends CORS headers. Requests are served on a thread
// per connection (bounded), so a call that waits never holds up another; calls are routed on the
// main-loop thread.
//
// Life: bind() picks a free port and makes the token → serve() starts the accept thread → stop()
// closes every open call (their later answers and channel messages are dropped), stops accepting
// and waits for the connection threads.
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"
#include "platform/ipc/ipc.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

class LoopbackHost {
public:
    // Hands one call to its handler; runs on the main-loop thread.
    using CallRouter = std::function<void(Invoke)>;

    static Result<std::unique_ptr<LoopbackHost>> bind(AppHandle app, CallRouter router);
    ~LoopbackHost();

    int port() const;
    // "http://127.0.0.1:<port>/launch?token=<token>"
    std::string launch_url() const;

    void serve();
    void stop();

    struct Impl;

private:
    explicit LoopbackHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
