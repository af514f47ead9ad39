// Local clients without the session token that try to stall or bloat the reader: connections that
// trickle a request head, and POSTs with a huge body. Shared by the host tests and bench/loopback.
// Plain JavaScript, so that the benchmark scripts run it under node as is.
import { readFileSync } from "node:fs";
import net from "node:net";

/** Resident memory of a process, in MB. @param {number} pid */
export const residentMb = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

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
