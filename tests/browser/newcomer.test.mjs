// A newcomer's path in a real browser: the first start shows the admin panel,
// the two sensors are picked from what "Find sensors" offers, the settings
// are saved and the server restarted (this test plays the supervisor), then
// the dashboard shows the week with its chart and its CSV
// download, sign-in works with the new password only, and sign-out closes the
// panel again. Every page is checked at a phone, a tablet and a desktop
// width: no horizontal scrolling, no console errors, no failed requests, and a
// screenshot of each goes to <build folder>/screenshots/.
//
// The path runs four times: with the browser talking to Solvik directly,
// behind a reverse proxy that serves it under a path prefix, behind a
// stand-in for Home Assistant's ingress (a random prefix, X-Ingress-Path, the
// browser's Host; its address trusted through SOLVIK_INGRESS_PEERS), and as
// the add-on does: behind that stand-in with the Supervisor's token in
// SUPERVISOR_TOKEN, where the first run asks only for the two sensors, the
// name and the credentials. Behind a proxy every request of every page must
// stay under the prefix, and while Solvik restarts the proxy answers for it:
// 502, or a maintenance page of its own with status 200, neither of which is
// "back". Behind the ingress stand-in the admin cookies live under its path.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import {
  PageWatch,
  ReverseProxy,
  SupervisedServer,
  buildDir,
  describeExit,
  freePort,
  ingressLocation,
  labelsEnding,
  launchBrowser,
  makeWorkingFolder,
  proxyLocation,
  startFakeHomeAssistant,
} from "./support.mjs";

const WIDTHS = [
  { width: 360, height: 740 },
  { width: 768, height: 1024 },
  { width: 1280, height: 800 },
];
const FLOW_VIEWPORT = WIDTHS[0];
// Days are counted in the server's zone; the browser shows them in the same one.
const ZONE = "Europe/Berlin";
const TOKEN = "browser-test-token";
const SUPERVISOR_TOKEN = "browser-test-supervisor-token";
const FOSSIL = "sensor.browser_grid_fossil_share";
const METER = "sensor.browser_house_meter";
const SETTINGS = { name: "Hillside House", username: "household", password: "Green-Week 42" };
// The restart page polls the server and returns to the admin panel by itself.
const BACK_FROM_RESTART_MS = 20_000;
// The restarted server is held back until the restart page has found it away
// for this long (its checks pace the wait): longer than the page's allowance
// for the old process to end (4 s), after which an answer of the proxy that
// the page took for the server would send it away from the restart page.
const AWAY_FOR_MS = 6000;
// A drawn chart covers at least this share of its canvas with paint.
const MIN_PAINTED_SHARE = 0.03;
const SCREENSHOTS = join(buildDir, "screenshots");
const CSV_HEADER = "date,consumption_kwh,green_share_percent,green_kwh,partial";

// How the browser reaches Solvik: `location` builds the proxy's location for
// the server's address (none: directly). `shots` names the screenshots.
// `ingress`: the proxy's address is trusted for X-Ingress-Path. `supervised`:
// the server runs as the add-on, with the Supervisor's token. `hostName`:
// the browser reaches the proxy under that name (resolved to loopback), as a
// household reaches Home Assistant: a name that Solvik's Host rule alone
// would refuse, and an origin that is no secure context.
const WAYS = [
  { name: "directly", shots: "" },
  {
    name: "behind a reverse proxy at /solvik/, with a maintenance page of its own",
    shots: "prefix-",
    location: (upstream) => proxyLocation("/solvik/", upstream, { maintenancePage: true }),
  },
  { name: "behind the ingress stand-in", shots: "ingress-", ingress: true, location: (upstream) => ingressLocation(upstream) },
  {
    name: "as the Home Assistant add-on, behind the ingress stand-in, with the Supervisor's token",
    shots: "supervised-",
    ingress: true,
    supervised: true,
    hostName: "homeassistant.example.com",
    location: (upstream) => ingressLocation(upstream),
  },
];

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// One run of the path: its own fake Home Assistant, server, proxy, folder
// and browser. Steps depend on each other: once one fails, the later ones
// are skipped with its name, and every failure carries the logs.
class Run {
  constructor(way) {
    this.way = way;
    this.failedStep = null;
  }

