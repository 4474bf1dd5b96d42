// What a household sees in a real browser beyond the first setup: figures that
// stopped (stale cache), the wait for the first data, saves that fail and
// succeed, signing out, a wall tablet in kiosk mode, a German browser, and
// axe-core's accessibility checks on every page in light and dark. Each test
// runs its own server in its own folder; screenshots go to
// <build folder>/screenshots/.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  HEADER_LINKS,
  PageWatch,
  ReverseProxy,
  SupervisedServer,
  axeViolations,
  buildDir,
  dayInZone,
  freePort,
  labelsEnding,
  launchBrowser,
  makeWorkingFolder,
  proxyLocation,
  startFakeHomeAssistant,
  writeCache,
  writeConfig,
} from "./support.mjs";

const ZONE = "Europe/Berlin";
const TOKEN = "household-test-token";
const FOSSIL = "sensor.household_grid_fossil_share";
const METER = "sensor.household_meter";
const NAME = "Linden Road";
const USER = "household";
const PASSWORD = "Sunny Days 7";
const SCREENSHOTS = join(buildDir, "screenshots");
const DAY_MS = 24 * 60 * 60 * 1000;
// The server's Refresh header on a page without data, and the delay this
// test lets Chromium follow instead, so that the real reload happens quickly.
const SERVER_REFRESH = "60";
const TEST_REFRESH = "1";

let browser;
let fake;
// Every server and folder a test started, ended and removed after all tests.
const servers = [];
const folders = [];

before(async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  fake = await startFakeHomeAssistant({ token: TOKEN, fossil: FOSSIL, meter: METER });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.stop();
  fake?.child.kill();
  for (const f of folders) f.remove();
});

// A server in a folder of its own. `config`: settings to write first (none: a
// first run); `cache`: a function that writes cache.json into the folder.
// Without `reachable`, the settings point at a closed port, so that the
// start-up refresh fails at once and cache.json stays as the test wrote it.
async function startServer({ config = null, cache = null, reachable = false } = {}) {
  const folder = makeWorkingFolder();
  folders.push(folder);
  if (config) {
    const baseUrl = reachable ? fake.url : `http://127.0.0.1:${await freePort()}`;
    writeConfig(folder.path, { baseUrl, token: TOKEN, fossil: FOSSIL, meter: METER, name: NAME, ...config });
  }
  if (cache) cache(folder.path);
  const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
  servers.push(server);
  await server.start();
  return { server, folder };
}

async function openPage({ viewport = { width: 1280, height: 800 }, locale = "en-GB", colorScheme = "light", hasTouch = false } = {}) {
  const context = await browser.newContext({ viewport, timezoneId: ZONE, locale, colorScheme, hasTouch });
  const page = await context.newPage();
  return { context, page, watch: new PageWatch(page) };
}

async function goto(page, url, status = 200) {
  const response = await page.goto(url, { waitUntil: "load" });
  assert.equal(response.status(), status, `GET ${url} answered ${response.status()}`);
  return response;
}

function noProblems(watch, where) {
  const problems = watch.take();
  assert.equal(problems.length, 0, `${where}:\n  ${problems.join("\n  ")}`);
}

async function visibleText(page) {
  return page.evaluate(() => document.body.innerText);
}

// Fills the settings form as a household would; `values` overrides the defaults.
function settingsValues(overrides = {}) {
  return {
    base_url: fake.url,
    api_key: TOKEN,
    fossil_percentage: FOSSIL,
    polled_smart_energy_summation: METER,
    name: NAME,
    username: USER,
    ...overrides,
  };
}

async function fillSettings(page, values, password = PASSWORD) {
  for (const [name, value] of Object.entries(values)) {
    await page.locator(`input[name=${name}]`).fill(value);
  }
  await page.locator("select[name=theme]").selectOption("default");
  await page.locator("input[name=password]").fill(password);
  await page.locator("input[name=keep_old_password]").uncheck();
}

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForEvent("load", { timeout: 30_000 }), page.locator(selector).click()]);
}

async function signIn(page, url) {
  await goto(page, `${url}/admin`);
  await page.locator("input[name=username]").fill(USER);
  await page.locator("input[name=password]").fill(PASSWORD);
  await submitAndWait(page, "form button[type=submit]");
  await page.locator("input[name=base_url]").waitFor({ state: "visible", timeout: 5000 }).catch(() => {
    throw new Error("signing in did not open the admin panel");
  });
}

// How old the figures are, and what the page says about it. `back`: how many
// days before today the cache's last date lies; `age`: how long ago the
// file was written.
const FRESHNESS = [
  { name: "a cache that stopped three days ago", back: 3, age: 3 * DAY_MS, stale: true, screenshot: "stale-1280.png" },
  { name: "today's figures, three hours old", back: 0, age: 3 * 60 * 60 * 1000, stale: true },
  { name: "today's figures, written just now", back: 0, age: 0, stale: false },
];

test("the dashboard says how fresh its figures are, and says Today only for today", async () => {
  const { server, folder } = await startServer({ config: { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS } });
  for (const c of FRESHNESS) {
    const writtenAt = new Date(Date.now() - c.age);
    const labels = labelsEnding(new Date(), ZONE, { back: c.back });
    writeCache(folder.path, labels, { mtime: writtenAt });
    const { context, page, watch } = await openPage();
    try {
      await goto(page, server.url + "/");
      await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
      const text = await visibleText(page);
      if (c.back > 0) assert.doesNotMatch(text, /\btoday\b/i, `${c.name}: a day is called Today`);
      else assert.match(text, /\bToday so far\b/i, `${c.name}: today is not called Today`);

      const banner = page.locator("#dash-stale");
      assert.equal(await banner.isVisible(), c.stale, `${c.name}: the stale banner is ${c.stale ? "not " : ""}shown`);
      if (c.stale) {
        const bannerText = await banner.innerText();
        assert.match(bannerText, new RegExp(labels.at(-1).replace("/", "\\/")), `${c.name}: the banner does not name the last day: ${bannerText}`);
        assert.match(bannerText, /could not reach Home Assistant/, `${c.name}: the banner does not say why: ${bannerText}`);
      }

      const updated = page.locator("#dash-updated");
      assert.ok(await updated.isVisible(), `${c.name}: the update time is not shown`);
      const datetime = await updated.getAttribute("datetime");
      assert.ok(
        Math.abs(Date.parse(datetime) - writtenAt.getTime()) < 2000,
        `${c.name}: the page's update time ${datetime} is not the file's time ${writtenAt.toISOString()}`,
      );
      assert.match(await page.locator("#dash-zone").innerText(), new RegExp(ZONE), `${c.name}: the page does not name the zone`);
      if (c.screenshot) await page.screenshot({ path: join(SCREENSHOTS, c.screenshot), fullPage: true });
      const csv = await page.locator("#dash-days-box a", { hasText: "Download CSV" }).getAttribute("href");
      const download = await fetch(new URL(csv, server.url));
      assert.equal(download.status, 200, `${c.name}: the day table's CSV link answers ${download.status}`);
      assert.match(download.headers.get("content-type"), /^text\/csv/);
      noProblems(watch, c.name);
    } finally {
      await context.close();
    }
  }
});

