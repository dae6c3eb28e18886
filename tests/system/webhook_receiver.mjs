// The receiving end of Alertmanager's webhooks for the fleet test: every
// POST becomes one JSON line {path, at (ms since the epoch), body} in FILE.
// Usage: node webhook_receiver.mjs HOST PORT FILE
import { createServer } from "node:http";
import { appendFileSync } from "node:fs";

const [host, port, file] = process.argv.slice(2);
createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let body;
        try {
            body = JSON.parse(text);
        } catch {
            body = { unparsed: text };
        }
        appendFileSync(file, JSON.stringify({ path: request.url, at: Date.now(), body }) + "\n");
        response.end();
    });
}).listen(Number(port), host);
