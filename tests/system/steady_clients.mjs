// Clients that call the fleet through HAProxy at a steady rate until told to
// stop (SIGTERM), as users and a scraper keep doing while the instances are
// replaced: /Hello at one rate, /metrics?target=... at another, each target
// in turn, over keep-alive TLS connections. Every answer is judged: /Hello
// must be 500 with the service's JSON body, /metrics 200 with the counters.
// On SIGTERM no new request starts; once the ones in flight end, a summary
// is printed as JSON.
// Usage: node steady_clients.mjs HOST:PORT CA CERT KEY HELLO_BODY HELLO_PER_S METRICS_PER_S TARGET...
import { Agent, request } from "node:https";
import { readFileSync } from "node:fs";

const [balancer, ca, cert, key, helloBody, helloRate, metricsRate, ...targets] = process.argv.slice(2);
if (!targets.length) {
    console.error("usage: steady_clients.mjs HOST:PORT CA CERT KEY HELLO_BODY HELLO_PER_S METRICS_PER_S TARGET...");
    process.exit(2);
}
const [host, port] = balancer.split(":");
// Longer than any wait the balancer may add (a retry a second later), far
// shorter than a hung request.
const timeoutMs = 5000;
const agent = new Agent({
    keepAlive: true,
    ca: readFileSync(ca),
    cert: readFileSync(cert),
    key: readFileSync(key),
});

const tally = () => ({ sent: 0, ok: 0, statuses: {}, wrongAnswers: 0, timeouts: 0, errors: 0, firstProblems: [], slowestMs: 0 });
const results = { hello: tally(), metrics: tally() };
let inFlight = 0;
let stopping = false;

function call(kind, path, judge) {
    const counts = results[kind];
    counts.sent++;
    inFlight++;
    const started = process.hrtime.bigint();
    let settled = false;
    // Each request ends once, by its answer, an error or its time-out.
    const settle = (outcome, problem) => {
        if (settled) return;
        settled = true;
        counts[outcome]++;
        if (problem && counts.firstProblems.length < 5) counts.firstProblems.push(`${path}: ${problem}`);
        counts.slowestMs = Math.max(counts.slowestMs, Number((process.hrtime.bigint() - started) / 1000000n));
        inFlight--;
        if (stopping && inFlight === 0) finish();
    };
    const req = request({ host, port, path, agent, timeout: timeoutMs }, (res) => {
        const chunks = [];
        res.on("data", (chunk) => chunks.push(chunk));
        res.on("end", () => {
            const body = Buffer.concat(chunks).toString();
            counts.statuses[res.statusCode] = (counts.statuses[res.statusCode] ?? 0) + 1;
            const problem = judge(res.statusCode, body);
            settle(problem ? "wrongAnswers" : "ok", problem);
        });
        res.on("error", (error) => settle("errors", error.message));
    });
    req.on("timeout", () => {
        settle("timeouts", `no answer in ${timeoutMs} ms`);
        req.destroy();
    });
    req.on("error", (error) => settle("errors", error.message));
    req.end();
}

const hello = () =>
    call("hello", "/Hello", (status, body) => (status === 500 && body === helloBody ? null : `${status} ${body.slice(0, 80)}`));
let next = 0;
const metrics = () => {
    const target = targets[next++ % targets.length];
    call("metrics", `/metrics?target=${encodeURIComponent(target)}`, (status, body) =>
        status === 200 && /^vantrel_requests_total \d+$/m.test(body) ? null : `${status} ${body.slice(0, 80)}`,
    );
};
const timers = [setInterval(hello, 1000 / Number(helloRate)), setInterval(metrics, 1000 / Number(metricsRate))];
const startedAt = Date.now();

function finish() {
    console.log(JSON.stringify({ seconds: (Date.now() - startedAt) / 1000, ...results }));
    agent.destroy();
    process.exit(0);
}
process.on("SIGTERM", () => {
    stopping = true;
    timers.forEach(clearInterval);
    if (inFlight === 0) finish();
});
