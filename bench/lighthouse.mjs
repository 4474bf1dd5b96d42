// Lighthouse's four scores (performance, accessibility, best practices, SEO)
// for the dashboard, the wall tablet's dashboard (?kiosk, with fresh figures
// and with figures that stopped three days ago, which show the stale banner)
// and the admin panel of a real solvik with the default theme, in Debian's
// Chromium (mobile emulation, Lighthouse's default), with the layout shift
// and the paint and blocking times of each page (the performance score moves
// with the machine's load: compare rounds). Not part of CI: Lighthouse's figures move with
// the machine's load.
//
//   node bench/lighthouse.mjs [build-dir]      (default: build, or SOLVIK_BUILD_DIR)
//
// The server runs in a scratch folder with a week in cache.json and a
// password; /admin is audited signed in (the cookies go along as a header).
// The settings point Home Assistant at a closed port, so the start-up refresh
// fails at once and leaves cache.json alone.

import { execFile } from "node:child_process";
import { createHmac } from "node:crypto";
import { copyFileSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { promisify } from "node:util";

const buildArg = process.argv[2];
if (buildArg) process.env.SOLVIK_BUILD_DIR = resolve(buildArg);

const {
  HEADER_LINKS,
  SupervisedServer,
  findChromium,
  freePort,
  labelsEnding,
  makeWorkingFolder,
  passwordHash,
  sourceDir,
  writeCache,
  writeConfig,
} = await import("../tests/browser/support.mjs");

const ZONE = "Europe/Berlin";
const USER = "household";
const PASSWORD = "lighthouse";
const run = promisify(execFile);

const lighthouse = join(sourceDir, "node_modules", ".bin", "lighthouse");
const folder = makeWorkingFolder();
writeConfig(folder.path, {
  baseUrl: `http://127.0.0.1:${await freePort()}`,
  token: "unused",
  fossil: "sensor.fossil",
  meter: "sensor.meter",
  name: "Lighthouse House",
  username: USER,
  password: PASSWORD,
  headerLinks: HEADER_LINKS,
});
writeCache(folder.path, labelsEnding(new Date(), ZONE));
const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
// The same settings, with a week that stopped three days ago.
const staleFolder = makeWorkingFolder();
copyFileSync(join(folder.path, "config.json"), join(staleFolder.path, "config.json"));
writeCache(staleFolder.path, labelsEnding(new Date(), ZONE, { back: 3 }), { mtime: new Date(Date.now() - 3 * 24 * 60 * 60 * 1000) });
const staleServer = new SupervisedServer({ cwd: staleFolder.path, port: await freePort(), env: { TZ: ZONE } });

const chromeFlags = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking"];
if (process.getuid?.() === 0) chromeFlags.push("--no-sandbox");

async function audit(base, path, headers) {
  const out = join(folder.path, `lighthouse-${path.replace(/\W/g, "") || "index"}.json`);
  const args = [
    `${base.url}${path}`,
    `--chrome-path=${findChromium()}`,
    `--chrome-flags=${chromeFlags.join(" ")}`,
    "--output=json",
    `--output-path=${out}`,
    "--quiet",
  ];
  if (headers) args.push(`--extra-headers=${JSON.stringify(headers)}`);
  await run(lighthouse, args, { maxBuffer: 64 * 1024 * 1024 });
  const report = JSON.parse(readFileSync(out, "utf8"));
  const scores = Object.fromEntries(Object.entries(report.categories).map(([k, v]) => [k, Math.round(v.score * 100)]));
  const ms = (id) => Math.round(report.audits[id]?.numericValue ?? NaN);
  return {
    scores,
    shift: report.audits["cumulative-layout-shift"]?.numericValue ?? NaN,
    times: `first paint ${ms("first-contentful-paint")} ms, largest ${ms("largest-contentful-paint")} ms, blocking ${ms("total-blocking-time")} ms`,
  };
}

try {
  await server.start();
  await staleServer.start();
  // The password cookie: HMAC-SHA-256 of the user name keyed by the stored password.
  const token = createHmac("sha256", passwordHash(PASSWORD)).update(USER).digest("hex");
  const cookie = `admin_username=${USER}; admin_password_hash=${token}`;
  const panel = await (await fetch(`${server.url}/admin`, { headers: { Cookie: cookie } })).text();
  if (!panel.includes('name="base_url"')) throw new Error("the cookies do not open the admin panel");
  const audits = [
    ["/", server, null, ""],
    ["/?kiosk", server, null, ""],
    ["/?kiosk", staleServer, null, " (stale figures)"],
    ["/admin", server, { Cookie: cookie }, ""],
  ];
  for (const [path, base, headers, note] of audits) {
    const { scores, shift, times } = await audit(base, path, headers);
    console.log(
      `${(path + note).padEnd(8)} ${Object.entries(scores)
        .map(([k, v]) => `${k} ${v}`)
        .join(", ")} (layout shift ${shift.toFixed(3)}; ${times})`,
    );
  }
} catch (e) {
  console.error(`lighthouse.mjs: ${e.message}\n${server.logs()}\n${staleServer.logs()}`);
  process.exitCode = 1;
} finally {
  server.stop();
  staleServer.stop();
  folder.remove();
  staleFolder.remove();
}
