// A client's end of the reader's command socket, spoken to frame by frame over raw TCP on loopback:
// upgraded with the token header as scripts do, its frames masked with a zero key.
#pragma once

#include "tests/support/loopback_client.h"
#include "tests/support/websocket_frame.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

class SocketClient {
public:
    // `receive_buffer`: a small one makes the kernel hold little of what the client leaves unread.
    SocketClient(int port, const std::string& token, std::optional<int> receive_buffer = std::nullopt)
        : m_fd(connect_loopback(port, receive_buffer))
    {
        if (m_fd < 0)
            return;
        send_all(socket_upgrade_request("127.0.0.1:" + std::to_string(port), "X-Quorel-Token: " + token + "\r\n"));
        std::string reply;
        char byte;
        while (!reply.ends_with("\r\n\r\n") && recv(m_fd, &byte, 1, 0) == 1)
            reply += byte;
        m_open = reply.starts_with("HTTP/1.1 101");
    }
    ~SocketClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool open() const { return m_open; }

    // How long a read waits for the host before it gives up (10 s unless set).
    void set_receive_timeout(std::chrono::seconds timeout)
    {
        timeval value{static_cast<time_t>(timeout.count()), 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

    // Whether anything has come from the host, without waiting.
    bool anything_came() const
    {
        pollfd fd{m_fd, POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }

    // The client's own port on loopback; 0 when it has none.
    int local_port() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    // One masked frame (the mask is zero, so the payload goes as it is).
    bool send_frame(std::uint8_t first_byte, std::string_view payload)
    {
        static constexpr MaskKey ZERO_MASK = {};
        return send_all(client_frame_head(first_byte, payload.size(), &ZERO_MASK)) && send_all(payload);
    }

    // The head of the host's next frame: its first byte and its payload's length; nullopt when
    // the connection ended.
    std::optional<std::pair<std::uint8_t, std::uint64_t>> receive_frame_head()
    {
        std::string head;
        if (!receive(head, 2))
            return std::nullopt;
        std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
        std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        std::string more;
        if (extra && !receive(more, extra))
            return std::nullopt;
        if (extra) {
            length = 0;
            for (char c : more)
                length = (length << 8) | static_cast<std::uint8_t>(c);
        }
        return std::pair(static_cast<std::uint8_t>(head[0]), length);
    }

    // The next frame from the host: its opcode and payload; nullopt when the connection ended.
    std::optional<std::pair<int, std::string>> receive_frame()
    {
        auto head = receive_frame_head();
        std::string payload;
        if (!head || !receive(payload, head->second))
            return std::nullopt;
        return std::pair(head->first & 0x0F, payload);
    }

    // The status code of a close frame's payload; -1 when it has none.
    static int close_code(const std::string& payload)
    {
        if (payload.size() < 2)
            return -1;
        return (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    }

    // Reads frames until the connection ends (true) or nothing comes for the receive timeout.
    bool ends_within_timeout()
    {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
        }
    }

    // Sends a call and reads until its answer ("ok" or "error") or the socket's end ("closed").
    std::string call_outcome(std::string_view message)
    {
        if (!send_frame(0x81, message))
            return "closed";
        for (;;) {
            auto reply = receive_frame();
            if (!reply || reply->first == 8)
                return "closed";
            if (reply->second.find(R"("ok":)") != std::string::npos)
                return "ok";
            if (reply->second.find(R"("error":)") != std::string::npos)
                return "error";
        }
    }

    // A call of get_settings: whether its answer came.
    bool answers_get_settings(int id)
    {
        if (!send_frame(0x81, "{\"id\":" + std::to_string(id) + ",\"cmd\":\"get_settings\",\"args\":{}}"))
            return false;
        auto reply = receive_frame();
        return reply && reply->first == 1 && reply->second.starts_with("{\"id\":" + std::to_string(id) + ",\"ok\":{");
    }

    // Exactly `size` bytes into `into`; false when the connection ended first.
    bool receive(std::string& into, std::size_t size)
    {
        into.resize(size);
        for (std::size_t at = 0; at < size;) {
            ssize_t n = recv(m_fd, into.data() + at, size - at, 0);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    bool send_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    int m_fd = -1;
    bool m_open = false;
};

} // namespace test_support
