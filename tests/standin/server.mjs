// A stand-in for the Pellix agent service: answers the endpoints the page uses, records every
// request, and serves ui/ from the same origin (the real service sends no cross-origin headers).
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body));
}

function defaultRoutes() {
  return {
    'GET /api/health': (req, res) =>
      sendJson(res, 200, {
        ok: true,
        service: 'pellix',
        version: '0.3.1',
        engine: 'pellix-fusion',
        provider: 'standin',
        configured: true,
        time: new Date().toISOString(),
      }),
    'GET /api/version': (req, res) => sendJson(res, 200, { version: '0.0.0' }),
  };
}

async function serveUi(urlPath, res) {
  const rel = urlPath === '/' ? '/index.html' : urlPath;
  const file = path.resolve(UI_DIR, '.' + decodeURIComponent(rel));
  if (!file.startsWith(UI_DIR + path.sep)) return false;
  try {
    const bytes = await readFile(file);
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(bytes);
    return true;
  } catch {
    return false;
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try {
        json = raw ? JSON.parse(raw) : null;
      } catch {}
      resolve({ raw, json });
    });
  });
}

// Starts the stand-in on a free loopback port. `routes` maps "METHOD /path" to a handler
// (req, res, body) and is merged over the defaults; tests may change `standin.routes` later.
export async function startStandin({ routes = {}, port = 0 } = {}) {
  const standin = { requests: [], routes: { ...defaultRoutes(), ...routes } };
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const body = await readBody(req);
    standin.requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: body.json, raw: body.raw });
    const handler = standin.routes[`${req.method} ${url.pathname}`];
    if (handler) return handler(req, res, body.json, url);
    if (req.method === 'GET' && (await serveUi(url.pathname, res))) return;
    sendJson(res, 404, { ok: false, error: 'NOT_FOUND' });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  standin.port = server.address().port;
  standin.base = `http://127.0.0.1:${standin.port}`;
  standin.requestsTo = (p) => standin.requests.filter((r) => r.path === p);
  standin.close = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    });
  return standin;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const standin = await startStandin({ port: Number(process.argv[2] || 3866) });
  console.log(`stand-in Pellix service on ${standin.base}`);
}
