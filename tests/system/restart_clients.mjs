// Clients that call /Hello at a steady rate while the service restarts, until
// told to stop (SIGTERM): some open a new connection for each request, others
// keep theirs alive between requests. Every answer must be the service's
// bytes exactly (the Date's value aside), with or without "Connection:
// close". A kept-alive client reconnects as HTTP clients do: after an answer
// that closed its connection, when it finds its idle connection closed
// before it sends, and, once, when a reused connection closes without a
// byte of answer just as the request leaves (RFC 9112, 9.3.1: an idempotent
// request may be sent again). Each is counted apart. A request ends
// answered (the exact bytes), wrong, refused (no connection could be made,
// so it was never sent) or failed (sent, and no whole answer came). On
// SIGTERM no new request starts; once the ones in flight end, a summary is
// printed as JSON.
// Usage: node restart_clients.mjs PORT NEW_PER_S KEPT_ALIVE_CLIENTS KEPT_ALIVE_PER_S
// (NEW_PER_S may be 0)
import { connect } from "node:net";

const [port, newRate, keptClients, keptRate] = process.argv.slice(2).map(Number);
if (!(newRate >= 0 && keptRate > 0)) {
    console.error("usage: restart_clients.mjs PORT NEW_PER_S KEPT_ALIVE_CLIENTS KEPT_ALIVE_PER_S");
    process.exit(2);
}
const host = "127.0.0.1";
// Far longer than a restart keeps a connection waiting in the socket's queue.
const timeoutMs = 10000;
const request = "GET /Hello HTTP/1.1\r\nHost: vantrel\r\n\r\n";
const body = '{"error":"The html have some problem"}';
const head = (close) =>
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nDate: <date>\r\n" +
    `Content-Length: ${body.length}\r\n${close ? "Connection: close\r\n" : ""}\r\n`;
const date = /^(HTTP\/1\.1 500 [^\r]*\r\nContent-Type: [^\r]*\r\nDate: )[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n/;

const counts = {
    sent: 0,
    answered: 0,
    answeredWithClose: 0,
    refused: 0,
    failed: 0,
    wrongBytes: 0,
    reconnectsAfterClose: 0,
    reconnectsIdleClosed: 0,
    retriedAfterCloseRace: 0,
    slowestMs: 0,
    firstProblems: [],
};
let inFlight = 0;
let stopping = false;

function problem(text) {
    if (counts.firstProblems.length < 10) counts.firstProblems.push(text);
}

// One exchange on `socket`, which may already hold a previous answer's
// state: calls back with { reply } (the raw bytes of one whole answer), or
// { error, bytes } (how many bytes came before the connection failed).
function exchange(socket, done) {
    let data = Buffer.alloc(0);
    let settled = false;
    const finish = (outcome) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.off("data", onData);
        socket.off("end", onEnd);
        socket.off("error", onError);
        done(outcome);
    };
    const onData = (chunk) => {
        data = Buffer.concat([data, chunk]);
        const end = data.indexOf("\r\n\r\n");
        if (end < 0) return;
        const length = /\r\nContent-Length: (\d+)\r\n/.exec(data.subarray(0, end + 4).toString());
        if (!length || data.length < end + 4 + Number(length[1])) return;
        finish({ reply: data.toString() });
    };
    const onEnd = () => finish({ error: "end of stream", bytes: data.length });
    const onError = (error) => finish({ error: error.code ?? error.message, bytes: data.length });
    const timer = setTimeout(() => finish({ error: `no answer in ${timeoutMs} ms`, bytes: data.length }), timeoutMs);
    socket.on("data", onData);
    socket.on("end", onEnd);
    socket.on("error", onError);
    socket.write(request);
}

