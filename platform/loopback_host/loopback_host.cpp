#include "platform/loopback_host/loopback_host.h"

#include "platform/assets/assets.h"
#include "platform/log/log.h"
#include "platform/loopback_host/connection_threads.h"
#include "platform/loopback_host/session.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace platform {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform";

// Indexing sends the page texts and line regions of a whole document in one call; a 1,000-page
// book runs to tens of MiB. Anything past this is not the page.
constexpr std::size_t MAX_BODY_BYTES = 256u << 20;
// Idle keep-alive connections hold a thread; a page reconnects cheaply.
constexpr time_t KEEP_ALIVE_SECONDS = 5;

std::string final_line(const CallState::Answer& answer)
{
    WireValue line = WireValue::object();
    if (const auto* ok = std::get_if<CallState::Ok>(&answer))
        line["ok"] = ok->value;
    else if (const auto* error = std::get_if<CallState::Error>(&answer))
        line["error"] = error->text;
    else
        line["error"] = "the command answered with bytes after sending channel messages";
    return json::dump(line) + "\n";
}

std::string event_line(const CallState::Event& event)
{
    if (const auto* message = std::get_if<CallState::Message>(&event)) {
        WireValue line = WireValue::object();
        line["channel"] = message->channel;
        line["message"] = message->message;
        return json::dump(line) + "\n";
    }
    return final_line(std::get<CallState::Answer>(event));
}

std::variant<Json, RawPayload> parse_arguments(const std::string& body)
{
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        return RawPayload{body, "the request body is not JSON"};
    if (!parsed.is_object())
        return RawPayload{body, "the request body is JSON but not an object"};
    return parsed;
}

} // namespace

struct LoopbackHost::Impl {
    AppHandle app;
    CallRouter router;
    std::string token;
    int port = 0;
    httplib::Server server;
    std::thread accept_thread;

    std::mutex calls_mutex;
    std::set<std::shared_ptr<CallState>> open_calls;
    bool stopping = false;

    Impl(AppHandle app_handle, CallRouter call_router) : app(std::move(app_handle)), router(std::move(call_router)) {}

    bool track(const std::shared_ptr<CallState>& call)
    {
        std::lock_guard lock(calls_mutex);
        if (stopping)
            return false;
        open_calls.insert(call);
        return true;
    }

    void untrack(const std::shared_ptr<CallState>& call)
    {
        call->close();
        std::lock_guard lock(calls_mutex);
        open_calls.erase(call);
    }

    httplib::Server::HandlerResponse check_request(const httplib::Request& request, httplib::Response& response);
    void serve_asset(const httplib::Request& request, httplib::Response& response);
    void serve_call(const httplib::Request& request, httplib::Response& response);
    void route_call(const Invoke& invoke);
};

