#!/usr/bin/env node
// The reference office engine: serves the virtual office on 127.0.0.1 and
// talks to the desktop shell through its standard streams.
//
//   tavo-node cli.js dashboard [--port N]
//
// Contract with the shell: print one line "TAVO office → URL" once the server
// listens; print "TAVO notify → {json}" to raise a notification; exit when
// standard input ends while TAVO_EXIT_WITH_STDIN=1; write crashes to
// ~/.tavo/office-crash.log (or $TAVO_HOME/office-crash.log).
//
// Plain Node.js, CommonJS, no packages: it ships as it is beside the shell.
"use strict";

// The shell stops the engine by closing standard input, and it may do so at
// any moment, the first instant of start-up included (a window closed on the
// splash). So the engine listens before it does anything else.
if (process.env.TAVO_EXIT_WITH_STDIN === "1") {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("error", () => process.exit(0));
  process.stdin.resume();
}

const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");

const OFFICE_MARKER = "TAVO office → ";
const NOTIFY_MARKER = "TAVO notify → ";
const PAGE_DIR = path.join(__dirname, "office");
const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript" };

// Crashes -------------------------------------------------------------------

function productFolder() {
  return process.env.TAVO_HOME || path.join(os.homedir(), ".tavo");
}

// A crash must leave a trace the user can find: the shell's error page points
// at this file. Writing is synchronous because the process ends right after.
function crash(kind, err) {
  const text = `[${new Date().toISOString()}] ${kind}: ${(err && err.stack) || err}\n`;
  try {
    fs.mkdirSync(productFolder(), { recursive: true });
    fs.appendFileSync(path.join(productFolder(), "office-crash.log"), text);
  } catch (_) {
    // Nowhere to write; standard error is all that is left.
  }
  process.stderr.write(text);
  process.exit(1);
}
process.on("uncaughtException", (err) => crash("uncaught exception", err));
process.on("unhandledRejection", (err) => crash("unhandled rejection", err));

// The office's state --------------------------------------------------------

// A handful of desks whose runs make progress on their own, so the office
// looks alive without any real agents behind it.
const projects = ["atlas", "harbour", "lantern"].map((name) => ({
  name,
  root: path.join(os.homedir(), "projects", name),
}));
const agents = [
  { agent: "planner", name: "Planner", project: 0, task: "Sketch the release plan" },
  { agent: "builder", name: "Builder", project: 0, task: "Build the installer" },
  { agent: "tester", name: "Tester", project: 1, task: "Run the test suite" },
  { agent: "writer", name: "Writer", project: 2, task: "Update the guide" },
].map((a, i) => ({ ...a, root: projects[a.project].root, progress: (i * 23) % 90, waiting: false,
  asked: (i * 23) % 90 >= 50 }));
let deviceLocation = null; // the device object of the shell's last location POST

function tick() {
  for (const a of agents) {
    if (a.waiting) continue;
    a.progress = Math.min(100, a.progress + 1 + Math.floor(Math.random() * 2));
    if (a.progress >= 100) {
      notify(`${a.name} finished`, `${a.task} is done.`, a);
      a.progress = 0;
      a.asked = false;
    } else if (a.progress >= 50 && !a.asked) {
      // Halfway through, each run stops for the user's permission, so the
      // office shows that road even when nobody presses a button.
      a.asked = true;
      askPermission(a);
    }
  }
}

function askPermission(a) {
  a.waiting = true;
  notify(`${projects[a.project].name} needs your permission`,
    `${a.name} wants to go on with “${a.task}”.`, a);
}
setInterval(tick, 3000).unref();

// One notify line per report; the shell reads title, body and open.
function notify(title, body, a) {
  const line = JSON.stringify({ title, body, open: { agent: a.agent, root: a.root } });
  process.stdout.write(NOTIFY_MARKER + line + "\n");
}

// HTTP ------------------------------------------------------------------------

function send(res, status, body, type = "application/json") {
  res.writeHead(status, { "content-type": type, "cache-control": "no-store" });
  res.end(body);
}

function readBody(req, limit = 64 * 1024) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const parts = [];
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) reject(new Error("body too large"));
      else parts.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    req.on("error", reject);
  });
}

