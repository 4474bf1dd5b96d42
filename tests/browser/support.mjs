// Support for the browser tests: the build's binaries as child processes, a
// supervisor that starts the server again when it exits for a restart, a
// reverse proxy in front of it (nginx: a path prefix, Home Assistant's
// ingress), the browser, a watch on each page for console errors and failed
// requests, the settings and cache files a test starts from, and axe-core's
// checks.

import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The repository root and the build folder: from the environment (CTest sets
// both), else the repository of this file and its build/ folder.
export const sourceDir = resolve(process.env.SOLVIK_SOURCE_DIR || join(here, "..", ".."));
export const buildDir = resolve(process.env.SOLVIK_BUILD_DIR || join(sourceDir, "build"));

// How long one start of a binary may take before the test gives up: the
// server fetches a week of history before it listens, slower under sanitizers.
const START_TIMEOUT_MS = 20_000;
// Lines of a process's output shown when a step fails.
const LOG_TAIL_LINES = 40;

// The folder of the emulator's wrappers (cross builds), made once per test process.
let emulated;

export function binary(name) {
  const path = join(buildDir, name);
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${path} is missing: build it first (scripts/build, or SOLVIK_BUILD_DIR=<folder>)`);
  }
  // A cross build's programs start through its emulator, behind a wrapper.
  const emulator = process.env.SOLVIK_TEST_EMULATOR;
  if (!emulator) return path;
  if (!emulated) {
    emulated = mkdtempSync(join(tmpdir(), "solvik-emulated-"));
    process.on("exit", () => rmSync(emulated, { recursive: true, force: true }));
  }
  const wrapper = join(emulated, name);
  writeFileSync(wrapper, `#!/bin/sh\nexec ${emulator} '${path}' "$@"\n`, { mode: 0o755 });
  return wrapper;
}

// The browser: a setting (SOLVIK_CHROMIUM), else the first chromium on PATH.
export function findChromium() {
  if (process.env.SOLVIK_CHROMIUM) return process.env.SOLVIK_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const path = join(dir || ".", name);
      try {
        accessSync(path, constants.X_OK);
        return resolve(path);
      } catch {
        // not here
      }
    }
  }
  throw new Error("no chromium found on PATH (scripts/setup installs it), nor in SOLVIK_CHROMIUM");
}

// Starts headless Chromium through playwright-core, with `extraArgs` beside
// the usual switches.
export async function launchBrowser({ extraArgs = [] } = {}) {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (e) {
    throw new Error(`playwright-core is not installed (scripts/setup runs npm ci): ${e.message}`);
  }
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    // The machine may have no network beyond loopback: no background calls home.
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium refuses to start as root with its sandbox on.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  args.push(...extraArgs);
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

export async function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// A working folder that the server may write to, with the repository's themes.
export function makeWorkingFolder() {
  const dir = mkdtempSync(join(tmpdir(), "solvik-browser-"));
  symlinkSync(join(sourceDir, "templates"), join(dir, "templates"));
  return {
    path: dir,
    remove() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Proxy settings of the machine must not send loopback requests elsewhere.
function childEnv(extra) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(http|https|all|no)_proxy$/i.test(name)) delete env[name];
  }
  return { ...env, ...extra };
}

// One run of a binary, its output kept for the failure report.
export class Child {
  constructor(name, path, args, { cwd, env } = {}) {
    this.name = name;
    this.output = "";
    this.process = spawn(path, args, { cwd, env: childEnv(env), stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((done) => {
      this.process.on("exit", (code, signal) => done({ code, signal }));
      this.process.on("error", (error) => done({ code: null, signal: null, error }));
    });
    this.exitStatus = null;
    this.exited.then((status) => (this.exitStatus = status));
    const keep = (chunk) => {
      this.output += chunk.toString();
    };
    this.process.stdout.on("data", keep);
    this.process.stderr.on("data", keep);
  }

  get running() {
    return this.exitStatus === null;
  }

  // Resolves with the first match of `pattern` in the output; fails when the
  // process ends first or the time runs out.
  async waitForOutput(pattern, timeoutMs = START_TIMEOUT_MS) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const match = this.output.match(pattern);
      if (match) return match;
      if (!this.running) {
        throw new Error(`${this.name} ended (${describeExit(this.exitStatus)}) before printing ${pattern}`);
      }
      if (Date.now() > deadline) {
        throw new Error(`${this.name} did not print ${pattern} within ${timeoutMs / 1000} s`);
      }
      await sleep(25);
    }
  }

  tail() {
    const lines = this.output.trimEnd().split("\n");
    return lines.slice(-LOG_TAIL_LINES).join("\n");
  }

  kill() {
    if (this.running) this.process.kill("SIGKILL");
  }
}