test("before the first data the page reloads by itself and then shows the dashboard", async () => {
  const { server, folder } = await startServer({ config: { username: USER, password: PASSWORD } });
  assert.ok(!existsSync(join(folder.path, "cache.json")), "the failed start-up refresh wrote cache.json");
  const { context, page, watch } = await openPage();
  try {
    // The server asks for a reload in 60 s. The test lets Chromium follow the
    // header itself, with the delay cut to a second: the answer is the
    // server's own, only the number changes.
    const refreshHeaders = [];
    await page.route(server.url + "/", async (route) => {
      const response = await route.fetch();
      const headers = response.headers();
      refreshHeaders.push({ status: response.status(), refresh: headers.refresh });
      if (headers.refresh !== undefined) headers.refresh = TEST_REFRESH;
      await route.fulfill({ response, headers });
    });
    await watch.allow(/\/$/, async () => {
      await goto(page, server.url + "/", 500);
      assert.equal(refreshHeaders[0]?.refresh, SERVER_REFRESH, `the 500 without cache.json has Refresh ${refreshHeaders[0]?.refresh}`);
      // One reload by the header while the file is still missing.
      await page.waitForEvent("load", { timeout: 10_000 });
      assert.ok(refreshHeaders.length >= 2, "Chromium did not reload the page by its Refresh header");
      writeCache(folder.path, labelsEnding(new Date(), ZONE));
      await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 15_000 }).catch(() => {
        throw new Error(`the page did not show the dashboard after cache.json appeared (answers: ${JSON.stringify(refreshHeaders)})`);
      });
    });
    const last = refreshHeaders.at(-1);
    assert.equal(last.status, 200);
    assert.equal(last.refresh, undefined, "the dashboard with data still asks for a reload");
    watch.take();
  } finally {
    await context.close();
  }
});

// The setup guide in each language, and the name that Home Assistant gives
// its Webpage card in that language.
const GUIDES = [
  { file: "docs.html", card: "Webpage" },
  { file: "docs.de.html", card: "Webseite" },
  { file: "docs.fr.html", card: "Page web" },
  { file: "docs.nl.html", card: "Webpagina" },
  { file: "docs.da.html", card: "Webside" },
  { file: "docs.nb.html", card: "Webside" },
  { file: "docs.sv.html", card: "Webbsida" },
];

// Before the first data a wall tablet shows the server's plain line, and the
// setup guide explains that very line, in every language; it also tells how
// to put the dashboard on a wall (?kiosk) and on a Home Assistant dashboard.
test("before the first data a wall tablet shows the plain line that the setup guide explains", async () => {
  const { server } = await startServer({ config: { username: USER, password: PASSWORD } });
  const { context, page, watch } = await openPage({ viewport: { width: 800, height: 480 } });
  try {
    const line = "open cache.json: no such file or directory";
    const answer = await watch.allow(/\?kiosk$/, () => goto(page, server.url + "/?kiosk", 500));
    assert.match(answer.headers()["content-type"], /^text\/plain/);
    assert.equal(answer.headers().refresh, SERVER_REFRESH, "the plain line does not ask the tablet to come back");
    assert.equal(await page.evaluate(() => document.body.innerText.trim()), line, "the tablet shows more or less than the plain line");
    for (const guide of GUIDES) {
      await goto(page, `${server.url}/assets/${guide.file}`);
      const explained = page.locator("#no-figures-yet");
      assert.ok(await explained.isVisible(), `${guide.file} does not explain the screen before the first data`);
      assert.ok((await explained.innerText()).includes(line), `${guide.file} explains another line: ${await explained.innerText()}`);
      // The wall and Home Assistant section, from its heading to the next:
      // the address additions and the data routes in code, the card's
      // address with ?kiosk, and the card by the name Home Assistant shows.
      const heading = page.locator("h2#wall-tablet");
      assert.ok(await heading.isVisible(), `${guide.file} has no section on wall tablets and Home Assistant`);
      const section = await heading.evaluate((h) => {
        const parts = [];
        for (let e = h.nextElementSibling; e && e.tagName !== "H2"; e = e.nextElementSibling) parts.push(e);
        const texts = (selector) => parts.flatMap((e) => [...e.querySelectorAll(selector)].map((c) => c.innerText.trim()));
        return { code: texts("code"), named: texts("strong") };
      });
      for (const code of ["?kiosk", "?scheme=dark", "?lang=", "/week.csv", "/week.json", "/metrics", "/healthz"]) {
        assert.ok(section.code.includes(code), `${guide.file}'s section on wall tablets does not name ${code}`);
      }
      assert.ok(
        section.code.some((c) => /^http:\/\/.+:8080\/\?kiosk$/.test(c)),
        `${guide.file} gives the card no address with ?kiosk: ${section.code.join(" | ")}`,
      );
      assert.ok(section.named.includes(guide.card), `${guide.file} does not name the ${guide.card} card: ${section.named.join(" | ")}`);
    }
    // A page without an icon link (the plain line) makes the browser ask for
    // /favicon.ico, which Solvik does not have, at a time of its own.
    const problems = watch.take().filter((p) => !/\/favicon\.ico\b/.test(p));
    assert.deepEqual(problems, [], "the plain line and the setup guide");
  } finally {
    await context.close();
  }
});

