// Support for the browser tests: the build's binaries as child processes, a
// supervisor that starts the server again when it exits for a restart, the
// browser, and a watch on each page for console errors and failed requests.

import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { createServer } from "node:net";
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

export function binary(name) {
  const path = join(buildDir, name);
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${path} is missing: build it first (scripts/build, or SOLVIK_BUILD_DIR=<folder>)`);
  }
  return path;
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

// Starts headless Chromium through playwright-core.
export async function launchBrowser() {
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
  restarted(timeoutMs = START_TIMEOUT_MS) {
    this.expectRestart = true;
    return new Promise((done, fail) => {
      const timer = setTimeout(
        () => fail(new Error(`solvik did not exit for its restart within ${timeoutMs / 1000} s`)),
        timeoutMs,
      );
      this.restarts.push({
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
    this.start().then(waiter.done, waiter.fail);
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
  constructor(page) {
    this.problems = [];
    this.allowed = [];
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