  async setUp() {
    mkdirSync(SCREENSHOTS, { recursive: true });
    this.folder = makeWorkingFolder();
    this.fake = await startFakeHomeAssistant({
      token: TOKEN,
      fossil: FOSSIL,
      meter: METER,
      supervisorToken: this.way.supervised ? SUPERVISOR_TOKEN : null,
    });
    const env = { TZ: ZONE };
    // The proxy reaches the server from loopback, as the browser does directly.
    if (this.way.ingress) env.SOLVIK_INGRESS_PEERS = "127.0.0.1";
    if (this.way.supervised) Object.assign(env, { SUPERVISOR_TOKEN, SOLVIK_SUPERVISOR_URL: this.fake.supervisorUrl });
    this.server = new SupervisedServer({ cwd: this.folder.path, port: await freePort(), env });
    await this.server.start();
    if (this.way.location) {
      this.location = this.way.location(`${this.server.url}/`);
      this.proxy = await new ReverseProxy([this.location]).start();
      this.base = this.proxy.urlOf(this.location);
    } else {
      this.base = `${this.server.url}/`;
    }
    const { hostName } = this.way;
    if (hostName) {
      const url = new URL(this.base);
      url.hostname = hostName;
      this.base = url.href;
    }
    this.browser = await launchBrowser(hostName ? { extraArgs: [`--host-resolver-rules=MAP ${hostName} 127.0.0.1`] } : {});
  }

  tearDown() {
    return Promise.resolve(this.browser?.close()).finally(() => {
      this.proxy?.stop();
      this.server?.stop();
      this.fake?.child.kill();
      this.folder?.remove();
    });
  }

  logs() {
    return [
      `Server logs:\n${this.server?.logs() ?? "(none)"}`,
      `--- fake-home-assistant:\n${this.fake?.child.tail() ?? "(none)"}`,
      this.proxy ? `--- nginx:\n${this.proxy.logs()}` : "",
    ].join("\n");
  }

  // A step marked `independent` leaves the later ones to run.
  async step(t, name, fn, { independent = false } = {}) {
    await t.test(name, async (s) => {
      if (this.failedStep) {
        s.skip(`needs "${this.failedStep}", which failed`);
        return;
      }
      try {
        await fn(s);
      } catch (error) {
        if (!independent) this.failedStep = name;
        error.message += `\n\n${this.logs()}`;
        throw error;
      }
    });
  }

  async openPage(viewport) {
    const context = await this.browser.newContext({ viewport, timezoneId: ZONE, locale: "en-GB" });
    const page = await context.newPage();
    return { context, page, watch: new PageWatch(page, { within: this.base }) };
  }

  // `path` is relative to the base: "", "admin", "accuracy-notice".
  async goto(page, path) {
    const response = await page.goto(this.base + path, { waitUntil: "load" });
    assert.equal(response.status(), 200, `GET ${this.base + path} answered ${response.status()}`);
    return response;
  }

  urlOf(path) {
    return new RegExp(`^${escapeRegExp(this.base + path)}$`);
  }

  // The checks every page passes at every width, then its screenshot. All
  // that is wrong with the page is reported at once.
  async checkLayout(page, watch, name, width) {
    const { scrollWidth, innerWidth } = await page.evaluate(() => ({
      scrollWidth: document.scrollingElement.scrollWidth,
      innerWidth: window.innerWidth,
    }));
    await page.screenshot({ path: join(SCREENSHOTS, `${this.way.shots}${name}-${width}.png`), fullPage: true });
    const problems = watch.take();
    if (scrollWidth > innerWidth) {
      problems.unshift(`it scrolls sideways: the page is ${scrollWidth} px wide in a ${innerWidth} px window`);
    }
    if (problems.length) {
      throw new Error(`${name} at ${width} px (${page.url()}):\n  ${problems.join("\n  ")}`);
    }
  }
}

// The eight labels "dd/mm" of the days ending today in the server's zone.
function expectedLabels(at) {
  return labelsEnding(at, ZONE);
}