// The shell's location body: {"device": {name, detail?, latitude, longitude}}.
// Only these fields are kept, each of its own type; anything else is refused.
function readDevice(body) {
  const d = body && typeof body === "object" ? body.device : null;
  if (!d || typeof d !== "object" || typeof d.name !== "string" || !d.name) return null;
  if (typeof d.latitude !== "number" || typeof d.longitude !== "number") return null;
  if (d.detail !== undefined && typeof d.detail !== "string") return null;
  const device = { latitude: d.latitude, longitude: d.longitude, name: d.name };
  if (d.detail) device.detail = d.detail;
  return device;
}

async function api(req, res, route) {
  if (route === "/api/state" && req.method === "GET") {
    return send(res, 200, JSON.stringify({ agents, projects }));
  }
  if (route === "/api/location") {
    if (req.method === "GET") {
      return send(res, 200, JSON.stringify(deviceLocation && { device: deviceLocation }));
    }
    if (req.method === "POST") {
      const device = readDevice(JSON.parse(await readBody(req)));
      if (!device) return send(res, 400, JSON.stringify({ error: "not a device location" }));
      deviceLocation = device;
      return send(res, 204, "");
    }
  }
  if (route === "/api/notify" && req.method === "POST") {
    const { agent, waiting } = JSON.parse(await readBody(req));
    const a = agents.find((x) => x.agent === agent);
    if (!a) return send(res, 404, JSON.stringify({ error: "no such desk" }));
    if (waiting !== false) askPermission(a);
    else a.waiting = false;
    return send(res, 200, JSON.stringify(a));
  }
  send(res, 404, JSON.stringify({ error: "not found" }));
}

function serveFile(res, route) {
  const name = route === "/" ? "index.html" : route.slice(1);
  // Only the page's own few files are served; nothing outside PAGE_DIR.
  if (!/^[a-z]+\.(html|css|js)$/.test(name)) return send(res, 404, "not found", "text/plain");
  fs.readFile(path.join(PAGE_DIR, name), (err, data) => {
    if (err) send(res, 404, "not found", "text/plain");
    else send(res, 200, data, TYPES[path.extname(name)]);
  });
}

// Requests are taken only when they are addressed to this server by its
// loopback name: a web page elsewhere can point a name of its own at
// 127.0.0.1 (DNS rebinding), but it cannot make the browser send that name
// here as anything but its own Host.
function ownHost(req, port) {
  const host = String(req.headers.host || "").toLowerCase();
  return host === `127.0.0.1:${port}` || host === `localhost:${port}`;
}

// A state-changing request must come as JSON, which a cross-site form or a
// "simple" fetch cannot send without asking first, and, when the browser
// names the page that sent it, from the office's own origin.
function mayChange(req, port) {
  const type = String(req.headers["content-type"] || "").split(";")[0].trim().toLowerCase();
  if (type !== "application/json") return false;
  const origin = req.headers.origin;
  return origin === undefined || origin === `http://127.0.0.1:${port}`;
}

function dashboard(port) {
  const server = http.createServer((req, res) => {
    const own = server.address().port;
    if (!ownHost(req, own)) return send(res, 421, "misdirected request", "text/plain");
    const route = new URL(req.url, "http://127.0.0.1").pathname;
    if (!route.startsWith("/api/")) return serveFile(res, route);
    if (req.method !== "GET" && req.method !== "HEAD" && !mayChange(req, own))
      return send(res, 403, JSON.stringify({ error: "not from the office" }));
    // A malformed request is the page's mistake, not a crash of the engine.
    api(req, res, route).catch((err) => send(res, 400, JSON.stringify({ error: String(err.message) })));
  });
  server.listen(port, "127.0.0.1", () => {
    process.stdout.write(`${OFFICE_MARKER}http://127.0.0.1:${server.address().port}/\n`);
  });
}

function main(argv) {
  const [command, ...rest] = argv;
  if (command !== "dashboard") {
    process.stderr.write("usage: cli.js dashboard [--port N]\n");
    process.exit(2);
  }
  const at = rest.indexOf("--port");
  const port = at >= 0 ? Number(rest[at + 1]) : 0;
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write(`not a port: ${rest[at + 1]}\n`);
    process.exit(2);
  }
  dashboard(port);
}

main(process.argv.slice(2));