export function describeExit(status) {
  if (!status) return "still running";
  if (status.error) return `could not start: ${status.error.message}`;
  return status.signal ? `killed by ${status.signal}` : `exit status ${status.code}`;
}

export function sleep(ms) {
  return new Promise((done) => setTimeout(done, ms));
}

// Plays the part of the process supervisor (a container runtime with a
// restart policy): when the server exits with status 1 while a restart is
// expected, it is started again in the same folder on the same port.
export class SupervisedServer {
  constructor({ cwd, port, env }) {
    this.cwd = cwd;
    this.port = port;
    this.env = env;
    this.runs = [];
    this.expectRestart = false;
    this.restarts = [];
  }

  get current() {
    return this.runs[this.runs.length - 1];
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    const run = new Child(`solvik (start ${this.runs.length + 1})`, binary("solvik"), [], {
      cwd: this.cwd,
      env: { ...this.env, PORT: String(this.port) },
    });
    this.runs.push(run);
    run.exited.then((status) => this.#onExit(run, status));
    await run.waitForOutput(/bound on host 0\.0\.0\.0 and port \d+/);
    return run;
  }

  // Resolves once the server was started again after exiting with status 1.
  // With `hold` (a promise), the new start waits for it after the exit: the
  // server stays away for as long as the test needs.
  restarted({ hold = null, timeoutMs = START_TIMEOUT_MS } = {}) {
    this.expectRestart = true;
    return new Promise((done, fail) => {
      const timer = setTimeout(
        () => fail(new Error(`solvik did not exit for its restart within ${timeoutMs / 1000} s`)),
        timeoutMs,
      );
      this.restarts.push({
        hold,
        exited: () => clearTimeout(timer),
        done: (run) => {
          clearTimeout(timer);
          done(run);
        },
        fail: (error) => {
          clearTimeout(timer);
          fail(error);
        },
      });
    });
  }

  #onExit(run, status) {
    if (run !== this.current) return;
    const waiter = this.restarts.shift();
    if (!this.expectRestart || !waiter) return;
    this.expectRestart = false;
    if (status.code !== 1) {
      waiter.fail(new Error(`solvik ended with ${describeExit(status)} where a restart exits with status 1`));
      return;
    }
    waiter.exited();
    Promise.resolve(waiter.hold)
      .then(() => this.start())
      .then(waiter.done, waiter.fail);
  }

  logs() {
    return this.runs.map((run) => `--- ${run.name}, ${describeExit(run.exitStatus)}:\n${run.tail()}`).join("\n");
  }

  stop() {
    this.expectRestart = false;
    for (const run of this.runs) run.kill();
  }
}

// Collects what goes wrong on a page: console errors, uncaught exceptions,
// requests that fail, and answers with status 400 or more. `allow(fn)` runs a
// deliberate step whose failed requests matching `pattern` are expected.
export class PageWatch {
  // `within`: an address that every request of the page must start with
  // (the path prefix it is served under); data: addresses are always fine.
  constructor(page, { within = null } = {}) {
    this.problems = [];
    this.allowed = [];
    if (within) {
      page.on("request", (request) => {
        const url = request.url();
        if (!url.startsWith(within) && !url.startsWith("data:")) {
          this.problems.push(`request outside ${within}: ${request.method()} ${url}`);
        }
      });
    }
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const where = message.location()?.url || "";
      if (this.#isAllowed(where) || this.#isAllowed(message.text())) return;
      this.problems.push(`console error: ${message.text()}${where ? ` (${where})` : ""}`);
    });
    page.on("pageerror", (error) => this.problems.push(`uncaught exception: ${error.message}`));
    page.on("requestfailed", (request) => {
      if (this.#isAllowed(request.url())) return;
      this.problems.push(`request failed: ${request.method()} ${request.url()}: ${request.failure()?.errorText}`);
    });
    page.on("response", (response) => {
      if (response.status() < 400 || this.#isAllowed(response.url())) return;
      this.problems.push(`HTTP ${response.status()} for ${response.request().method()} ${response.url()}`);
    });
  }

  #isAllowed(text) {
    return this.allowed.some((pattern) => pattern.test(text));
  }

  async allow(pattern, fn) {
    this.allowed.push(pattern);
    try {
      return await fn();
    } finally {
      this.allowed.splice(this.allowed.indexOf(pattern), 1);
    }
  }

  // Every problem seen since the last call; they are forgotten here.
  take() {
    return this.problems.splice(0);
  }
}

// ---- Settings, cache and the Home Assistant peer for a test's own server ----

export function passwordHash(password) {
  return createHash("sha256").update(password).digest("hex");
}