async function checkDashboard(run, page, watch, width) {
  const started = new Date();
  await run.goto(page, "");
  assert.equal(await page.title(), SETTINGS.name, "the dashboard's title is not the saved name");
  const rows = await page.$$eval("#dash-days tbody tr", (trs) =>
    trs.map((tr) => ({
      label: tr.getAttribute("data-label"),
      shown: tr.querySelector("th")?.textContent.trim(),
      use: Number(tr.getAttribute("data-use")),
      green: Number(tr.getAttribute("data-green")),
    })),
  );
  const labels = rows.map((r) => r.label);
  const expected = [expectedLabels(started), expectedLabels(new Date())];
  assert.ok(
    expected.some((e) => JSON.stringify(e) === JSON.stringify(labels)),
    `the dashboard's days are [${labels.join(", ")}], not the eight days ending today [${expected[1].join(", ")}]`,
  );
  assert.deepEqual(rows.map((r) => r.shown), labels, "each day's row shows its own date");
  for (const r of rows.slice(0, 7)) {
    assert.ok(r.use > 0, `the finished day ${r.label} shows no use (${r.use} kWh)`);
    assert.ok(
      r.green > 0 && r.green < r.use,
      `the green part of ${r.label} (${r.green} kWh) is not a share of its use (${r.use} kWh)`,
    );
  }

  const canvas = page.locator("#dash-chart canvas").first();
  await canvas.waitFor({ state: "visible", timeout: 5000 }).catch(() => {
    throw new Error(`the chart was not drawn at ${width} px: no visible canvas in #dash-chart`);
  });
  const chartBox = await canvas.boundingBox();
  assert.ok(
    chartBox.width >= Math.min(250, width * 0.6) && chartBox.height >= 120,
    `the chart at ${width} px is only ${Math.round(chartBox.width)}×${Math.round(chartBox.height)} px`,
  );
  const painted = await canvas.evaluate((c) => {
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
    return n / (c.width * c.height);
  });
  assert.ok(
    painted >= MIN_PAINTED_SHARE,
    `the chart at ${width} px is nearly blank: ${(painted * 100).toFixed(1)}% of it painted`,
  );
  await run.checkLayout(page, watch, "dashboard", width);
  return labels;
}

// The panel asks for Home Assistant's address and token, or, as the add-on,
// says that it needs neither.
async function checkConnectionFields(run, page) {
  const fields = await page.locator("input[name=base_url], input[name=api_key]").count();
  const connected = await page.getByText("Connected through Home Assistant: no address or token needed").count();
  if (run.way.supervised) {
    assert.equal(fields, 0, "the add-on's panel asks for an address or a token");
    assert.equal(connected, 1, "the add-on's panel does not say that it is connected through Home Assistant");
  } else {
    assert.equal(fields, 2, "the panel does not ask for the address and the token");
    assert.equal(connected, 0, "the panel claims a connection through Home Assistant");
  }
}

// Behind the ingress stand-in the admin cookies belong to its path alone.
async function checkCookiePath(run, context) {
  const cookies = (await context.cookies()).filter((c) => c.name.startsWith("admin_"));
  assert.deepEqual(
    cookies.map((c) => `${c.name} ${c.path}`).sort(),
    ["admin_password_hash", "admin_username"].map((n) => `${n} ${run.way.ingress ? run.location.ingressPath : "/"}`),
    "the admin cookies' path",
  );
}

// The two sensors picked from what "Find sensors" offers, as a newcomer
// does: its search goes through the proxy and, as the add-on, through the
// Supervisor with no address or token in the form.
async function pickSensors(page) {
  await page.getByRole("button", { name: "Find sensors" }).click();
  for (const [field, id] of [
    ["fossil_percentage", FOSSIL],
    ["polled_smart_energy_summation", METER],
  ]) {
    const list = page.locator(`#choose_${field}`);
    await list.waitFor({ state: "visible", timeout: 5000 }).catch(async () => {
      throw new Error(`Find sensors offered nothing for ${field}; it says: ${await page.locator("#sensor-status").innerText()}`);
    });
    await list.selectOption(id);
    assert.equal(await page.locator(`input[name=${field}]`).inputValue(), id, `choosing ${id} did not fill ${field}`);
  }
}

async function signIn(page, username, password) {
  await page.locator("input[name=username]").fill(username);
  await page.locator("input[name=password]").fill(password);
  await Promise.all([page.waitForEvent("load"), page.locator("form button[type=submit]").click()]);
}

// Resolves at the restart page's first check that finds the server away
// `ms` after the page's first such check, or once it has left the restart
// page (then the test goes on to see where it went).
function awayFor(page, ms) {
  return new Promise((done) => {
    let first = null;
    const seen = () => {
      first ??= Date.now();
      if (Date.now() - first >= ms) finish();
    };
    const onResponse = (response) => {
      if (/\/healthz$/.test(response.url()) && !(response.status() === 200 && response.headers()["content-type"]?.startsWith("text/plain"))) seen();
    };
    const onFailed = (request) => {
      if (/\/healthz$/.test(request.url())) seen();
    };
    const onNavigated = (frame) => {
      if (frame === page.mainFrame() && !/\/restart$/.test(frame.url())) finish();
    };
    function finish() {
      page.off("response", onResponse);
      page.off("requestfailed", onFailed);
      page.off("framenavigated", onNavigated);
      done();
    }
    page.on("response", onResponse);
    page.on("requestfailed", onFailed);
    page.on("framenavigated", onNavigated);
  });
}

