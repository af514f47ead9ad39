// A test's client end on the reader's loopback port, spoken to over raw TCP: a connected socket,
// and the head of an upgrade to the command socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

// A TCP socket connected to 127.0.0.1:`port` whose reads and writes give up after 10 s without
// progress, with the receive buffer's size set first when one is given; -1 when it cannot connect.
inline int connect_loopback(int port, std::optional<int> receive_buffer = std::nullopt)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A WebSocket upgrade of /ipc with the Host `host`; `more` is further header lines, each ending in
// CRLF.
inline std::string socket_upgrade_request(const std::string& host, const std::string& more)
{
    return "GET /ipc HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + more + "\r\n";
}

} // namespace test_support
