// Node as the asynchronous peer: its http module serving what the service
// serves. /Hello waits 50 ms on a timer, then answers 500 with the same
// Content-Type and body; /metrics answers the nine lines given in a file.
// With WORKERS above 1 a cluster of that many processes shares the port.
// Prints "ready" once every process listens.
//
//   node node_peer.js PORT METRICS_BODY_FILE WORKERS
'use strict';
const cluster = require('node:cluster');
const fs = require('node:fs');
const http = require('node:http');

const [port, bodyFile, workersText] = process.argv.slice(2);
const workers = Number(workersText);
const metricsBody = fs.readFileSync(bodyFile);
const helloBody = '{"error":"The html have some problem"}';

function serve(onListening) {
  const server = http.createServer((req, res) => {
    if (req.url === '/Hello') {
      setTimeout(() => {
        res.writeHead(500, { 'Content-Type': 'application/json', 'Content-Length': helloBody.length });
        res.end(helloBody);
      }, 50);
    } else if (req.url === '/metrics') {
      res.writeHead(200, {
        'Content-Type': 'text/plain; version=0.0.4; charset=utf-8',
        'Content-Length': metricsBody.length,
      });
      res.end(metricsBody);
    } else {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
    }
  });
  // Like the service: a kept-alive connection may wait 60 s for its next request.
  server.keepAliveTimeout = 60000;
  server.headersTimeout = 61000;
  server.listen(Number(port), '127.0.0.1', onListening);
}

if (workers > 1 && cluster.isPrimary) {
  let listening = 0;
  cluster.on('listening', () => {
    listening += 1;
    if (listening === workers) console.log('ready');
  });
  for (let i = 0; i < workers; i += 1) cluster.fork();
  // The workers go with the primary.
  process.on('SIGTERM', () => {
    for (const worker of Object.values(cluster.workers)) worker.process.kill();
    process.exit(0);
  });
} else if (workers > 1) {
  serve(() => {});
} else {
  serve(() => console.log('ready'));
}
