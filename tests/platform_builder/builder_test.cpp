// The builder and loopback host in one process, with commands that exist only in this test: a call
// over real HTTP on loopback reaches the dispatcher or a plugin on the main-loop thread, streams its
// channel messages in order before exactly one final line, and never holds up another call.
#include "platform/builder/builder.h"
#include "platform/ipc/args.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::Json;

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(20); // only reached when the code under test is broken
constexpr int PARALLEL_CALLS = 4;

// What the test commands record, kept as managed state.
struct Probe {
    std::thread::id loop_thread;
    std::atomic<int> sync_running{0};
    std::atomic<int> sync_overlaps{0};
    std::atomic<int> off_loop_thread{0};
    std::atomic<bool> send_after_answer{true};
    std::barrier<> async_meeting{PARALLEL_CALLS};
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool released = false;
};

bool test_dispatcher(platform::Invoke invoke)
{
    auto probe = invoke.app().try_state<Probe>();
    const std::string& name = invoke.command();
    if (name == "echo") {
        auto text = platform::read_string(invoke, "text");
        text ? invoke.resolve(*text) : invoke.reject(text.error());
    } else if (name == "stream") {
        auto channel = platform::read_channel(invoke, "channel");
        auto count = platform::read_u32(invoke, "count");
        if (!channel || !count) {
            // With both arguments wrong, only the channel's error is reported; the count is
            // checked only once the channel reads correctly.
            invoke.reject(!channel ? channel.error() : count.error());
            return true;
        }
        // The invoke is copied into the task, so the call stays open after the dispatcher returns
        // true; the answer comes from the runtime's thread, not the main loop.
        invoke.app().runtime().spawn([invoke, channel = *channel, count = *count, probe] {
            for (std::uint32_t i = 0; i < count; ++i)
                channel.send(Json{{"n", i}});
            // The final line is written only after all count messages are sent. Removing this
            // ordering would break the test that expects 200 message lines before the one "ok"
            // line.
            invoke.resolve("done");
            // A send after the answer is expected to fail. The result is stored so a later
            // "send_after_answer" call can report it; that test expects false.
            probe->send_after_answer = channel.send("late");
        });
    } else if (name == "sync_probe") {
        if (std::this_thread::get_id() != probe->loop_thread)
            ++probe->off_loop_thread;
        // fetch_add returns the count before this call joined. Anything other than zero means
        // another sync_probe body is running at the same moment.
        if (probe->sync_running.fetch_add(1) != 0)
            ++probe->sync_overlaps;
        // The 20 ms pause widens the window in which two overlapping calls would both be counted
        // in sync_running. With eight calls this gives roughly 160 ms if they run one at a time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe->sync_running.fetch_sub(1);
        invoke.resolve(nullptr);
    } else if (name == "async_meet") {
        // Every call waits here until all have arrived: only calls that run at once get through.
        invoke.app().runtime().spawn([invoke, probe] {
            probe->async_meeting.arrive_and_wait();
            invoke.resolve(true);
        });
    } else if (name == "hold") {
        invoke.app().runtime().spawn([invoke, probe] {
            std::unique_lock lock(probe->hold_mutex);
            // The predicate is checked under hold_mutex, so a release that came before this wait
            // is still seen. After WAIT_LIMIT the call is rejected instead of hanging.
            bool released = probe->hold_changed.wait_for(lock, WAIT_LIMIT, [&] { return probe->released; });
            released ? invoke.resolve("released") : invoke.reject("never released");
        });
    } else if (name == "release") {
        {
            // The flag is set under the same mutex the waiters use; otherwise a waiter could check
            // the predicate, miss the change and sleep through the notify.
            std::lock_guard lock(probe->hold_mutex);
            probe->released = true;
        }
        probe->hold_changed.notify_all();
        invoke.resolve(nullptr);
    } else if (name == "throw") {
        throw std::runtime_error("boom");
    } else if (name == "drop") {
        // Takes the call and forgets it.
    } else if (name == "send_after_answer") {
        invoke.resolve(probe->send_after_answer.load());
    } else {
        // Returning false lets the builder answer "command <name> not found", as the table in
        // EveryCallGetsOneFinalLine expects, including for "Echo".
        return false;
    }
    return true;
}

class BytesPlugin : public platform::Plugin {
public:
    explicit BytesPlugin(std::string name) : m_name(std::move(name)) {}
    std::string_view name() const override { return m_name; }
    bool handle(std::string_view command, platform::Invoke invoke) override
    {
        if (command != "get")
            return false;
        // The explicit length of 9 keeps the leading NUL byte and everything after it, which a
        // plain C-string constructor would cut off at the first byte.
        invoke.resolve_bytes(std::string("\0\x01\xff bytes", 9));
        return true;
    }

private:
    std::string m_name;
};

struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
    std::vector<Json> lines;
};

class Session {
public:
    explicit Session(const std::string& launch_url)
    {
        auto port_start = launch_url.find(':', 5) + 1;
        m_port = std::stoi(launch_url.substr(port_start));
        // The offset 6 is the length of "token=", so the token is the rest of the URL after that
        // key.
        m_token = launch_url.substr(launch_url.find("token=") + 6);
    }

    Answer call(const std::string& name, const std::string& body) const
    {
        // Each call opens its own client and connection, so calls made from several std::async
        // threads never share one.
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(WAIT_LIMIT);
        httplib::Headers headers{{"X-Quorel-Token", m_token}};
        auto result = client.Post(("/ipc/" + name).c_str(), headers, body, "application/json");
        Answer answer;
        // On a transport failure the answer keeps status 0 and no lines, which the callers' checks
        // then report.
        if (!result)
            return answer;
        answer.status = result->status;
        answer.content_type = result->get_header_value("Content-Type");
        answer.body = result->body;
        if (answer.content_type == "application/x-ndjson") {
            std::size_t start = 0;
            for (auto end = answer.body.find('\n'); end != std::string::npos; start = end + 1, end = answer.body.find('\n', start))
                answer.lines.push_back(Json::parse(answer.body.substr(start, end - start)));
            // After the loop, start points just past the last line feed. If the body ended with a
            // partial line, start would stop short of the body's size.
            EXPECT_EQ(start, answer.body.size()) << "every line ends with a line feed";
        }
        return answer;
    }

    // The one final line of an NDJSON answer.
    Json final(const std::string& name, const std::string& body) const
    {
        auto answer = call(name, body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_FALSE(answer.lines.empty());
        // The null Json returned on an empty answer makes the comparison in the caller fail after
        // the expectations above have already recorded why.
        return answer.lines.empty() ? Json() : answer.lines.back();
    }

private:
    int m_port = 0;
    std::string m_token;
};

platform::AppContext test_context()
{
    platform::AppContext context;
    context.config.identifier = "app.quorel.test";
    // Only the "bytes" plugin is granted. The "denied" plugin is still registered, so its commands
    // are found but refused.
    context.capability.permissions = {"bytes:default"};
    return context;
}

// Runs an application with the test commands; `body` runs on its own thread with a session, and
// the application ends when it returns.
void with_app(const std::function<void(const Session&, const platform::AppHandle&)>& body)
{
    std::thread client;
    platform::Builder builder;
    builder.plugin(std::make_unique<BytesPlugin>("bytes"))
        .plugin(std::make_unique<BytesPlugin>("denied"))
        .invoke_handler(test_dispatcher)
        .setup([&](const platform::AppHandle& app) {
            auto probe = std::make_shared<Probe>();
            // The thread that runs setup is recorded; sync_probe counts each call that runs on any
            // other thread.
            probe->loop_thread = std::this_thread::get_id();
            app.manage(probe);
            // The setup lambda captures the client thread and body by reference. This holds
            // because run returns, and the thread is joined, before with_app's locals go away.
            client = std::thread([&body, app] {
                body(Session(app.launch_url()), app);
                // Quitting the main loop is what makes builder.run below return, so the body must
                // finish for the test to end.
                app.main_loop().quit();
            });
            return platform::Status<>(platform::ok_unit);
        });
    auto status = builder.run(test_context());
    if (client.joinable())
        client.join();
    ASSERT_TRUE(status.ok()) << status.error();
}

TEST(Builder, ChannelMessagesArriveInOrderBeforeTheOneFinalLine)
{
    with_app([](const Session& session, const platform::AppHandle&) {
        auto answer = session.call("stream", R"({"channel":{"__channel":7},"count":200})");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.content_type, "application/x-ndjson");
        // 200 channel lines plus the one final line give 201 lines.
        ASSERT_EQ(answer.lines.size(), 201u);
        for (std::uint32_t i = 0; i < 200; ++i)
            EXPECT_EQ(answer.lines[i], (Json{{"channel", 7}, {"message", {{"n", i}}}})) << i;
        EXPECT_EQ(answer.lines.back(), (Json{{"ok", "done"}}));
        // The stream task stores its late send's result after resolving. By the time this second
        // call is answered, the stored value is expected to be false.
        EXPECT_EQ(session.final("send_after_answer", "{}"), (Json{{"ok", false}}));
    });
}

TEST(Builder, SyncCallsRunOneAfterAnotherOnTheMainLoopThread)
{
    with_app([](const Session& session, const platform::AppHandle& app) {
        std::vector<std::future<Json>> calls;
        for (int i = 0; i < 8; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return session.final("sync_probe", "{}"); }));
        for (auto& call : calls)
            EXPECT_EQ(call.get(), (Json{{"ok", nullptr}}));
        auto probe = app.try_state<Probe>();
        EXPECT_EQ(probe->sync_overlaps.load(), 0);
        EXPECT_EQ(probe->off_loop_thread.load(), 0);
    });
}

