// Node's http module through a plain-HTTP proxy with one kept-alive socket:
// every request goes to the proxy in absolute form, in order, and the
// answers' bodies are written to stdout as they come.
//
//   node node_client.mjs PROXY_HOST PROXY_PORT USER:PASS|- BODY_FILE METHOD=URL...
// A POST sends BODY_FILE.
import http from 'node:http';
import { readFileSync } from 'node:fs';

const [host, port, auth, bodyFile, ...reqs] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const body = readFileSync(bodyFile);
const sockets = new Set();

function send(method, url) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const headers = { Host: u.host };
    if (auth !== '-') headers['Proxy-Authorization'] = 'Basic ' + Buffer.from(auth).toString('base64');
    if (method === 'POST') headers['Content-Length'] = body.length;
    const req = http.request({ host, port: Number(port), method, path: url, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
      res.on('error', reject);
    });
    req.on('socket', (s) => sockets.add(s));
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.end(method === 'POST' ? body : undefined);
  });
}

for (const r of reqs) {
  const eq = r.indexOf('=');
  process.stdout.write(await send(r.slice(0, eq), r.slice(eq + 1)));
}
agent.destroy();
// One socket for all: the proxy kept the connection alive.
if (sockets.size !== 1) process.stdout.write(`sockets used: ${sockets.size}\n`);