test("a save with an unknown sensor fails with a hint and keeps every typed value", async () => {
  const { server, folder } = await startServer();
  const { context, page, watch } = await openPage({ viewport: { width: 768, height: 1024 } });
  try {
    await goto(page, server.url + "/");
    const typed = settingsValues({ fossil_percentage: "sensor.grid_fossil_share_typo" });
    await fillSettings(page, typed);
    await submitAndWait(page, "#save");

    const alert = page.getByRole("alert");
    await alert.waitFor({ state: "visible", timeout: 5000 });
    const said = await alert.innerText();
    assert.match(said, /The settings were not saved/, `the failure is not plain: ${said}`);
    assert.match(said, /check the sensor's entity id/i, `no hint to check the sensor id: ${said}`);
    const raw = page.locator("#save-raw");
    assert.match(await raw.textContent(), /no history for sensor\.grid_fossil_share_typo/, "the raw error is not kept");
    assert.equal(await page.locator("#save-details").evaluate((d) => d.tagName), "DETAILS", "the raw error is not in a details element");

    for (const [name, value] of Object.entries(typed)) {
      assert.equal(await page.locator(`input[name=${name}]`).inputValue(), value, `the form lost the typed ${name}`);
    }
    assert.equal(await page.locator("select[name=theme]").inputValue(), "default");
    assert.equal(
      await page.locator("input[name=fossil_percentage]").getAttribute("aria-invalid"),
      "true",
      "the field with the unknown sensor is not marked",
    );
    assert.equal(await page.locator("input[name=password]").inputValue(), "", "a password came back into the page");
    assert.ok(!existsSync(join(folder.path, "config.json")), "a failed save wrote config.json");
    await page.screenshot({ path: join(SCREENSHOTS, "failed-save-768.png"), fullPage: true });
    noProblems(watch, "the failed save");
  } finally {
    await context.close();
  }
});

test("a first-run save says it is checking, then shows the saved state", async () => {
  const { server, folder } = await startServer();
  const { context, page, watch } = await openPage({ viewport: { width: 360, height: 740 } });
  try {
    // The old page is not reachable from the test while the form's request
    // runs; it reports its save button's changes itself.
    const states = [];
    await page.exposeFunction("reportSaveButton", (disabled, text) => states.push({ disabled, text: text.trim() }));
    await page.addInitScript(() => {
      document.addEventListener("DOMContentLoaded", () => {
        const button = document.getElementById("save");
        if (!button) return;
        new MutationObserver(() => window.reportSaveButton(button.disabled, button.textContent)).observe(button, {
          attributes: true,
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
    });
    await goto(page, server.url + "/");
    await fillSettings(page, settingsValues());
    // Home Assistant takes its time with the first probe: the button says why.
    const slow = await fetch(`${fake.url}/control?fault=${encodeURIComponent(`slow:1500@${FOSSIL}#1`)}`, { method: "POST" });
    assert.equal(slow.status, 200, "the fake Home Assistant refused the slow fault");
    await submitAndWait(page, "#save");
    assert.deepEqual(
      states[0],
      { disabled: true, text: "Checking with Home Assistant…" },
      `while the save ran the button went through ${JSON.stringify(states)}`,
    );

    const saved = page.getByText("Saved. Restart to apply", { exact: true });
    await saved.waitFor({ state: "visible", timeout: 5000 });
    assert.ok(await page.getByText("Restart needed", { exact: true }).isVisible());
    assert.ok(!(await page.locator("input[name=base_url]").isVisible()), "the emptied form still reads like the page to fill in");
    assert.equal(await page.getByRole("link", { name: "here", exact: true }).count(), 1, "not one way to restart from the saved state");
    assert.equal(await page.getByRole("link", { name: "Restart now" }).count(), 0, "two ways to restart from the saved state");
    const written = JSON.parse(readFileSync(join(folder.path, "config.json"), "utf8"));
    assert.equal(written.dashboard.name, NAME);
    await page.screenshot({ path: join(SCREENSHOTS, "saved-state-360.png"), fullPage: true });
    noProblems(watch, "the saved state");
  } finally {
    await context.close();
  }
});

test("signing out removes both cookies and the panel asks to sign in again", async () => {
  const { server } = await startServer({ config: { username: USER, password: PASSWORD }, cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)) });
  const { context, page, watch } = await openPage();
  try {
    await signIn(page, server.url);
    const names = (await context.cookies()).map((c) => c.name).sort();
    assert.deepEqual(names, ["admin_password_hash", "admin_username"], "signing in did not set both cookies");
    await Promise.all([page.waitForURL(server.url + "/"), page.getByRole("button", { name: "Sign out" }).click()]);
    assert.deepEqual(await context.cookies(), [], "cookies are left after signing out");
    await goto(page, server.url + "/admin");
    assert.ok(await page.locator("input[name=password]").isVisible(), "/admin does not ask to sign in after signing out");
    assert.equal(await page.locator("input[name=base_url]").count(), 0, "/admin still shows the settings");
    noProblems(watch, "signing out");
  } finally {
    await context.close();
  }
});

// Gives the page a clock of its own that stands at `at` until the test moves
// it (installed a little earlier, so that the time the two steps take never
// puts `at` behind it).
async function stopClockAt(page, at) {
  await page.clock.install({ time: new Date(at.getTime() - 30_000) });
  await page.clock.pauseAt(at);
}

// The instant when the wall clocks of ZONE show `hours`:`minutes` on `day`.
function zonedTime(day, hours, minutes) {
  const wanted = Date.UTC(day.y, day.m - 1, day.d, hours, minutes);
  let guess = wanted;
  for (let i = 0; i < 3; i++) {
    const p = Object.fromEntries(
      new Intl.DateTimeFormat("en-GB", { timeZone: ZONE, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric" })
        .formatToParts(new Date(guess))
        .map((x) => [x.type, Number(x.value)]),
    );
    guess += wanted - Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute);
  }
  return new Date(guess);
}

// A wall tablet left alone, on the page's clock: `load` is the local time of
// the visit, `updated` how many minutes before it cache.json was written;
// each step moves the clock on by `after` ms, firing every timer on the way
// (`jump`: each due timer once), with the server `away` or not (or a status
// that answers in its place),
// and says what the page shows then: "Today" or not, the stale banner, and
// since when the connection is lost (a pattern for the time, or null).
const WALL_SCREEN = [
  {
    name: "the last update turns two hours old",
    load: [20, 5], updated: 119,
    steps: [
      { after: 0, today: true, stale: false, lost: null },
      { after: 2 * 60_000, today: true, stale: true, lost: null },
    ],
  },
  {
    name: "local midnight passes",
    load: [23, 50], updated: 5,
    steps: [
      { after: 0, today: true, stale: false, lost: null },
      { after: 11 * 60_000, today: false, stale: true, lost: null },
    ],
  },
  {
    name: "the server stops answering, for a day and more, and comes back",
    load: [20, 0], updated: 10,
    steps: [
      { after: 0, today: true, stale: false, lost: null },
      // The hourly reload at 20:04 finds no server.
      { after: 4 * 60_000 + 1000, away: true, today: true, stale: false, lost: /^20:04$/ },
      // A day at once, as for a tablet whose timers the browser held back.
      { after: 26 * 60 * 60_000, jump: true, away: true, today: false, stale: true, lost: /^\w{3} \d{2}\/\d{2}, 20:04$/ },
      // The next try finds it again and reloads: the figures are still old.
      { after: 2 * 60_000, away: false, reload: true, today: false, stale: true, lost: null },
    ],
  },
  {
    name: "a proxy answers for a Solvik that is gone, then Solvik answers with an error",
    load: [20, 0], updated: 10,
    steps: [
      { after: 4 * 60_000 + 1000, away: 502, today: true, stale: false, lost: /^20:04$/ },
      // Solvik's own 500 is an answer: the connection is back, the page stays.
      { after: 2 * 60_000, away: 500, today: true, stale: false, lost: null },
    ],
  },
];

test("a wall tablet left alone notices stale figures, midnight and a lost server", async () => {
  const config = { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS };
  for (const c of WALL_SCREEN) {
    const day = dayInZone(new Date(), ZONE);
    const at = zonedTime(day, ...c.load);
    const { server } = await startServer({
      config,
      cache: (d) => writeCache(d, labelsEnding(at, ZONE), { mtime: new Date(at.getTime() - c.updated * 60_000) }),
    });
    const { context, page, watch } = await openPage({ viewport: { width: 1024, height: 600 }, hasTouch: true });
    try {
      await stopClockAt(page, at);
      await goto(page, server.url + "/?kiosk");
      await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
      let away = false;
      const answer = (route) => (away === true ? route.abort("connectionrefused") : route.fulfill({ status: away, body: "" }));
      await page.route(`${server.url}/**`, (route) => (away ? answer(route) : route.continue()));
      for (const [i, step] of c.steps.entries()) {
        const where = `${c.name}, step ${i + 1}`;
        if (step.away !== undefined) away = step.away;
        const reloaded = step.reload ? page.waitForEvent("load", { timeout: 10_000 }) : null;
        await watch.allow(/./, async () => {
          if (step.after) await (step.jump ? page.clock.fastForward(step.after) : page.clock.runFor(step.after));
          if (reloaded) await reloaded;
          // The page's check of the server ends in its own time.
          await page.locator("#dash-lost").waitFor({ state: step.lost ? "visible" : "hidden", timeout: 5000 }).catch(() => {});
        });
        if (reloaded) await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
        const text = await visibleText(page);
        if (step.today) assert.match(text, /\bToday so far\b/i, `${where}: today is not called Today`);
        else assert.doesNotMatch(text, /\btoday\b/i, `${where}: a day is called Today`);
        assert.equal(await page.locator("#dash-stale").isVisible(), step.stale || step.lost !== null, `${where}: the banner`);
        assert.equal(await page.locator("#dash-stale-title").isVisible(), step.stale, `${where}: the stale figures`);
        const lost = page.locator("#dash-lost");
        assert.equal(await lost.isVisible(), step.lost !== null, `${where}: the lost connection`);
        if (step.lost) {
          assert.match(await lost.innerText(), /^Connection to Solvik lost since /, `${where}: ${await lost.innerText()}`);
          assert.match(await page.locator("#dash-lost-since").innerText(), step.lost, `${where}: lost since`);
          // Why the figures stopped is not known while the server is away.
          assert.ok(!(await page.locator("#dash-stale-reason").isVisible()), `${where}: the banner blames Home Assistant`);
        }
        const faults = await layoutFaults(page, { kiosk: true });
        assert.deepEqual(faults, [], `${where}:\n  ${faults.join("\n  ")}`);
        if (i === c.steps.length - 2 && step.lost) await page.screenshot({ path: join(SCREENSHOTS, "kiosk-lost-1024x600.png") });
      }
      watch.take();
    } finally {
      await context.close();
    }
  }
});

// The screens a household shows the dashboard on. `kiosk`: opened with
// ?kiosk, the whole page on one screen; `table`: the day table opened;
// `minChart`: the chart's least height; `scaled`: a large screen, where the
// page grows with it; `stale`: figures that stopped three days ago.
const SCREENS = [
  { name: "the Pi's 7-inch display", viewport: { width: 800, height: 480 }, kiosk: true, minChart: 200 },
  { name: "the Pi's 7-inch display, stale figures", viewport: { width: 800, height: 480 }, kiosk: true, minChart: 150, stale: true },
  { name: "a wall tablet", viewport: { width: 1024, height: 600 }, kiosk: true, minChart: 200 },
  { name: "a wall tablet upright", viewport: { width: 768, height: 1024 }, kiosk: true, minChart: 200 },
  { name: "a 1920x1080 screen", viewport: { width: 1920, height: 1080 }, kiosk: true, minChart: 450, scaled: true },
  { name: "a phone on the wall", viewport: { width: 412, height: 823 }, kiosk: true, minChart: 200 },
  { name: "a phone on the wall, stale figures", viewport: { width: 412, height: 823 }, kiosk: true, minChart: 200, stale: true },
  { name: "a phone of 360 px", viewport: { width: 360, height: 740 }, table: true },
  { name: "a phone of 320 px", viewport: { width: 320, height: 640 }, table: true },
];

// What sticks out on the page as it stands: the page scrolling sideways (or,
// in kiosk mode, at all), an element beyond the screen's edges or outside the
// card it belongs to, and a box that cuts off its own content.
async function layoutFaults(page, { kiosk }) {
  return page.evaluate((kiosk) => {
    const faults = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > innerWidth) faults.push(`the page is ${doc.scrollWidth} px wide in a ${innerWidth} px window`);
    if (kiosk && doc.scrollHeight > innerHeight) faults.push(`the page is ${doc.scrollHeight} px high in a ${innerHeight} px window`);
    const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""}`;
    for (const e of document.body.querySelectorAll("*")) {
      if (e.closest(".visually-hidden, .skip-link, [hidden], details:not([open]) > :not(summary)")) continue;
      const style = getComputedStyle(e);
      if (style.display === "none" || style.visibility === "hidden") continue;
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const where = `${name(e)} (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)})`;
      if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`${where} runs off the screen's side`);
      if (kiosk && r.bottom > innerHeight + 0.5) faults.push(`${where} runs off the screen's bottom`);
      const card = e.parentElement?.closest(".card");
      if (card) {
        const c = card.getBoundingClientRect();
        if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.bottom > c.bottom + 0.5) faults.push(`${where} sticks out of its card ${name(card)}`);
      }
      const clips = [style.overflowX, style.overflowY].some((o) => o !== "visible");
      if (clips && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)) {
        faults.push(`${where} cuts off its content (${e.scrollWidth}x${e.scrollHeight} in ${e.clientWidth}x${e.clientHeight})`);
      }
    }
    return faults;
  }, kiosk);
}

