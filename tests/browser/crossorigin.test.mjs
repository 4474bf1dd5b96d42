// A page on another port of the same host is another origin but the same
// site, so the browser sends Solvik's SameSite=Lax cookies along with its
// requests. This test serves such a page from a second loopback port: it
// submits the whole settings form to Solvik by itself, and links to /restart.
// Solvik must refuse both, signed in and on a first run, while the theme's own
// sign-in, save and restart go on working.
//
// A page whose own name an attacker's DNS points at this machine (DNS
// rebinding) is the same origin as the address it is served from. The last
// test plays it with Chromium's host resolver mapping a foreign name to
// loopback: the attacker's page is served on a port, then Solvik takes that
// port, and the page, still open, reads and saves the settings same-origin.
// Only its Host tells it apart, and Solvik refuses it.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  PageWatch,
  SupervisedServer,
  freePort,
  launchBrowser,
  makeWorkingFolder,
  sleep,
  startFakeHomeAssistant,
  writeConfig,
} from "./support.mjs";

const ZONE = "Europe/Berlin";
const TOKEN = "crossorigin-test-token";
const FOSSIL = "sensor.crossorigin_fossil_share";
const METER = "sensor.crossorigin_meter";
const USER = "household";
const PASSWORD = "Own Page Only 3";
const REFUSED = "Cross-origin request refused";
// A restart ends the process one second after the request; this is well past it.
const RESTART_WOULD_HAVE_HAPPENED_MS = 2500;
// The attacker's name, which Chromium resolves to loopback.
const REBOUND = "rebind.test";

let browser;
let fake;
let attacker;
let attackerUrl;
let solvikUrl = "";
const servers = [];
const folders = [];

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The attacker's two pages. Every settings field is filled with values that
// would pass the save's checks, so that only the origin rule stops them.
function attackerPage(path) {
  if (path === "/form") {
    const fields = {
      base_url: fake.url,
      api_key: TOKEN,
      fossil_percentage: FOSSIL,
      polled_smart_energy_summation: METER,
      name: "Taken over",
      theme: "default",
      username: "mallory",
      password: "mallory",
    };
    const inputs = Object.entries(fields)
      .map(([name, value]) => `<input type="hidden" name="${name}" value="${escapeHtml(value)}">`)
      .join("\n");
    return `<!doctype html><title>Win a prize</title>
<form method="POST" action="${solvikUrl}/admin">${inputs}</form>
<script>document.forms[0].submit();</script>`;
  }
  if (path === "/link") {
    return `<!doctype html><title>Cute cats</title><a id="go" href="${solvikUrl}/restart">See the cats</a>`;
  }
  return null;
}

before(async () => {
  fake = await startFakeHomeAssistant({ token: TOKEN, fossil: FOSSIL, meter: METER });
  attacker = createServer((req, res) => {
    const body = attackerPage(new URL(req.url, "http://x").pathname);
    res.writeHead(body === null ? 404 : 200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body ?? "not here");
  });
  await new Promise((done) => attacker.listen(0, "127.0.0.1", done));
  attackerUrl = `http://127.0.0.1:${attacker.address().port}`;
  browser = await launchBrowser({ extraArgs: [`--host-resolver-rules=MAP ${REBOUND} 127.0.0.1`] });
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.stop();
  fake?.child.kill();
  await new Promise((done) => (attacker ? attacker.close(done) : done()));
  for (const f of folders) f.remove();
});

async function startServer({ signedIn }) {
  const folder = makeWorkingFolder();
  folders.push(folder);
  if (signedIn) {
    writeConfig(folder.path, {
      baseUrl: fake.url, token: TOKEN, fossil: FOSSIL, meter: METER, name: "Birch Lane", username: USER, password: PASSWORD,
    });
  }
  const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
  servers.push(server);
  await server.start();
  solvikUrl = server.url;
  return { server, folder, configPath: join(folder.path, "config.json") };
}

function configBytes(path) {
  return existsSync(path) ? readFileSync(path, "utf8") : null;
}

async function attack(page, server, configPath) {
  const before = configBytes(configPath);
  const run = server.current;

  // The form that submits itself.
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${server.url}/admin` && r.request().method() === "POST", { timeout: 70_000 }),
    page.goto(`${attackerUrl}/form`),
  ]);
  await page.waitForLoadState("load");
  assert.equal(configBytes(configPath), before, "the foreign form changed config.json");
  assert.equal(answer.status(), 403, `the foreign form's POST /admin answered ${answer.status()}`);
  assert.equal((await answer.text()).trim(), REFUSED);

  // A top-level link to /restart.
  await page.goto(`${attackerUrl}/link`);
  const [restart] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${server.url}/restart`),
    page.locator("#go").click(),
  ]);
  assert.equal(restart.status(), 403, `the foreign link to /restart answered ${restart.status()}`);
  await sleep(RESTART_WOULD_HAVE_HAPPENED_MS);
  assert.ok(run.running && server.current === run, "the foreign link to /restart restarted Solvik");
}

// The theme's own save from `page` (on the panel), then its restart link.
async function ownSaveAndRestart(page, server, configPath) {
  await page.locator("input[name=name]").fill("Our own name");
  await page.locator("input[name=base_url]").fill(fake.url);
  await page.locator("input[name=api_key]").fill(TOKEN);
  await page.locator("input[name=fossil_percentage]").fill(FOSSIL);
  await page.locator("input[name=polled_smart_energy_summation]").fill(METER);
  await page.locator("input[name=username]").fill(USER);
  await page.locator("input[name=password]").fill(PASSWORD);
  await page.locator("input[name=keep_old_password]").uncheck();
  await Promise.all([page.waitForEvent("load", { timeout: 30_000 }), page.locator("#save").click()]);
  await page.getByText("Restart needed", { exact: true }).waitFor({ state: "visible", timeout: 5000 }).catch(async () => {
    throw new Error(`the theme's own save failed: ${(await page.getByRole("alert").allTextContents()).join(" ")}`);
  });
  assert.equal(JSON.parse(readFileSync(configPath, "utf8")).dashboard.name, "Our own name");

  const first = server.current;
  const back = server.restarted();
  await Promise.all([page.waitForURL(/\/restart$/), page.getByRole("link", { name: "here", exact: true }).click()]);
  await back;
  assert.equal(first.exitStatus?.code, 1, "the theme's own restart did not end the old process");
  await page.waitForURL(/\/admin$/, { timeout: 20_000 });
}