// Writes config.json in the written form of the settings file, owner only.
export function writeConfig(dir, { baseUrl, token, fossil, meter, username = "", password = null, name, headerLinks = null }) {
  const config = {
    home_assistant: { base_url: baseUrl, api_key: token },
    sensors: { polled_smart_energy_summation: meter, fossil_percentage: fossil },
    administrator: { username, password_hash: password === null ? "" : passwordHash(password) },
    dashboard: { name, theme: "default", header_links: headerLinks, footer_links: null },
  };
  writeFileSync(join(dir, "config.json"), JSON.stringify(config), { mode: 0o600 });
}

// The header links of a typical install: the admin panel and the guide.
export const HEADER_LINKS = [
  { label: "Admin", destination: "/admin", new_tab: false, primary: false },
  { label: "Docs", destination: "/assets/docs.html", new_tab: true, primary: true },
];

// The calendar day `back` days before `at` in `zone`, as {y, m, d}.
export function dayInZone(at, zone, back = 0) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-GB", { timeZone: zone, year: "numeric", month: "numeric", day: "numeric" })
      .formatToParts(at)
      .map((p) => [p.type, Number(p.value)]),
  );
  const day = new Date(Date.UTC(parts.year, parts.month - 1, parts.day - back));
  return { y: day.getUTCFullYear(), m: day.getUTCMonth() + 1, d: day.getUTCDate() };
}

export function label(day) {
  return `${String(day.d).padStart(2, "0")}/${String(day.m).padStart(2, "0")}`;
}

// The `count` labels "dd/mm" of the days ending `back` days before `at` in `zone`.
export function labelsEnding(at, zone, { back = 0, count = 8 } = {}) {
  const labels = [];
  for (let i = count - 1; i >= 0; i--) labels.push(label(dayInZone(at, zone, back + i)));
  return labels;
}

// Writes cache.json with one entry per label: use and green share from the
// tables, repeated as needed; `mtime` (a Date) sets the file's time, from
// which the server tells when the figures were last updated.
export function writeCache(dir, labels, { mtime = null } = {}) {
  const use = [12.25, 9.5, 14.08, 11.75, 10.5, 13.33, 8.9, 4.2];
  const share = [61.5, 55.25, 70.0, 48.75, 66.4, 58.1, 72.3, 64.0];
  const entries = labels.map((date, i) => ({
    date,
    green_energy_percentage: share[i % share.length],
    polled_smart_energy_summation: use[i % use.length],
  }));
  const path = join(dir, "cache.json");
  writeFileSync(path, JSON.stringify(entries));
  if (mtime) utimesSync(path, mtime, mtime);
  return entries;
}

// The fake Home Assistant with the given token and sensors, on a free port.
// With `supervisorToken` it also plays the Supervisor's proxy: the same API
// under /core/api/ for that token (`supervisorUrl`, the add-on's address of
// Home Assistant, without the /api).
export async function startFakeHomeAssistant({ token, fossil, meter, supervisorToken = null, args = [] }) {
  const child = new Child("fake-home-assistant", binary("fake-home-assistant"), [
    "--port", "0", "--token", token, "--fossil", fossil, "--meter", meter,
    ...(supervisorToken ? ["--supervisor-token", supervisorToken] : []),
    ...args,
  ]);
  const [, address] = await child.waitForOutput(/listening on (127\.0\.0\.1:\d+)/);
  const url = `http://${address}`;
  return { child, url, supervisorUrl: supervisorToken ? `${url}/core` : null };
}

// ---- A reverse proxy in front of the server --------------------------------

// The nginx binary: a setting (SOLVIK_NGINX), else nginx on PATH or in the
// system's sbin folders (scripts/setup installs nginx-light).
export function findNginx() {
  if (process.env.SOLVIK_NGINX) return process.env.SOLVIK_NGINX;
  const dirs = [...(process.env.PATH || "").split(delimiter), "/usr/sbin", "/usr/local/sbin", "/sbin"];
  for (const dir of dirs) {
    const path = join(dir || ".", "nginx");
    try {
      accessSync(path, constants.X_OK);
      return resolve(path);
    } catch {
      // not here
    }
  }
  throw new Error("no nginx found on PATH nor in /usr/sbin (scripts/setup installs nginx-light), nor in SOLVIK_NGINX");
}

// Resolves once something accepts connections on the loopback port, or fails
// when `child` ends first or the time runs out.
async function waitForPort(port, child, timeoutMs = START_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const open = await new Promise((done) => {
      const socket = connect(port, "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        done(true);
      });
      socket.once("error", () => done(false));
    });
    if (open) return;
    if (!child.running) throw new Error(`${child.name} ended (${describeExit(child.exitStatus)}) before it listened on ${port}`);
    if (Date.now() > deadline) throw new Error(`${child.name} did not listen on ${port} within ${timeoutMs / 1000} s`);
    await sleep(25);
  }
}

