// The loopback host: one HTTP server on 127.0.0.1 that serves the embedded assets and carries the
// command calls (wire formats in platform/ipc/ipc.h): the page's over one WebSocket at /ipc,
// scripts' as POST /ipc/<name>. It owns the session token and enforces the session, Host and
// Origin rules; it never sends CORS headers.
//
// Event-driven: libsoup's server on a GLib main context of the host's own thread, no thread per
// connection or per call; calls are routed on the main-loop thread and their answers come back
// from any thread, so a busy main loop never stops the host from serving. A call without a
// valid session, or a body on any other path, is refused before the body is read, and a
// connection that has not sent its request head in time is dropped.
//
// Life: bind() picks a free port and makes the token → serve() starts the host thread → stop()
// closes every open call (their later answers and channel messages are dropped), closes every
// connection and ends the thread.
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