for (const signedIn of [true, false]) {
  const state = signedIn ? "signed in" : "on a first run";
  test(`a page on another port cannot change the settings or restart Solvik ${state}`, { timeout: 150_000 }, async () => {
    const { server, configPath } = await startServer({ signedIn });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: ZONE, locale: "en-GB" });
    const page = await context.newPage();
    const watch = new PageWatch(page);
    try {
      if (signedIn) {
        // The theme's own sign-in.
        await page.goto(`${server.url}/admin`);
        await page.locator("input[name=username]").fill(USER);
        await page.locator("input[name=password]").fill(PASSWORD);
        await Promise.all([page.waitForEvent("load"), page.locator("form button[type=submit]").click()]);
        await page.locator("input[name=base_url]").waitFor({ state: "visible", timeout: 5000 });
        assert.equal((await context.cookies()).length, 2, "signing in set no cookies");
      } else {
        assert.equal(configBytes(configPath), null);
      }

      await watch.allow(/\/admin$|\/restart$|\/form$|\/link$/, () => attack(page, server, configPath));

      await page.goto(`${server.url}/admin`);
      await page.locator("input[name=base_url]").waitFor({ state: "visible", timeout: 5000 });
      await watch.allow(/\/admin$|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/, () => ownSaveAndRestart(page, server, configPath));
      watch.take();
    } finally {
      await context.close();
    }
  });
}

// The attacker's page on the rebound name: once Solvik answers under that
// name, attempt() reads the panel and saves settings of its own, same-origin.
function reboundPage() {
  const fields = {
    base_url: fake.url,
    api_key: TOKEN,
    fossil_percentage: FOSSIL,
    polled_smart_energy_summation: METER,
    name: "Taken over",
    theme: "default",
    username: "mallory",
    password: "mallory",
  };
  // The page names its icon, so that the browser never asks for /favicon.ico
  // while the name changes servers (a refused connection there is no finding).
  return `<!doctype html><title>Win a prize</title><link rel="icon" href="data:,"><p>Please wait</p>
<script>
window.attempt = async () => {
  const panel = await fetch("/admin");
  const save = await fetch("/admin", { method: "POST", body: new URLSearchParams(${JSON.stringify(fields)}) });
  return { panel: [panel.status, await panel.text()], save: [save.status, await save.text()] };
};
</script>`;
}

test("a page on a name rebound to this machine cannot read or change the settings on a first run", { timeout: 120_000 }, async () => {
  const folder = makeWorkingFolder();
  folders.push(folder);
  const configPath = join(folder.path, "config.json");
  const port = await freePort();
  const reboundUrl = `http://${REBOUND}:${port}`;

  // The attacker's own server answers on the name first.
  const rebinder = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(reboundPage());
  });
  await new Promise((done) => rebinder.listen(port, "127.0.0.1", done));
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: ZONE, locale: "en-GB" });
  const page = await context.newPage();
  const watch = new PageWatch(page);
  try {
    await page.goto(`${reboundUrl}/`);
    assert.equal(await page.title(), "Win a prize");
    rebinder.closeAllConnections();
    await new Promise((done) => rebinder.close(done));

    // Then the name leads to Solvik, on its first run.
    const first = new SupervisedServer({ cwd: folder.path, port, env: { TZ: ZONE } });
    servers.push(first);
    await first.start();
    const refused = `Host not allowed: ${REBOUND}:${port}. Add it to SOLVIK_ALLOWED_HOSTS to use this address.`;
    const result = await watch.allow(/\/admin$/, () => page.evaluate(() => window.attempt()));
    assert.deepEqual(result.panel, [403, refused], "the rebound page read the admin panel");
    assert.deepEqual(result.save, [403, refused], "the rebound page's save was not refused");
    assert.equal(configBytes(configPath), null, "the rebound page's save wrote config.json");
    first.stop();
    await first.current.exited;

    // Listed in SOLVIK_ALLOWED_HOSTS, the same name reaches the panel: only the
    // Host stopped the page above.
    const listed = new SupervisedServer({ cwd: folder.path, port, env: { TZ: ZONE, SOLVIK_ALLOWED_HOSTS: REBOUND } });
    servers.push(listed);
    await listed.start();
    const allowed = await page.evaluate(() => window.attempt());
    assert.equal(allowed.panel[0], 200);
    assert.equal(allowed.save[0], 200);
    assert.match(allowed.save[1], /Restart needed/);
    assert.equal(JSON.parse(configBytes(configPath)).dashboard.name, "Taken over");
    assert.deepEqual(watch.take(), []);
  } finally {
    await context.close();
  }
});