// A location of the proxy: requests under `prefix` ("/solvik/") go to
// `upstream` ("http://127.0.0.1:8080/") with the prefix taken off. `headers`
// are added to every request; `passHost` hands on the browser's Host (as
// Home Assistant's ingress does) where nginx would send the upstream's.
// `maintenancePage`: while the upstream is away the proxy answers with a page
// of its own and status 200, where it would answer 502 or 504.
export function proxyLocation(prefix, upstream, { headers = {}, passHost = false, maintenancePage = false } = {}) {
  if (!prefix.startsWith("/") || !prefix.endsWith("/")) throw new Error(`a location's prefix begins and ends with "/": ${prefix}`);
  return { prefix, upstream, headers, passHost, maintenancePage };
}

// The proxy's own page while the server is away.
export const MAINTENANCE_PAGE = "<!doctype html><title>Back soon</title><h1>Back soon</h1>";

// Home Assistant's ingress, played by the proxy: Solvik under
// /api/hassio_ingress/<random token>/, every request carrying
// X-Ingress-Path: /api/hassio_ingress/<token> and the browser's Host.
export function ingressLocation(upstream) {
  const path = `/api/hassio_ingress/${randomBytes(32).toString("base64url")}`;
  return { ...proxyLocation(`${path}/`, upstream, { headers: { "X-Ingress-Path": path }, passHost: true }), ingressPath: path };
}

// nginx on a free loopback port with these locations; anything else is its
// own 404. A proxy answers 502 while the server is away (a restart).
export class ReverseProxy {
  constructor(locations) {
    this.locations = locations;
    this.dir = mkdtempSync(join(tmpdir(), "solvik-proxy-"));
    this.child = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The address of a location's pages, ending in "/".
  urlOf(location) {
    return this.url + location.prefix;
  }

  #config() {
    const d = this.dir;
    const quote = (text) => {
      if (/["$\\\r\n\0]/.test(text)) throw new Error(`nginx configuration value with a quote, "$", backslash or line break: ${text}`);
      return `"${text}"`;
    };
    const locations = this.locations.map((l) => {
      const lines = [`proxy_pass ${l.upstream};`];
      if (l.passHost) lines.push("proxy_set_header Host $http_host;");
      if (l.maintenancePage) lines.push("error_page 502 503 504 =200 @maintenance;");
      for (const [name, value] of Object.entries(l.headers)) lines.push(`proxy_set_header ${name} ${quote(value)};`);
      return `    location ${quote(l.prefix)} {\n      ${lines.join("\n      ")}\n    }`;
    });
    // One process, so that ending it ends the proxy (a master's workers would
    // outlive a killed master), running as the test's user.
    return `master_process off;
pid ${d}/nginx.pid;
error_log ${d}/error.log info;
events { worker_connections 256; }
http {
  access_log ${d}/access.log;
  client_body_temp_path ${d}/body;
  proxy_temp_path ${d}/proxy;
  fastcgi_temp_path ${d}/fastcgi;
  uwsgi_temp_path ${d}/uwsgi;
  scgi_temp_path ${d}/scgi;
  server {
    listen 127.0.0.1:${this.port};
${locations.join("\n")}
    location @maintenance {
      default_type text/html;
      return 200 ${quote(MAINTENANCE_PAGE)};
    }
  }
}
`;
  }

  async start() {
    this.port = await freePort();
    const config = join(this.dir, "nginx.conf");
    writeFileSync(config, this.#config());
    this.child = new Child("nginx", findNginx(), ["-p", this.dir, "-e", join(this.dir, "error.log"), "-c", config, "-g", "daemon off;"]);
    await waitForPort(this.port, this.child);
    return this;
  }

  // The proxy's error log (nginx writes its errors there, not to the console).
  logs() {
    try {
      return readFileSync(join(this.dir, "error.log"), "utf8").trimEnd().split("\n").slice(-LOG_TAIL_LINES).join("\n");
    } catch {
      return "(no error log)";
    }
  }

  stop() {
    this.child?.kill();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---- Accessibility ----------------------------------------------------------

const require = createRequire(import.meta.url);

// Runs axe-core on the page as it stands; returns its violations, one line each.
export async function axeViolations(page) {
  let source;
  try {
    source = join(dirname(require.resolve("axe-core")), "axe.min.js");
  } catch (e) {
    throw new Error(`axe-core is not installed (scripts/setup runs npm ci): ${e.message}`);
  }
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ path: source });
  }
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ")}`),
    }));
  });
  return result.map((v) => `${v.id} (${v.help}): ${v.nodes.join(" | ")}`);
}
