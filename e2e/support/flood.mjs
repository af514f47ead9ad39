// Local clients that try to stall, bloat or drain the reader: connections without the session token
// that trickle a request head or POST a huge body, keep-alive connections that make one call, and
// a command socket that floods the reader with pings or calls and reads none of its pongs or
// answers.
// Shared by the host tests and bench/loopback.
// Plain JavaScript, so that the benchmark scripts run it under node as is.
import { readdirSync, readFileSync } from "node:fs";
import net from "node:net";

/** A memory figure of a process's status ("VmRSS", "RssAnon", "VmHWM"), in MB. @param {number} pid @param {string} field */
export const statusMb = (pid, field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

/** Resident memory of a process, in MB. @param {number} pid */
export const residentMb = (pid) => statusMb(pid, "VmRSS");

/** How many descriptors a process has open. @param {number} pid */
export const openDescriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

/**
 * A keep-alive connection that makes one call (POST /ipc/get_settings with the token); `answered`
 * resolves once the whole answer is in, the connection left open. `closed` resolves when either
 * side has ended it.
 * @param {number} port @param {string} token
 * @returns {{ socket: net.Socket, answered: Promise<string>, closed: Promise<void> }}
 */
export function keepAliveCall(port, token) {
  const socket = net.connect(port, "127.0.0.1");
  socket.on("error", () => {});
  let reply = "";
  const answered = new Promise((resolve) => {
    socket.on("data", (d) => {
      reply += d.toString("latin1");
      // The NDJSON answer is chunked; its last chunk ends it.
      if (reply.endsWith("0\r\n\r\n")) resolve(reply);
    });
  });
  const closed = new Promise((resolve) => socket.on("close", () => resolve()));
  socket.write(`POST /ipc/get_settings HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Quorel-Token: ${token}\r\nContent-Length: 2\r\n\r\n{}`);
  return { socket, answered, closed };
}

/**
 * A connection that sends a header line every `everyMs`, `lines` times, and never ends its head.
 * @param {number} port @param {number} lines @param {number} everyMs @returns {net.Socket}
 */
export function trickle(port, lines, everyMs) {
  const socket = net.connect(port, "127.0.0.1");
  socket.on("error", () => {});
  socket.write(`GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
  let sent = 0;
  const timer = setInterval(() => {
    if (++sent > lines || socket.destroyed) return clearInterval(timer);
    socket.write(`X-Slow-${sent}: x\r\n`);
  }, everyMs);
  socket.on("close", () => clearInterval(timer));
  return socket;
}

/**
 * A POST that sends a body of `bytes` as fast as the reader takes it; `replied` is what came back
 * by the time the connection closed.
 * @param {number} port @param {number} bytes @returns {{ socket: net.Socket, replied: Promise<string> }}
 */
export function hugePost(port, bytes) {
  const socket = net.connect(port, "127.0.0.1");
  let reply = "";
  const replied = new Promise((resolve) => {
    socket.on("data", (d) => (reply += d.toString("latin1")));
    socket.on("close", () => resolve(reply));
    socket.on("error", () => {});
  });
  socket.write(`POST /ipc/set_settings HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: ${bytes}\r\n\r\n`);
  const chunk = Buffer.alloc(1 << 20, 0x20);
  let left = bytes;
  const pump = () => {
    while (left > 0 && !socket.destroyed) {
      left -= chunk.length;
      if (!socket.write(chunk)) return void socket.once("drain", pump);
    }
  };
  pump();
  return { socket, replied };
}

/**
 * Whether a process holds the server's end of the loopback connection from `clientPort` to
 * `serverPort`: the kernel's table of TCP sockets gives each the inode of its descriptor, none
 * once its process has closed it.
 * @param {number} serverPort @param {number} clientPort
 */
export function serverHoldsConnection(serverPort, clientPort) {
  const port = (address) => parseInt(address.split(":")[1], 16);
  for (const line of readFileSync("/proc/net/tcp", "utf8").trim().split("\n").slice(1)) {
    const [, local, remote, , , , , , , inode] = line.trim().split(/\s+/);
    if (port(local) === serverPort && port(remote) === clientPort) return inode !== "0";
  }
  return false;
}

/** Resident anonymous memory (the heap) of a process, in MB. @param {number} pid */
export const anonymousMb = (pid) => statusMb(pid, "RssAnon");

/**
 * A command socket (upgraded with the token header) that sends `count` frames, `frame(i)` the i-th,
 * and never reads; `done` says how many went out and whether the reader closed the socket.
 * @param {number} port @param {string} token @param {number} count @param {(i: number) => Buffer} frame
 * @returns {{ socket: net.Socket, done: Promise<{ sent: number, closed: boolean }> }}
 */
function unreadSocket(port, token, count, frame) {
  const socket = net.connect(port, "127.0.0.1");
  let closed = false;
  socket.on("error", () => (closed = true));
  socket.on("close", () => (closed = true));
  const done = new Promise((resolve) => {
    let head = "";
    const onHead = (d) => {
      head += d.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      socket.off("data", onHead);
      socket.pause();
      let sent = 0;
      const pump = () => {
        while (sent < count && !closed) {
          if (!socket.write(frame(sent++))) return void socket.once("drain", pump);
        }
        resolve({ sent, closed });
      };
      pump();
      socket.once("close", () => resolve({ sent, closed: true }));
    };
    socket.on("data", onHead);
  });
  socket.write(
    `GET /ipc HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Quorel-Token: ${token}\r\n\r\n`,
  );
  return { socket, done };
}

/**
 * A command socket that sends `pings` pings with the largest control payload and reads none of
 * their pongs.
 * @param {number} port @param {string} token @param {number} pings
 */
export function pingFlood(port, token, pings) {
  // FIN, opcode 9; masked, 125 bytes; a zero mask leaves the payload as it is.
  const ping = Buffer.concat([Buffer.from([0x89, 0x80 | 125, 0, 0, 0, 0]), Buffer.alloc(125, 0x70)]);
  return unreadSocket(port, token, pings, () => ping);
}

/**
 * A command socket that sends `calls` pipelined calls of `cmd` without arguments and reads none of
 * their answers.
 * @param {number} port @param {string} token @param {number} calls @param {string} cmd
 */
export function callFlood(port, token, calls, cmd) {
  return unreadSocket(port, token, calls, (id) => {
    const call = Buffer.from(JSON.stringify({ id, cmd, args: {} }));
    // FIN, opcode 1; masked with a zero mask; a call this short has its length in 7 bits.
    return Buffer.concat([Buffer.from([0x81, 0x80 | call.length, 0, 0, 0, 0]), call]);
  });
}