httplib::Server::HandlerResponse LoopbackHost::Impl::check_request(const httplib::Request& request, httplib::Response& response)
{
    using Handled = httplib::Server::HandlerResponse;
    // A page reached under another name (DNS rebinding) must not get in, token or not.
    if (request.get_header_value_count("Host") != 1 || !loopback::is_own_host(request.get_header_value("Host"), port)) {
        response.status = 403;
        response.set_content("forbidden host", "text/plain");
        return Handled::Handled;
    }
    if (request.path == "/launch") {
        if (!loopback::same_token(request.get_param_value("token"), token)) {
            response.status = 401;
            response.set_content("unauthorized", "text/plain");
            return Handled::Handled;
        }
        response.set_header("Set-Cookie", loopback::session_cookie(token));
        response.set_header("Cache-Control", "no-store");
        response.set_redirect("/index.html", 302);
        return Handled::Handled;
    }
    auto cookie_header = request.get_header_value("Cookie");
    auto cookie = loopback::cookie_value(cookie_header, loopback::SESSION_COOKIE);
    bool authorized = loopback::same_token(cookie, token)
        || loopback::same_token(request.get_header_value(std::string(loopback::TOKEN_HEADER).c_str()), token);
    if (!authorized) {
        response.status = 401;
        response.set_content("unauthorized", "text/plain");
        return Handled::Handled;
    }
    if (request.path.starts_with("/ipc/") && request.has_header("Origin")
        && request.get_header_value("Origin") != "http://" + request.get_header_value("Host")) {
        response.status = 403;
        response.set_content("forbidden origin", "text/plain");
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

void LoopbackHost::Impl::serve_asset(const httplib::Request& request, httplib::Response& response)
{
    if (request.path == "/") {
        response.set_redirect("/index.html", 302);
        return;
    }
    const EmbeddedAsset* asset = app.context().assets.find(request.path);
    if (!asset) {
        response.status = 404;
        response.set_content("not found", "text/plain");
        return;
    }
    // Served through a content provider with a known length: httplib would otherwise compress a
    // text body again on its own.
    auto content_type = std::string(content_type_for(asset->path));
    response.set_header("Vary", "Accept-Encoding");
    if (loopback::accepts_brotli(request.get_header_value("Accept-Encoding"))) {
        response.set_header("Content-Encoding", "br");
        auto bytes = asset->brotli;
        response.set_content_provider(bytes.size(), content_type, [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(bytes.data() + offset, length);
        });
        return;
    }
    auto bytes = decompress(*asset);
    if (!bytes) {
        log::error(LOG_TARGET, "{}", bytes.error());
        response.status = 500;
        response.set_content(bytes.error(), "text/plain");
        return;
    }
    auto shared = std::make_shared<std::string>(std::move(bytes).value());
    response.set_content_provider(shared->size(), content_type, [shared](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(shared->data() + offset, length);
    });
}

void LoopbackHost::Impl::route_call(const Invoke& invoke)
{
    // The router is a boundary: whatever a handler throws becomes the call's error line.
    try {
        router(invoke);
    } catch (const std::exception& error) {
        invoke.reject(fmt::format("command {} failed: {}", invoke.command(), error.what()));
    } catch (...) {
        invoke.reject(fmt::format("command {} failed", invoke.command()));
    }
}

void LoopbackHost::Impl::serve_call(const httplib::Request& request, httplib::Response& response)
{
    auto call = std::make_shared<CallState>();
    if (!track(call)) {
        response.status = 503;
        response.set_content("the application is stopping", "text/plain");
        return;
    }
    {
        Invoke invoke(request.matches[1].str(), parse_arguments(request.body), app, call);
        app.main_loop().dispatch([this, invoke] { route_call(invoke); });
    }
    auto first = call->next();
    if (!first) {
        untrack(call);
        response.status = 503;
        response.set_content("the application is stopping", "text/plain");
        return;
    }
    if (auto* answer = std::get_if<CallState::Answer>(&*first); answer && std::holds_alternative<CallState::Bytes>(*answer)) {
        untrack(call);
        response.set_content(std::move(std::get<CallState::Bytes>(*answer).bytes), "application/octet-stream");
        return;
    }
    response.set_header("Cache-Control", "no-store");
    auto pending = std::make_shared<std::optional<CallState::Event>>(std::move(first));
    response.set_chunked_content_provider(
        "application/x-ndjson",
        [call, pending](size_t, httplib::DataSink& sink) {
            for (;;) {
                std::optional<CallState::Event> event;
                event.swap(*pending);
                if (!event)
                    event = call->next();
                if (!event)
                    return false; // closed: the host stops
                auto line = event_line(*event);
                if (!sink.write(line.data(), line.size()))
                    return false;
                if (std::holds_alternative<CallState::Answer>(*event)) {
                    sink.done();
                    return true;
                }
            }
        },
        [this, call](bool) { untrack(call); });
}

LoopbackHost::LoopbackHost(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LoopbackHost::~LoopbackHost() { stop(); }

Result<std::unique_ptr<LoopbackHost>> LoopbackHost::bind(AppHandle app, CallRouter router)
{
    auto impl = std::make_unique<Impl>(std::move(app), std::move(router));
    impl->token = TRY(loopback::new_session_token());
    auto& server = impl->server;
    server.new_task_queue = [] { return new loopback::ConnectionThreads(); };
    server.set_payload_max_length(MAX_BODY_BYTES);
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    Impl* self = impl.get();
    server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
        return self->check_request(request, response);
    });
    server.Get(".*", [self](const httplib::Request& request, httplib::Response& response) { self->serve_asset(request, response); });
    server.Post("/ipc/(.+)", [self](const httplib::Request& request, httplib::Response& response) { self->serve_call(request, response); });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("internal error", "text/plain");
    });
    impl->port = server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0)
        return Err{std::string("cannot listen on 127.0.0.1")};
    return std::unique_ptr<LoopbackHost>(new LoopbackHost(std::move(impl)));
}

int LoopbackHost::port() const { return m_impl->port; }

std::string LoopbackHost::launch_url() const
{
    return fmt::format("http://127.0.0.1:{}/launch?token={}", m_impl->port, m_impl->token);
}

void LoopbackHost::serve()
{
    m_impl->accept_thread = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    // stop() works only on a running server, so serve() returns once it runs.
    while (!m_impl->server.is_running() && m_impl->server.is_valid())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHost::stop()
{
    std::set<std::shared_ptr<CallState>> calls;
    {
        std::lock_guard lock(m_impl->calls_mutex);
        m_impl->stopping = true;
        calls = m_impl->open_calls;
    }
    for (const auto& call : calls)
        call->close();
    m_impl->server.stop();
    if (m_impl->accept_thread.joinable())
        m_impl->accept_thread.join();
}

} // namespace platform
