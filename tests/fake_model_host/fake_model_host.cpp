/*
 * Answers GET requests by path from a shared route table, recording each path, with a 404, a
 * chosen status, a 302 or a file. Files go out through an httplib content provider: with a length,
 * httplib calls write_piece once per offset; without one, write_chunked writes the whole chunked
 * body in a single call. Holds and releases share one mutex and condition variable: a writer
 * blocks in hold() until release() or HOLD_LIMIT, and wait_for_hold watches the held flag. Tests
 * may change routes from any thread while responses are being written.
 */
#include "tests/fake_model_host/fake_model_host.h"
#include "tests/support/listening_thread.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace fake_model_host {

namespace {

struct File {
    std::string body;
    Delivery delivery;
};
struct Status {
    int code;
};
struct Redirect {
    std::string to;
};
using Route = std::variant<File, Status, Redirect>;

} // namespace

struct Server::Impl {
    httplib::Server http;
    test_support::Listener listener;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Once set, stays set, so any hold reached after release() returns at once.
    bool released = false;
    // Set by the first hold and never cleared, so wait_for_hold stays true afterwards.
    bool held = false;
    std::map<std::string, Route> routes;
    std::vector<std::string> received;

    void hold()
    {
        std::unique_lock lock(mutex);
        // Set and announced before waiting, so a test in wait_for_hold wakes while this writer is
        // still blocked.
        held = true;
        changed.notify_all();
        changed.wait_for(lock, HOLD_LIMIT, [&] { return released; });
    }

    // Writes the piece of the body from `offset`; false when the delivery breaks there.
    bool write_piece(const File& file, std::size_t offset, httplib::DataSink& sink)
    {
        const Delivery& delivery = file.delivery;
        // The exact-offset test works because each earlier piece is cut at the hold byte. Example:
        // body 100, piece 30, hold_after 50 gives pieces 0–30 and 30–50, a hold at 50, then 50–80
        // and 80–100.
        if (delivery.hold_after && offset == *delivery.hold_after)
            hold();
        // Returning false stops the body short of the Content-Length already announced.
        if (delivery.break_after && offset >= *delivery.break_after)
            return false;
        // piece_size 0 becomes the body size, and the std::min below caps it at what is left.
        std::size_t piece = delivery.piece_size == 0 ? file.body.size() : delivery.piece_size;
        std::size_t end = std::min(file.body.size(), offset + piece);
        // A piece stops at the byte where the delivery holds or breaks.
        for (auto stop : {delivery.hold_after, delivery.break_after}) {
            if (stop && *stop > offset)
                end = std::min(end, *stop);
        }
        if (!sink.write(file.body.data() + offset, end - offset))
            return false;
        if (delivery.pause.count() > 0)
            std::this_thread::sleep_for(delivery.pause);
        return true;
    }

    // Writes the body as HTTP chunks, one per piece: a hold stops between two chunks, and a break
    // cuts the chunk it falls in short of the length it announced. False when the delivery breaks.
    bool write_chunked(const File& file, httplib::DataSink& sink)
    {
        const Delivery& delivery = file.delivery;
        const std::size_t piece = delivery.piece_size == 0 ? file.body.size() : delivery.piece_size;
        for (std::size_t offset = 0; offset < file.body.size();) {
            if (delivery.hold_after && offset == *delivery.hold_after)
                hold();
            std::size_t end = std::min(file.body.size(), offset + piece);
            if (delivery.hold_after && *delivery.hold_after > offset)
                end = std::min(end, *delivery.hold_after);
            // Breaks only when break_after lies inside this chunk. Example: piece 40, break_after
            // 40: the first chunk is sent whole, and the next breaks with 0 bytes sent. A
            // break_after at or past the body size never breaks.
            const bool breaks = delivery.break_after && *delivery.break_after < end;
            // The size line still announces end - offset, so a break leaves the chunk shorter than
            // it claims. Example: piece 40, break_after 10: the line says 28 (hex 40), then only
            // 10 bytes follow.
            const std::size_t sent = breaks ? *delivery.break_after - offset : end - offset;
            char head[32];
            const int head_size = std::snprintf(head, sizeof head, "%zx\r\n", end - offset);
            if (!sink.write(head, static_cast<std::size_t>(head_size)) || !sink.write(file.body.data() + offset, sent) || breaks
                || !sink.write("\r\n", 2))
                return false;
            if (delivery.pause.count() > 0)
                std::this_thread::sleep_for(delivery.pause);
            offset = end;
        }
        // The zero-size chunk ends the chunked body, so it is reached only when nothing broke.
        return sink.write("0\r\n\r\n", 5);
    }