test("every screen shows the whole dashboard: nothing clipped, no sideways scroll, kiosk on one screen", async () => {
  const config = { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS };
  const fresh = await startServer({ config, cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)) });
  const stale = await startServer({
    config,
    cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE, { back: 3 }), { mtime: new Date(Date.now() - 3 * DAY_MS) }),
  });
  for (const c of SCREENS) {
    const size = `${c.viewport.width}x${c.viewport.height}`;
    const { context, page, watch } = await openPage({ viewport: c.viewport, hasTouch: true });
    try {
      // The page's clock stands still unless the test moves it.
      const at = new Date();
      await stopClockAt(page, at);
      await page.addInitScript(() => {
        window.layoutShifts = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            if (!e.hadRecentInput) window.layoutShifts.push({ value: e.value, moved: e.sources.map((x) => x.node?.id || x.node?.className || x.node?.nodeName) });
          }
        }).observe({ type: "layout-shift", buffered: true });
      });
      await goto(page, (c.stale ? stale : fresh).server.url + (c.kiosk ? "/?kiosk" : "/"));
      const canvas = page.locator("#dash-chart canvas").first();
      await canvas.waitFor({ state: "visible", timeout: 5000 });
      // What the scripts add after load (the chart, the banner, the names of
      // the days) moves nothing.
      const shifts = await page.evaluate(() => window.layoutShifts);
      const shifted = shifts.reduce((sum, e) => sum + e.value, 0);
      assert.ok(shifted < 0.01, `${c.name}: the page moved by ${shifted.toFixed(3)} after load: ${JSON.stringify(shifts)}`);
      if (c.table) await page.locator("#dash-days-box summary").click();
      const faults = await layoutFaults(page, { kiosk: !!c.kiosk });
      assert.deepEqual(faults, [], `${c.name} (${size}):\n  ${faults.join("\n  ")}`);
      assert.equal(await page.locator("#dash-stale").isVisible(), !!c.stale, `${c.name}: the stale banner is ${c.stale ? "not " : ""}shown`);

      await canvas.scrollIntoViewIfNeeded();
      const box = await canvas.boundingBox();
      if (c.minChart) assert.ok(box.height >= c.minChart, `${c.name}: the chart is ${Math.round(box.height)} px high, less than ${c.minChart}`);
      if (c.kiosk) {
        const links = await page.locator("a:visible").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
        for (const href of links) assert.ok(!/admin|docs|accuracy/.test(href), `${c.name}: kiosk mode shows the link ${href}`);
        assert.ok(!(await page.locator(".site-footer").isVisible()), `${c.name}: kiosk mode shows the footer`);
        assert.ok(await page.locator(".site-name").isVisible(), `${c.name}: kiosk mode hides the dashboard's name`);
        const time = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", timeZone: ZONE }).format(at);
        assert.equal(await page.locator("#kiosk-clock").innerText(), time, `${c.name}: the kiosk does not show the time`);
      }
      const fontPx = Number(await page.locator("#dash-chart").getAttribute("data-font-px"));
      if (c.kiosk && c.viewport.width >= 1024) assert.ok(fontPx >= 14, `${c.name}: the chart's labels are ${fontPx} px`);
      if (c.scaled) {
        const scale = await page.evaluate(() => ({
          width: document.querySelector(".dash").getBoundingClientRect().width,
          font: parseFloat(getComputedStyle(document.body).fontSize),
        }));
        assert.ok(scale.width >= 0.9 * c.viewport.width, `${c.name}: the dashboard is ${Math.round(scale.width)} px wide`);
        assert.ok(scale.font >= 24, `${c.name}: the text is ${scale.font} px`);
        assert.ok(fontPx >= 20, `${c.name}: the chart's labels are ${fontPx} px`);
      }

      // A tap on the second day's bar shows its figures, for a minute.
      const plot = await page.locator("#dash-chart .u-over").boundingBox();
      await page.touchscreen.tap(plot.x + plot.width * (1.5 / 8), plot.y + plot.height * 0.8);
      const pick = page.locator("#dash-pick");
      await pick.waitFor({ state: "visible", timeout: 2000 }).catch(() => assert.fail(`${c.name}: a tapped bar shows no figures`));
      assert.match(await pick.innerText(), /: 9[.,]50 kWh used, .* kWh green/, `${c.name}: a tapped bar shows no figures`);
      await page.clock.runFor(59_000);
      assert.ok(await pick.isVisible(), `${c.name}: a tapped bar's figures went before a minute`);
      await page.clock.runFor(2_000);
      assert.ok(!(await pick.isVisible()), `${c.name}: a tapped bar's figures are still shown after a minute`);
      if (c.kiosk) await page.screenshot({ path: join(SCREENSHOTS, `kiosk-${size}${c.stale ? "-stale" : ""}.png`) });
      else await page.screenshot({ path: join(SCREENSHOTS, `phone-${size}.png`), fullPage: true });
      noProblems(watch, `${c.name} (${size})`);
    } finally {
      await context.close();
    }
  }
});

