// How long the dashboard takes on a slow link until its chart is drawn: a
// real solvik with the default theme and a week in cache.json, loaded in
// Debian's Chromium with the network throttled through the DevTools
// protocol (2 s round trip, 50 KB/s down and up, the browser's cache off)
// and the CPU slowed down 6 times. Each round opens a fresh browser context
// (no service worker, no cache); the median round counts. Not part of CI:
// the figures move with the machine's load.
//
//   node bench/throttled_load.mjs [build-dir]      (default: build, or SOLVIK_BUILD_DIR)
//
// Settings (environment): ROUNDS (5), LATENCY_MS (2000), KBPS (50, in KiB/s),
// CPU_SLOWDOWN (6).

import { resolve } from "node:path";

const buildArg = process.argv[2];
if (buildArg) process.env.SOLVIK_BUILD_DIR = resolve(buildArg);

const { SupervisedServer, freePort, labelsEnding, launchBrowser, makeWorkingFolder, writeCache, writeConfig } =
  await import("../tests/browser/support.mjs");

const ZONE = "Europe/Berlin";
const rounds = Number(process.env.ROUNDS || 5);
const latency = Number(process.env.LATENCY_MS || 2000);
const bytesPerSecond = Number(process.env.KBPS || 50) * 1024;
const cpuSlowdown = Number(process.env.CPU_SLOWDOWN || 6);

const folder = makeWorkingFolder();
writeConfig(folder.path, {
  // A closed port: the start-up refresh fails at once and leaves cache.json alone.
  baseUrl: `http://127.0.0.1:${await freePort()}`,
  token: "unused",
  fossil: "sensor.fossil",
  meter: "sensor.meter",
  name: "Throttled House",
});
writeCache(folder.path, labelsEnding(new Date(), ZONE));
const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
const browser = await launchBrowser();

// One load of "/": milliseconds until the chart's canvas is shown, and the
// bytes that came over the wire (headers and bodies, as sent).
async function loadOnce() {
  const context = await browser.newContext({ serviceWorkers: "block" });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency,
    downloadThroughput: bytesPerSecond,
    uploadThroughput: bytesPerSecond,
  });
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: cpuSlowdown });
  let wireBytes = 0;
  cdp.on("Network.loadingFinished", (event) => {
    wireBytes += event.encodedDataLength;
  });
  const started = Date.now();
  await page.goto(server.url + "/", { waitUntil: "commit", timeout: 120_000 });
  await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 120_000 });
  const drawn = Date.now() - started;
  await context.close();
  return { drawn, wireBytes };
}

try {
  await server.start();
  const results = [];
  for (let round = 1; round <= rounds; ++round) {
    const r = await loadOnce();
    results.push(r);
    console.log(`round ${round}: chart drawn after ${(r.drawn / 1000).toFixed(2)} s, ${(r.wireBytes / 1024).toFixed(1)} KiB on the wire`);
  }
  const sorted = results.map((r) => r.drawn).sort((a, b) => a - b);
  const median = sorted[Math.floor((sorted.length - 1) / 2)];
  const bytes = results.map((r) => r.wireBytes).sort((a, b) => a - b)[Math.floor((results.length - 1) / 2)];
  console.log(
    `median of ${rounds}: chart drawn after ${(median / 1000).toFixed(2)} s, ${(bytes / 1024).toFixed(1)} KiB on the wire ` +
      `(round trip ${latency} ms, ${bytesPerSecond / 1024} KiB/s, CPU ${cpuSlowdown}x slower)`,
  );
} finally {
  await browser.close();
  server.stop();
  folder.remove();
}