// Judges one answer; true when it asks to close the connection.
function judge(reply, started) {
    const masked = reply.replace(date, "$1<date>\r\n");
    const close = masked === head(true) + body;
    if (close || masked === head(false) + body) {
        counts.answered++;
        if (close) counts.answeredWithClose++;
    } else {
        counts.wrongBytes++;
        problem(`wrong bytes: ${JSON.stringify(reply.slice(0, 200))}`);
    }
    counts.slowestMs = Math.max(counts.slowestMs, Date.now() - started);
    return close;
}

// Opens a connection; calls back with the socket, or null when it was
// refused or failed (counted either way).
function open(done) {
    const socket = connect({ host, port });
    const onError = (error) => {
        if (error.code === "ECONNREFUSED") {
            counts.refused++;
        } else {
            counts.failed++;
            problem(`connect: ${error.code ?? error.message}`);
        }
        done(null);
    };
    socket.once("error", onError);
    socket.once("connect", () => {
        socket.off("error", onError);
        socket.ended = false;
        socket.on("end", () => (socket.ended = true));
        socket.on("close", () => (socket.ended = true));
        // A late error after the exchange is not one of a request's.
        socket.on("error", () => {});
        done(socket);
    });
}

function begin() {
    counts.sent++;
    inFlight++;
    return Date.now();
}
function end() {
    inFlight--;
    if (stopping && inFlight === 0) finish();
}

// A request on a new connection, closed after its answer.
function onNewConnection() {
    const started = begin();
    open((socket) => {
        if (!socket) return end();
        exchange(socket, (outcome) => {
            socket.destroy();
            if (outcome.reply) judge(outcome.reply, started);
            else {
                counts.failed++;
                problem(`new connection: ${outcome.error} after ${outcome.bytes} bytes`);
            }
            end();
        });
    });
}

// A client that keeps its connection between requests, one request at a
// time: a tick that finds the last one still in flight waits for the next.
class KeptAlive {
    constructor() {
        this.socket = null;
        this.reused = false;
        this.busy = false;
    }
    call() {
        if (this.busy || stopping) return;
        this.busy = true;
        const started = begin();
        if (this.socket && this.socket.ended) {
            // Closed while idle, before this request was sent.
            counts.reconnectsIdleClosed++;
            this.drop();
        }
        this.send(started, true);
    }
    done() {
        this.busy = false;
        end();
    }
    drop() {
        this.socket?.destroy();
        this.socket = null;
        this.reused = false;
    }
    send(started, mayRetry) {
        const go = (socket) => {
            const reused = this.reused;
            exchange(socket, (outcome) => {
                if (outcome.reply) {
                    this.reused = true;
                    if (judge(outcome.reply, started)) {
                        counts.reconnectsAfterClose++;
                        this.drop();
                    }
                    return this.done();
                }
                this.drop();
                if (reused && outcome.bytes === 0 && mayRetry) {
                    counts.retriedAfterCloseRace++;
                    return this.send(started, false);
                }
                counts.failed++;
                problem(`kept-alive connection: ${outcome.error} after ${outcome.bytes} bytes`);
                this.done();
            });
        };
        if (this.socket) return go(this.socket);
        open((socket) => {
            if (!socket) return this.done();
            this.socket = socket;
            go(socket);
        });
    }
}

const kept = Array.from({ length: keptClients }, () => new KeptAlive());
const timers = newRate > 0 ? [setInterval(onNewConnection, 1000 / newRate)] : [];
kept.forEach((client, i) => {
    // Spread over the interval, so that the clients do not call together.
    const interval = 1000 / keptRate;
    timers.push(setTimeout(() => timers.push(setInterval(() => client.call(), interval)), (i * interval) / keptClients));
});
const startedAt = Date.now();

function finish() {
    console.log(JSON.stringify({ seconds: (Date.now() - startedAt) / 1000, ...counts }));
    kept.forEach((client) => client.drop());
    process.exit(0);
}
process.on("SIGTERM", () => {
    stopping = true;
    timers.forEach(clearTimeout);
    if (inFlight === 0) finish();
});
