// Clients that make a server hold memory, all at once, on 127.0.0.1:PORT:
//   held     each sends a 60 KiB header field and never ends it (under the
//            64 KiB that the header budget always grants);
//   large    each sends a 1 MB header field and never ends it (the budget
//            refuses those past 128 MiB with 431);
//   targets  each asks for //<1 MB path> and never reads the reply (a
//            redirect naming the whole path).
// Keeps them all open for HOLD_MS (under the server's 5 s header time-out),
// then prints one JSON line: connections made, replies by status, errors.
// Usage: node hostile_clients.mjs PORT HELD LARGE TARGETS HOLD_MS
import { connect } from "node:net";

const [port, held, large, targets, holdMs] = process.argv.slice(2).map(Number);
const sockets = [];
const summary = { connected: 0, statuses: {}, errors: 0 };

function open(payload, { read }) {
    return new Promise((resolve) => {
        const socket = connect({ port, host: "127.0.0.1" }, () => {
            summary.connected++;
            if (!read) socket.pause();
            socket.write(payload);
            resolve();
        });
        let head = "";
        socket.on("data", (chunk) => {
            if (head.length < 16) {
                head += chunk.toString("latin1");
                if (head.length >= 12) summary.statuses[head.slice(9, 12)] = (summary.statuses[head.slice(9, 12)] ?? 0) + 1;
            }
        });
        socket.on("error", () => {
            summary.errors++;
            resolve();
        });
        sockets.push(socket);
    });
}

const field = (bytes) => `GET /Hello HTTP/1.1\r\nHost: a\r\nX-Fill: ${"a".repeat(bytes)}`;
const smallHeader = field(60 * 1024);
const largeHeader = field(1_000_000);
const longTarget = `GET //${"a".repeat(1_000_000)} HTTP/1.1\r\nHost: a\r\n\r\n`;

// A few at a time, so the listen queue is never what refuses them.
async function batch(count, payload, options) {
    for (let i = 0; i < count; i += 50) {
        await Promise.all(Array.from({ length: Math.min(50, count - i) }, () => open(payload, options)));
    }
}
await batch(held, smallHeader, { read: true });
await batch(large, largeHeader, { read: true });
await batch(targets, longTarget, { read: false });
await new Promise((resolve) => setTimeout(resolve, holdMs));
console.log(JSON.stringify(summary));
for (const socket of sockets) socket.destroy();