for (const way of WAYS) {
  test(`a newcomer sets Solvik up in a browser and sees the week, ${way.name}`, { timeout: 150_000 }, async (t) => {
    const run = new Run(way);
    t.after(() => run.tearDown());
    await run.setUp();

    await run.step(t, "the first start shows the admin panel as the home page", async () => {
      for (const viewport of WIDTHS) {
        const { context, page, watch: w } = await run.openPage(viewport);
        try {
          await run.goto(page, "");
          await page.locator("input[name=fossil_percentage]").waitFor({ state: "visible" }).catch(() => {
            throw new Error("the home page of a first start has no settings form (input fossil_percentage)");
          });
          await checkConnectionFields(run, page);
          assert.ok(!existsSync(join(run.folder.path, "cache.json")), "a first start wrote cache.json");
          await run.checkLayout(page, w, "first-run", viewport.width);
        } finally {
          await context.close();
        }
      }
    });

    const flow = await run.openPage(FLOW_VIEWPORT);
    t.after(() => flow.context.close());
    const { page } = flow;

    await run.step(t, "saving the settings asks for a restart", async () => {
      await run.goto(page, "");
      if (!run.way.supervised) {
        await page.locator("input[name=base_url]").fill(run.fake.url);
        await page.locator("input[name=api_key]").fill(TOKEN);
      }
      await pickSensors(page);
      await page.locator("input[name=name]").fill(SETTINGS.name);
      await page.locator("select[name=theme]").selectOption("default");
      await page.locator("input[name=username]").fill(SETTINGS.username);
      await page.locator("input[name=password]").fill(SETTINGS.password);
      await page.locator("input[name=keep_old_password]").uncheck();
      await Promise.all([page.waitForEvent("load"), page.locator("form button[type=submit]").click()]);

      const notice = page.getByText("Restart needed", { exact: true });
      await notice.waitFor({ state: "visible", timeout: 5000 }).catch(async () => {
        const alert = await page.getByRole("alert").allTextContents();
        throw new Error(`the save did not show "Restart needed"; the page says: ${alert.join(" ").trim() || "(no message)"}`);
      });
      assert.equal(page.url(), run.base + "admin", "the save was not answered at the admin panel's address");
      assert.ok(existsSync(join(run.folder.path, "config.json")), "the save wrote no config.json");
      const saved = JSON.parse(readFileSync(join(run.folder.path, "config.json"), "utf8"));
      assert.deepEqual(
        saved.home_assistant,
        run.way.supervised ? { base_url: run.fake.supervisorUrl, api_key: "" } : { base_url: run.fake.url, api_key: TOKEN },
        "the save did not store the way to Home Assistant",
      );
      await run.checkLayout(page, flow.watch, "saved", FLOW_VIEWPORT.width);
    });

    await run.step(t, "the restart brings the server back with the new settings", async () => {
      const first = run.server.current;
      const back = run.server.restarted({ hold: awayFor(page, AWAY_FOR_MS) });
      await Promise.all([page.waitForURL(run.urlOf("restart")), page.getByRole("link", { name: "here", exact: true }).click()]);
      // While the server is away the page's checks of it fail: that is the point.
      await flow.watch.allow(/\/healthz$|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|502 \(Bad Gateway\)/, async () => {
        await run.checkLayout(page, flow.watch, "restart", FLOW_VIEWPORT.width);
        await back;
        await page.waitForURL(run.urlOf("admin"), { timeout: BACK_FROM_RESTART_MS }).catch(() => {
          throw new Error(`the restart page did not return to ${run.base}admin within ${BACK_FROM_RESTART_MS / 1000} s`);
        });
        await page.waitForLoadState("load");
      });
      assert.equal(first.exitStatus?.code, 1, `the first server ended with ${describeExit(first.exitStatus)}`);
      await page.locator("input[name=password]").waitFor({ state: "visible", timeout: 5000 }).catch(async () => {
        throw new Error(`after the restart ${page.url()} does not ask to sign in, though a password was saved; it shows: ${(await page.locator("body").innerText()).slice(0, 200)}`);
      });
      const second = run.server.current;
      assert.notEqual(second, first, "the restart page went back before the server was started again");
      assert.doesNotMatch(second.output, /Error /, "the restarted server's refresh failed");
      assert.ok(existsSync(join(run.folder.path, "cache.json")), "the restarted server wrote no cache.json");
      const problems = flow.watch.take();
      assert.equal(problems.length, 0, `after the restart:\n  ${problems.join("\n  ")}`);
    });

    for (const viewport of WIDTHS) {
      const { width } = viewport;
      await run.step(t, `dashboard, accuracy notice and sign-in at ${width} px`, async () => {
        const { context, page: p, watch: w } = await run.openPage(viewport);
        try {
          await checkDashboard(run, p, w, width);

          await run.goto(p, "accuracy-notice");
          await run.checkLayout(p, w, "accuracy-notice", width);

          await run.goto(p, "admin");
          await p.locator("input[name=password]").waitFor({ state: "visible" });
          await run.checkLayout(p, w, "sign-in", width);

          await signIn(p, SETTINGS.username, "not the password");
          const failed = p.getByRole("alert").filter({ hasText: /sign-in failed/i });
          await failed.waitFor({ state: "visible", timeout: 5000 }).catch(() => {
            throw new Error("a wrong password did not show the login page's failure message");
          });
          assert.equal(await p.locator("input[name=base_url]").count(), 0, "a wrong password opened the panel");
          await run.checkLayout(p, w, "sign-in-failed", width);

          await signIn(p, SETTINGS.username, SETTINGS.password);
          const fossil = p.locator("input[name=fossil_percentage]");
          await fossil.waitFor({ state: "visible", timeout: 5000 }).catch(() => {
            throw new Error("signing in with the saved password did not open the admin panel");
          });
          await checkConnectionFields(run, p);
          if (!run.way.supervised) {
            assert.equal(await p.locator("input[name=base_url]").inputValue(), run.fake.url, "the panel does not show the saved address");
          }
          await checkCookiePath(run, context);
          assert.equal(await fossil.inputValue(), FOSSIL);
          assert.equal(await p.locator("input[name=polled_smart_energy_summation]").inputValue(), METER);
          await run.checkLayout(p, w, "admin", width);
        } finally {
          await context.close();
        }
      }, { independent: true });
    }

    await run.step(t, "the dashboard's CSV link downloads the week", async () => {
      const { context, page: p, watch: w } = await run.openPage(FLOW_VIEWPORT);
      try {
        const labels = await checkDashboard(run, p, w, FLOW_VIEWPORT.width);
        await p.locator("#dash-days-box summary").click();
        const [download] = await Promise.all([p.waitForEvent("download"), p.getByRole("link", { name: "Download CSV" }).click()]);
        assert.equal(download.url(), run.base + "week.csv");
        const lines = readFileSync(await download.path(), "utf8").trimEnd().split("\r\n");
        assert.equal(lines[0], CSV_HEADER);
        assert.equal(lines.length, 1 + labels.length, `the CSV holds ${lines.length - 1} days, the page ${labels.length}`);
        const problems = w.take();
        assert.equal(problems.length, 0, `the download:\n  ${problems.join("\n  ")}`);
      } finally {
        await context.close();
      }
    }, { independent: true });

    await run.step(t, "signing out closes the panel and goes to the dashboard", async () => {
      const { context, page: p, watch: w } = await run.openPage(FLOW_VIEWPORT);
      try {
        await run.goto(p, "admin");
        await signIn(p, SETTINGS.username, SETTINGS.password);
        await checkCookiePath(run, context);
        await Promise.all([p.waitForURL(run.urlOf("")), p.getByRole("button", { name: "Sign out" }).click()]);
        assert.deepEqual(await context.cookies(), [], "signing out left cookies behind");
        await p.locator("#dashboard").waitFor({ state: "visible", timeout: 5000 }).catch(() => {
          throw new Error(`signing out did not lead to the dashboard but to ${p.url()}`);
        });
        await run.goto(p, "admin");
        assert.equal(await p.locator("input[name=password]").count(), 1, "after signing out the panel does not ask to sign in");
        assert.equal(await p.locator("input[name=base_url]").count(), 0, "after signing out the panel is still open");
        const problems = w.take();
        assert.equal(problems.length, 0, `signing out:\n  ${problems.join("\n  ")}`);
      } finally {
        await context.close();
      }
    }, { independent: true });
  });
}