// The texts that depend on the time are written by the page's first script,
// before anything below the title is drawn: without dashboard.js they are
// already right.
test("before the dashboard's script runs, the page already says what depends on the time", async () => {
  const config = { username: USER, password: PASSWORD };
  const cases = [
    { name: "today's figures", back: 0, age: 10 * 60_000, today: true, stale: false },
    { name: "figures that stopped three days ago", back: 3, age: 3 * DAY_MS, today: false, stale: true },
  ];
  for (const c of cases) {
    const at = new Date(Date.now() - c.age);
    const { server } = await startServer({ config, cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE, { back: c.back }), { mtime: at }) });
    const { context, page, watch } = await openPage({ viewport: { width: 412, height: 823 } });
    try {
      await page.route("**/assets/dashboard.js", (route) => route.abort());
      await watch.allow(/dashboard\.js/, () => goto(page, server.url + "/?kiosk"));
      const day = dayInZone(at, ZONE);
      const date = new Date(Date.UTC(day.y, day.m - 1, day.d));
      const name = (options) => new Intl.DateTimeFormat("en-GB", { ...options, timeZone: "UTC" }).format(date);
      const time = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", timeZone: ZONE }).format(at);
      const latest = `${name({ weekday: "short" })} ${name({ day: "2-digit", month: "2-digit" })}`;
      assert.equal(await page.locator("#dash-last-day").innerText(), c.today ? latest : `${latest}, until ${time}`, `${c.name}: the latest day`);
      const text = await visibleText(page);
      if (c.today) assert.match(text, /\bToday so far\b/i, `${c.name}: today is not called Today`);
      else assert.doesNotMatch(text, /\btoday\b/i, `${c.name}: a day is called Today`);
      assert.equal(await page.locator("#dash-stale").isVisible(), c.stale, `${c.name}: the banner`);
      if (c.stale) assert.equal(await page.locator("#dash-stale-day").innerText(), `${latest}, ${time}`, `${c.name}: the day the banner names`);
      const updated = await page.locator("#dash-updated").innerText();
      assert.equal(updated, c.today ? time : `${latest}, ${time}`, `${c.name}: the update's time`);
      watch.take();
    } finally {
      await context.close();
    }
  }
});

test("a kiosk keeps the screen awake, and asks again when it comes back", async () => {
  const { server } = await startServer({
    config: { username: USER, password: PASSWORD },
    cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)),
  });
  for (const [path, kiosk] of [["/?kiosk", true], ["/", false]]) {
    const { context, page, watch } = await openPage({ viewport: { width: 1024, height: 600 } });
    try {
      // A stand-in for the browser's Wake Lock that records what the page asks.
      await page.addInitScript(() => {
        window.wakeLockAsked = [];
        window.wakeLocks = [];
        let hidden = false;
        Object.defineProperty(document, "visibilityState", { get: () => (hidden ? "hidden" : "visible") });
        window.setHidden = (h) => {
          hidden = h;
          document.dispatchEvent(new Event("visibilitychange"));
        };
        Object.defineProperty(navigator, "wakeLock", {
          value: {
            request(type) {
              window.wakeLockAsked.push(type);
              const lock = new EventTarget();
              window.wakeLocks.push(lock);
              return Promise.resolve(lock);
            },
          },
        });
      });
      await goto(page, server.url + path);
      await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
      const asked = () => page.evaluate(() => window.wakeLockAsked.slice());
      assert.deepEqual(await asked(), kiosk ? ["screen"] : [], `${path}: the page asked for ${JSON.stringify(await asked())}`);
      if (kiosk) {
        // Hidden, the browser releases the lock; back, the page asks again.
        await page.evaluate(() => {
          window.setHidden(true);
          window.wakeLocks.at(-1).dispatchEvent(new Event("release"));
        });
        assert.deepEqual(await asked(), ["screen"], "the page asked for the lock while hidden");
        await page.evaluate(() => window.setHidden(false));
        await page.waitForFunction(() => window.wakeLockAsked.length === 2, null, { timeout: 2000 }).catch(() => {});
        assert.deepEqual(await asked(), ["screen", "screen"], "the page did not ask again when it came back");
        await page.evaluate(() => window.setHidden(false));
        assert.equal((await asked()).length, 2, "the page asked again while it held the lock");
      }
      noProblems(watch, `wake lock on ${path}`);
    } finally {
      await context.close();
    }
  }
});