    void answer_file(const std::shared_ptr<File>& file, httplib::Response& response)
    {
        response.status = 200;
        if (!file->delivery.without_length) {
            response.set_content_provider(file->body.size(), "application/octet-stream",
                                          [this, file](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              return write_piece(*file, offset, sink);
                                          });
            return;
        }
        // Without a length the body goes chunked, as an HTTP/1.1 host sends a body whose size it does
        // not give. This kind of provider is called once, so it writes the whole body (or up to the
        // break) with its framing.
        response.set_header("Transfer-Encoding", "chunked");
        response.set_content_provider("application/octet-stream", [this, file](std::size_t, httplib::DataSink& sink) {
            if (!write_chunked(*file, sink))
                return false;
            sink.done();
            return true;
        });
    }
};

Server::Server() : m_impl(std::make_unique<Impl>())
{
    // The server writes to sockets whose peer may have gone (a killed downloader).
    std::signal(SIGPIPE, SIG_IGN);
    Impl& impl = *m_impl;
    impl.http.set_tcp_nodelay(true);
    // The route is copied under the lock, so a concurrent serve(), fail() or redirect() cannot
    // change it while this answer is built.
    impl.http.Get(".*", [&impl](const httplib::Request& request, httplib::Response& response) {
        std::optional<Route> route;
        {
            std::lock_guard lock(impl.mutex);
            impl.received.push_back(request.path);
            if (auto found = impl.routes.find(request.path); found != impl.routes.end())
                route = found->second;
        }
        if (!route) {
            response.status = 404;
            response.set_content("Entry not found", "text/plain");
        } else if (auto* file = std::get_if<File>(&*route)) {
            // Each response gets its own File in a shared_ptr, which keeps it alive for the
            // provider lambda after this handler returns.
            impl.answer_file(std::make_shared<File>(std::move(*file)), response);
        } else if (auto* status = std::get_if<Status>(&*route)) {
            response.status = status->code;
            response.set_content("failed on purpose", "text/plain");
        } else {
            response.set_redirect(std::get<Redirect>(*route).to, 302);
        }
    });
    impl.listener.start(impl.http);
}

Server::~Server()
{
    // Releasing first means no writer is still blocked in hold() while the listener stops.
    release();
    m_impl->listener.stop();
}

std::string Server::url() const { return m_impl->listener.url(); }
std::string Server::url_of(const std::string& path) const { return url() + path; }

void Server::serve(const std::string& path, std::string body, Delivery delivery)
{
    std::lock_guard lock(m_impl->mutex);
    // insert_or_assign replaces any earlier route for the path, so a test can turn a file into a
    // failure or a redirect.
    m_impl->routes.insert_or_assign(path, File{std::move(body), delivery});
}

void Server::fail(const std::string& path, int status)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.insert_or_assign(path, Status{status});
}

void Server::redirect(const std::string& from, const std::string& to)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.insert_or_assign(from, Redirect{to});
}

void Server::release()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->released = true;
    }
    m_impl->changed.notify_all();
}

bool Server::wait_for_hold(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->held; });
}

std::vector<std::string> Server::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

} // namespace fake_model_host