TEST(Builder, AsyncCallsRunInParallel)
{
    with_app([](const Session& session, const platform::AppHandle&) {
        std::vector<std::future<Json>> calls;
        // Exactly PARALLEL_CALLS calls are made, the barrier's size, so each resolves only once
        // all of them are waiting at the same time.
        for (int i = 0; i < PARALLEL_CALLS; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return session.final("async_meet", "{}"); }));
        for (auto& call : calls)
            EXPECT_EQ(call.get(), (Json{{"ok", true}}));
    });
}

TEST(Builder, WaitingCallsDoNotHoldUpOthers)
{
    // More waiting calls than httplib's own pool has threads.
    with_app([](const Session& session, const platform::AppHandle&) {
        std::vector<std::future<Json>> held;
        // The 24 calls all block in the hold task until release, keeping that many HTTP requests
        // open at once.
        for (int i = 0; i < 24; ++i)
            held.push_back(std::async(std::launch::async, [&] { return session.final("hold", "{}"); }));
        // The sleep gives the held calls time to reach the dispatcher before echo and release are
        // sent. Without it, release could come first and the test would no longer exercise held
        // calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let them connect
        EXPECT_EQ(session.final("echo", R"({"text":"through"})"), (Json{{"ok", "through"}}));
        EXPECT_EQ(session.final("release", "{}"), (Json{{"ok", nullptr}}));
        for (auto& call : held)
            EXPECT_EQ(call.get(), (Json{{"ok", "released"}}));
    });
}

TEST(Builder, EveryCallGetsOneFinalLine)
{
    struct Case {
        std::string name;
        std::string body;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"echo", R"({"text":"hi"})", {{"ok", "hi"}}},
        {"nope", "{}", {{"error", "command nope not found"}}},
        {"Echo", R"({"text":"hi"})", {{"error", "command Echo not found"}}},
        {"echo", "not json", {{"error", "invalid args `text` for command `echo`: the arguments are not a JSON object: the request body is not JSON"}}},
        {"echo", "[1,2]", {{"error", "invalid args `text` for command `echo`: the arguments are not a JSON object: the request body is JSON but not an object"}}},
        {"echo", "{}", {{"error", "invalid args `text` for command `echo`: missing required key text"}}},
        {"stream", R"({"channel":5,"count":1})", {{"error", "invalid args `channel` for command `stream`: expected a channel reference {\"__channel\": <integer>}, got 5"}}},
        {"throw", "{}", {{"error", "command throw failed: boom"}}},
        {"drop", "{}", {{"error", "command drop ended without an answer"}}},
        {"bytes.nope", "{}", {{"error", "command bytes.nope not found"}}},
        {"nobody.get", "{}", {{"error", "command nobody.get not found"}}},
        {"denied.get", "{}", {{"error", "command denied.get not allowed: its plugin is not granted to this window"}}},
    };
    with_app([&](const Session& session, const platform::AppHandle&) {
        for (const auto& c : cases) {
            auto answer = session.call(c.name, c.body);
            // Failures are also answered with status 200; the outcome is carried in the single
            // line's "ok" or "error" key.
            EXPECT_EQ(answer.status, 200) << c.name;
            // Stopping at a wrong line count avoids indexing lines[0] when the answer has no
            // lines.
            ASSERT_EQ(answer.lines.size(), 1u) << c.name << ": " << answer.body;
            EXPECT_EQ(answer.lines[0], c.expected) << c.name;
        }
    });
}

TEST(Builder, PluginAnswersWithRawBytes)
{
    with_app([](const Session& session, const platform::AppHandle&) {
        auto answer = session.call("bytes.get", "{}");
        EXPECT_EQ(answer.status, 200);
        // A bytes answer is not NDJSON, so Session::call leaves lines empty and only the raw body
        // is compared.
        EXPECT_EQ(answer.content_type, "application/octet-stream");
        EXPECT_EQ(answer.body, std::string("\0\x01\xff bytes", 9));
    });
}

TEST(Builder, FailingSetupHookFailsTheRunWithItsError)
{
    platform::Builder builder;
    bool dispatched = false;
    // The handler records whether it was ever reached. A failing setup must stop the run before
    // any command is dispatched.
    builder.invoke_handler([&](platform::Invoke) { return dispatched = true; })
        .setup([](const platform::AppHandle&) { return platform::Status<>(platform::Err{"no database"}); });
    auto status = builder.run(test_context());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "setup hook failed: no database");
    EXPECT_FALSE(dispatched);
}

} // namespace