// What the page's service worker keeps, from every store of the origin: the
// paths of the kept requests, with their queries.
async function keptPaths(page) {
  return page.evaluate(async () => {
    const paths = [];
    for (const name of await caches.keys()) {
      for (const request of await (await caches.open(name)).keys()) {
        const url = new URL(request.url);
        paths.push(`${request.method} ${url.pathname}${url.search}`);
      }
    }
    return paths.sort();
  });
}

test("a tablet whose server stopped shows the last week from its service worker, and never an old admin page", async () => {
  const { server, folder: serverFolder } = await startServer({
    config: { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS },
    cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE).slice(1)),
  });
  const { context, page, watch } = await openPage({ viewport: { width: 1024, height: 600 }, hasTouch: true });
  try {
    await goto(page, server.url + "/?kiosk");
    await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
    const before = await page.locator(".dash-number").allInnerTexts();
    // The first visit names the page and its files to the new worker.
    const wanted = ["GET /?kiosk", "GET /assets/dashboard.js", "GET /assets/style.css", "GET /assets/vendor/uPlot.iife.min.js"];
    await page
      .waitForFunction(
        async (wanted) => {
          const paths = [];
          for (const name of await caches.keys()) {
            for (const r of await (await caches.open(name)).keys()) paths.push(`GET ${new URL(r.url).pathname}${new URL(r.url).search}`);
          }
          return navigator.serviceWorker.controller && wanted.every((w) => paths.includes(w));
        },
        wanted,
        { timeout: 10_000, polling: 100 },
      )
      .catch(async () => assert.fail(`the service worker did not keep the dashboard: it holds ${JSON.stringify(await keptPaths(page))}`));

    // The browser reads the manifest without a fault and finds nothing that
    // keeps the dashboard from being installed (but the test's private window).
    const cdp = await context.newCDPSession(page);
    const app = await cdp.send("Page.getAppManifest");
    assert.deepEqual(app.errors, [], "the browser finds faults in the manifest");
    assert.equal(app.manifest?.name, NAME, "the app is not named after the dashboard");
    assert.equal(app.manifest?.startUrl, server.url + "/", "the app does not start at the dashboard");
    const { installabilityErrors } = await cdp.send("Page.getInstallabilityErrors");
    assert.deepEqual(installabilityErrors.filter((e) => e.errorId !== "in-incognito"), [], "the dashboard cannot be installed");
    for (const icon of app.manifest.icons) {
      const answer = await fetch(icon.url);
      assert.equal(answer.status, 200, `the icon ${icon.url} answers ${answer.status}`);
      assert.equal(answer.headers.get("content-type"), icon.type, `the icon ${icon.url}`);
    }

    // New figures: the worker asks the network first.
    writeCache(serverFolder.path, labelsEnding(new Date(), ZONE));
    await goto(page, server.url + "/?kiosk");
    const figures = await page.locator(".dash-number").allInnerTexts();
    assert.notDeepEqual(figures, before, "the worker showed its kept page while the server answered");

    // The server's own answer wins over the kept copy, also its plain line
    // for a cache.json that is gone.
    rmSync(join(serverFolder.path, "cache.json"));
    await watch.allow(/\?kiosk$/, async () => {
      const plain = await goto(page, server.url + "/?kiosk", 500);
      assert.ok(plain.fromServiceWorker(), "the plain line did not pass the worker");
      assert.equal(await page.evaluate(() => document.body.innerText.trim()), "open cache.json: no such file or directory");
    });
    writeCache(serverFolder.path, labelsEnding(new Date(), ZONE));
    watch.take();

    // An asset that is not there answers 404, and that answer is not kept
    // (it would stand in for the file while the server is away).
    const missing = await watch.allow(/no-such-file/, () => page.evaluate(() => fetch("./assets/no-such-file.css").then((r) => r.status)));
    assert.equal(missing, 404);

    // Signing in and opening the panel, with the worker in charge: nothing
    // of it is kept.
    await signIn(page, server.url);
    const kept = await keptPaths(page);
    for (const path of kept) {
      assert.match(path, /^GET \/(\?kiosk)?$|^GET \/assets\//, `the service worker kept ${path}`);
    }
    assert.ok(!kept.includes("GET /assets/no-such-file.css"), "the service worker kept a 404");

    server.stop();
    await server.current.exited;
    await watch.allow(/./, async () => {
      const shown = await goto(page, server.url + "/?kiosk");
      assert.ok(shown.fromServiceWorker(), "the page did not come from the service worker");
      await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
      assert.deepEqual(await page.locator(".dash-number").allInnerTexts(), figures, "the kept page shows other figures");
      // The kept copy asks the server at once, and says it is not there.
      await page.locator("#dash-lost").waitFor({ state: "visible", timeout: 5000 }).catch(() => assert.fail("the kept page does not say that the connection is lost"));
      assert.match(await page.locator("#dash-lost").innerText(), /^Connection to Solvik lost since \d{2}:\d{2}\./);
      await page.screenshot({ path: join(SCREENSHOTS, "offline-1024x600.png") });
      // A form sent to the dashboard's own address gets no kept page.
      const posted = page.waitForEvent("requestfailed", { predicate: (r) => r.method() === "POST", timeout: 5000 });
      await page.evaluate(() => {
        const form = document.createElement("form");
        form.method = "post";
        form.action = "./?kiosk";
        document.body.appendChild(form);
        form.submit();
      });
      await posted.catch(() => assert.fail("a POST to the dashboard was answered with the kept page"));
      // The admin panel is the network's or nothing (in a tab of its own:
      // the failed POST's error page is still on its way in this one).
      const tab = await context.newPage();
      const admin = await tab.goto(server.url + "/admin").then(
        (response) => `answered ${response.status()}`,
        (error) => error.message,
      );
      assert.match(admin, /ERR_CONNECTION_REFUSED/, `with the server stopped, /admin ${admin}`);
      await tab.close();
    });
    watch.take();

    // A first start on the same address: the home page is the admin panel,
    // which the worker passes on and never keeps.
    const folder = makeWorkingFolder();
    folders.push(folder);
    const firstRun = new SupervisedServer({ cwd: folder.path, port: server.port, env: { TZ: ZONE } });
    servers.push(firstRun);
    await firstRun.start();
    const panel = await context.newPage();
    const panelWatch = new PageWatch(panel);
    await goto(panel, firstRun.url + "/");
    assert.ok(await panel.locator("input[name=base_url]").isVisible(), "the first-run home page is not the admin panel");
    assert.deepEqual(await keptPaths(panel), kept, "the service worker kept the first-run admin panel");
    noProblems(panelWatch, "the first-run panel behind the worker");
  } finally {
    await context.close();
  }
});

// Behind a proxy at a path prefix (as under Home Assistant), whose answers
// while Solvik is away are its own: a 502, or a maintenance page.
const PROXIES = [
  { name: "a proxy that answers 502 while Solvik is away", maintenancePage: false },
  { name: "a proxy that shows a maintenance page while Solvik is away", maintenancePage: true },
];

test("behind a proxy, the service worker shows the last week while Solvik is away, and never keeps the proxy's page", async () => {
  for (const c of PROXIES) {
    const { server } = await startServer({ config: { username: USER, password: PASSWORD }, cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)) });
    const location = proxyLocation("/solvik/", `${server.url}/`, { maintenancePage: c.maintenancePage });
    const proxy = await new ReverseProxy([location]).start();
    const { context, page, watch } = await openPage({ viewport: { width: 1024, height: 600 } });
    try {
      const dashboard = proxy.urlOf(location) + "?kiosk";
      await goto(page, dashboard);
      await page
        .waitForFunction(async () => {
          for (const name of await caches.keys()) {
            const paths = (await (await caches.open(name)).keys()).map((r) => new URL(r.url).pathname + new URL(r.url).search);
            if (paths.includes("/solvik/?kiosk") && paths.includes("/solvik/assets/dashboard.js")) return true;
          }
          return false;
        }, null, { timeout: 10_000, polling: 100 })
        .catch(async () => assert.fail(`${c.name}: the worker did not keep the dashboard under the prefix: ${JSON.stringify(await keptPaths(page))}`));
      const figures = await page.locator(".dash-number").allInnerTexts();

      server.stop();
      await server.current.exited;
      await watch.allow(/./, async () => {
        await page.goto(dashboard);
        if (c.maintenancePage) {
          // The proxy's answer is shown as it is, and not kept: with the proxy
          // gone too, the kept copy is still the dashboard.
          assert.match(await visibleText(page), /Back soon/, `${c.name}: the proxy's page is not shown`);
          proxy.stop();
          await proxy.child.exited;
          await page.goto(dashboard);
        }
        await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 }).catch(() => assert.fail(`${c.name}: no kept dashboard`));
        assert.deepEqual(await page.locator(".dash-number").allInnerTexts(), figures, `${c.name}: the kept page shows other figures`);
        await page.locator("#dash-lost").waitFor({ state: "visible", timeout: 5000 }).catch(() => assert.fail(`${c.name}: the kept page does not say that Solvik is away`));
      });
      watch.take();
    } finally {
      await context.close();
      proxy.stop();
    }
  }
});

test("a German browser gets German weekdays and a decimal comma", async () => {
  const { server } = await startServer({
    config: { username: USER, password: PASSWORD },
    cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)),
  });
  const { context, page, watch } = await openPage({ locale: "de-DE" });
  try {
    await goto(page, server.url + "/");
    await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
    await page.locator("#dash-days-box summary").click();
    const rows = await page.$$eval("#dash-days tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
    const weekday = new Intl.DateTimeFormat("de-DE", { weekday: "short", timeZone: ZONE });
    const first = dayInZone(new Date(), ZONE, 7);
    const expected = weekday.format(new Date(Date.UTC(first.y, first.m - 1, first.d, 12)));
    assert.equal(rows[0][1], expected, `the first day's weekday reads ${rows[0][1]}, not ${expected}`);
    assert.match(rows[0][0], /^\d{2}\.\d{2}\.$/, `the first date reads ${rows[0][0]}`);
    for (const row of rows) {
      for (const cell of row.slice(2)) assert.match(cell, /^\d+,\d{2}$/, `a table figure reads ${cell}`);
    }
    const figures = await page.locator(".dash-number").allTextContents();
    for (const f of figures) assert.match(f, /^\d+,\d{2}$/, `a figure reads ${f}`);
    noProblems(watch, "the German dashboard");
  } finally {
    await context.close();
  }
});

// The setup guide is a plain file that repeats the layout's head and header by
// hand; this keeps the copy from drifting away from the partials.
test("the setup guide's header is the theme's own", async () => {
  const { server } = await startServer({
    config: { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS, name: "Solvik" },
    cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)),
  });
  const { context, page, watch } = await openPage();
  try {
    // The header's markup with its texts and links taken out: its shape.
    const shape = () =>
      page.evaluate(() => {
        const header = document.querySelector("header.site-header").cloneNode(true);
        header.querySelectorAll("nav").forEach((n) => n.remove());
        return header.outerHTML.replace(/>[^<]*</g, "><");
      });
    const head = () =>
      page.evaluate(() =>
        [...document.head.querySelectorAll("meta[name=viewport], meta[name=color-scheme], link[rel=stylesheet]")]
          .map((e) => e.outerHTML)
          .filter((html) => !/dashboard\.css|uPlot/.test(html)),
      );
    await goto(page, server.url + "/");
    const theme = { shape: await shape(), head: await head() };
    await goto(page, server.url + "/assets/docs.html");
    assert.equal(await shape(), theme.shape, "the setup guide's header differs from partials/header.html");
    assert.deepEqual(await head(), theme.head, "the setup guide's head differs from base.html's");
    assert.ok(await page.locator('meta[name="description"]').count(), "the setup guide has no meta description");
    noProblems(watch, "the setup guide");
  } finally {
    await context.close();
  }
});

// Every page the theme renders, in the states a household meets them.
test("axe-core finds no violation on any page, in light and in dark", async () => {
  const fresh = await startServer({
    config: { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS },
    cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE, { back: 3 }), { mtime: new Date(Date.now() - 3 * DAY_MS) }),
  });
  const empty = await startServer({ config: { username: USER, password: PASSWORD }, cache: (d) => writeCache(d, []) });
  const firstRun = await startServer();
  const report = [];
  for (const colorScheme of ["light", "dark"]) {
    const { context, page, watch } = await openPage({ colorScheme });
    try {
      const pages = [
        ["dashboard (stale)", async () => goto(page, fresh.server.url + "/")],
        ["dashboard (kiosk)", async () => goto(page, fresh.server.url + "/?kiosk")],
        ["dashboard (no data yet)", async () => goto(page, empty.server.url + "/")],
        ["accuracy notice", async () => goto(page, fresh.server.url + "/accuracy-notice")],
        ["setup guide", async () => goto(page, fresh.server.url + "/assets/docs.html")],
        ["sign-in", async () => goto(page, fresh.server.url + "/admin")],
        ["sign-in failed", async () => {
          await page.locator("input[name=username]").fill(USER);
          await page.locator("input[name=password]").fill("wrong");
          await submitAndWait(page, "form button[type=submit]");
        }],
        ["admin panel", async () => signIn(page, fresh.server.url)],
        ["admin panel, failed save", async () => {
          await page.locator("input[name=fossil_percentage]").fill("sensor.unknown_one");
          await page.locator("input[name=base_url]").fill(fake.url);
          await submitAndWait(page, "#save");
        }],
        ["restart page", async () => {
          restarting = fresh.server.restarted();
          await goto(page, fresh.server.url + "/restart");
        }],
        ["first-run panel", async () => goto(page, firstRun.server.url + "/")],
        ["first-run panel, saved", async () => {
          await fillSettings(page, settingsValues());
          await submitAndWait(page, "#save");
        }],
      ];
      let restarting = null;
      for (const [name, open] of pages) {
        await open();
        await page.waitForLoadState("load");
        const violations = await axeViolations(page);
        report.push(`${name}, ${colorScheme}: ${violations.length} violations`);
        assert.equal(await page.locator("h1").count(), 1, `${name} (${colorScheme}) has not exactly one <h1>`);
        assert.ok(
          (await page.locator('meta[name="description"]').getAttribute("content"))?.length > 20,
          `${name} has no meta description`,
        );
        assert.deepEqual(violations, [], `axe-core on ${name} (${colorScheme}):\n  ${violations.join("\n  ")}`);
        if (restarting) {
          // The restart page's checks of the server fail while it is away.
          await watch.allow(/\/admin$|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/, async () => {
            await restarting;
            await page.waitForURL(/\/admin$/, { timeout: 20_000 });
          });
          restarting = null;
          watch.take();
        }
      }
      // The bars are drawn on a canvas, where axe cannot see them: each part
      // of a bar against the card, today's hatching against both parts, and
      // the green part against the rest, which must reach 3:1 or be kept
      // apart by a line of the card's colour wherever the two meet.
      await goto(page, fresh.server.url + "/");
      await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
      const bars = await page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        const rgb = (name) => {
          const probe = document.createElement("span");
          probe.style.color = style.getPropertyValue(name);
          document.body.appendChild(probe);
          const value = getComputedStyle(probe).color.match(/[\d.]+/g).map(Number);
          probe.remove();
          return value;
        };
        const luminance = ([r, g, b]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const contrast = (a, b) => {
          const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
          return (x + 0.05) / (y + 0.05);
        };
        const colour = { green: rgb("--chart-green"), other: rgb("--chart-other"), hatch: rgb("--chart-hatch"), card: rgb("--card-background") };
        const opaque = Object.entries(colour).filter(([, c]) => c.length > 3 && c[3] < 1).map(([k]) => k);
        const ratios = {
          "other bars against the card": contrast(colour.other, colour.card),
          "green bars against the card": contrast(colour.green, colour.card),
          "today's hatching against the other part": contrast(colour.hatch, colour.other),
          "today's hatching against the green part": contrast(colour.hatch, colour.green),
        };
        // Down each pixel column of the canvas: where the other part ends
        // above the green part, a pixel of the card's colour lies between.
        const canvas = document.querySelector("#dash-chart canvas");
        const { data, width, height } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
        const near = (i, c) => Math.abs(data[i] - c[0]) + Math.abs(data[i + 1] - c[1]) + Math.abs(data[i + 2] - c[2]) < 30;
        let meetings = 0;
        let touching = 0;
        for (let x = 0; x < width; x++) {
          let last = null;
          let gap = false;
          for (let y = 0; y < height; y++) {
            const i = 4 * (y * width + x);
            if (near(i, colour.other)) [last, gap] = ["other", false];
            else if (near(i, colour.card)) gap = true;
            else if (near(i, colour.green)) {
              if (last === "other") {
                meetings++;
                if (!gap) touching++;
              }
              last = "green";
            }
          }
        }
        return { ratios, partsApart: contrast(colour.green, colour.other), meetings, touching, opaque };
      });
      for (const [what, ratio] of Object.entries(bars.ratios)) {
        report.push(`${what}, ${colorScheme}: ${ratio.toFixed(2)}:1`);
        assert.ok(ratio >= 3, `${what} reach only ${ratio.toFixed(2)}:1 in ${colorScheme}`);
      }
      assert.deepEqual(bars.opaque, [], `chart colours with transparency in ${colorScheme}, whose contrast depends on what lies below`);
      report.push(`green part against the other part, ${colorScheme}: ${bars.partsApart.toFixed(2)}:1, ${bars.touching} of ${bars.meetings} meetings without a line between`);
      assert.ok(bars.meetings > 0, `no bar of the chart shows both parts in ${colorScheme}`);
      if (bars.partsApart < 3) {
        assert.equal(bars.touching, 0, `in ${colorScheme} the green part touches the other part in ${bars.touching} pixel columns, at ${bars.partsApart.toFixed(2)}:1`);
      }

      // The fields' placeholders, which axe leaves out.
      await goto(page, firstRun.server.url + "/");
      const placeholders = await page.evaluate(() => {
        const luminance = (text) => {
          const [r, g, b] = text.match(/[\d.]+/g).map(Number);
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        return [...document.querySelectorAll("input[placeholder]")].map((input) => {
          const [x, y] = [luminance(getComputedStyle(input, "::placeholder").color), luminance(getComputedStyle(input).backgroundColor)].sort((p, q) => q - p);
          return { name: input.name, ratio: (x + 0.05) / (y + 0.05) };
        });
      });
      assert.ok(placeholders.length > 0, "the first-run panel has no placeholder");
      for (const { name, ratio } of placeholders) {
        report.push(`placeholder of ${name}, ${colorScheme}: ${ratio.toFixed(2)}:1`);
        assert.ok(ratio >= 4.5, `the placeholder of ${name} reaches only ${ratio.toFixed(2)}:1 in ${colorScheme}`);
      }
      noProblems(watch, `the pages in ${colorScheme}`);
    } finally {
      await context.close();
    }
  }
  // ?scheme=dark on a light system turns the palette dark, and the reverse.
  for (const [system, forced] of [["light", "dark"], ["dark", "light"]]) {
    const { context, page } = await openPage({ colorScheme: system });
    try {
      await goto(page, `${fresh.server.url}/?scheme=${forced}`);
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const expected = forced === "dark" ? "rgb(16, 20, 27)" : "rgb(246, 247, 244)";
      assert.equal(background, expected, `?scheme=${forced} on a ${system} system gives the page ${background}`);
      const violations = await axeViolations(page);
      report.push(`dashboard ?scheme=${forced} on a ${system} system: ${violations.length} violations`);
      assert.deepEqual(violations, [], `axe-core with ?scheme=${forced}:\n  ${violations.join("\n  ")}`);
    } finally {
      await context.close();
    }
  }
  console.log(`axe-core results:\n  ${report.join("\n  ")}`);
});
