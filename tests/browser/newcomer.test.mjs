// A newcomer's path in a real browser: the first start shows the admin panel,
// the settings are saved and the server restarted (this test plays the
// supervisor), then the dashboard shows the week, and sign-in works with the
// new password only. Every page is checked at a phone, a tablet and a desktop
// width: no horizontal scrolling, no console errors, no failed requests, and a
// screenshot of each goes to <build folder>/screenshots/.

import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  Child,
  PageWatch,
  SupervisedServer,
  binary,
  buildDir,
  describeExit,
  freePort,
  labelsEnding,
  launchBrowser,
  makeWorkingFolder,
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
const FOSSIL = "sensor.browser_grid_fossil_share";
const METER = "sensor.browser_house_meter";
const SETTINGS = { name: "Hillside House", username: "household", password: "Green-Week 42" };
// The restart page polls the server and returns to the admin panel by itself.
const BACK_FROM_RESTART_MS = 20_000;
// A drawn chart covers at least this share of its canvas with paint.
const MIN_PAINTED_SHARE = 0.03;
const SCREENSHOTS = join(buildDir, "screenshots");

let browser;
let fake;
let server;
let folder;
let fakeUrl;

// Steps depend on each other: once one fails, the later ones are skipped
// with its name, and every failure carries the servers' last log lines.
let failedStep = null;
// A step marked `independent` leaves the later ones to run.
async function step(t, name, fn, { independent = false } = {}) {
  await t.test(name, async (s) => {
    if (failedStep) {
      s.skip(`needs "${failedStep}", which failed`);
      return;
    }
    try {
      await fn(s);
    } catch (error) {
      if (!independent) failedStep = name;
      error.message += `\n\nServer logs:\n${server?.logs() ?? "(none)"}\n--- fake-home-assistant:\n${fake?.tail() ?? "(none)"}`;
      throw error;
    }
  });
}

before(async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  folder = makeWorkingFolder();
  fake = new Child("fake-home-assistant", binary("fake-home-assistant"), [
    "--port", "0", "--token", TOKEN, "--fossil", FOSSIL, "--meter", METER,
  ]);
  const [, address] = await fake.waitForOutput(/listening on (127\.0\.0\.1:\d+)/);
  fakeUrl = `http://${address}`;
  server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
  fake?.kill();
  folder?.remove();
});

async function openPage(viewport) {
  const context = await browser.newContext({ viewport, timezoneId: ZONE, locale: "en-GB" });
  const page = await context.newPage();
  return { context, page, watch: new PageWatch(page) };
}

// The checks every page passes at every width, then its screenshot. All
// that is wrong with the page is reported at once.
async function checkLayout(page, watch, name, width) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.scrollingElement.scrollWidth,
    innerWidth: window.innerWidth,
  }));
  await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}.png`), fullPage: true });
  const problems = watch.take();
  if (scrollWidth > innerWidth) {
    problems.unshift(`it scrolls sideways: the page is ${scrollWidth} px wide in a ${innerWidth} px window`);
  }
  if (problems.length) {
    throw new Error(`${name} at ${width} px (${page.url()}):\n  ${problems.join("\n  ")}`);
  }
}

async function goto(page, path) {
  const response = await page.goto(server.url + path, { waitUntil: "load" });
  assert.equal(response.status(), 200, `GET ${path} answered ${response.status()}`);
  return response;
}

// The eight labels "dd/mm" of the days ending today in the server's zone.
function expectedLabels(at) {
  return labelsEnding(at, ZONE);
}

async function checkDashboard(page, watch, width) {
  const started = new Date();
  await goto(page, "/");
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
  await checkLayout(page, watch, "dashboard", width);
}

async function signIn(page, username, password) {
  await page.locator("input[name=username]").fill(username);
  await page.locator("input[name=password]").fill(password);
  await Promise.all([page.waitForEvent("load"), page.locator("form button[type=submit]").click()]);
}

test("a newcomer sets Solvik up in a browser and sees the week", { timeout: 120_000 }, async (t) => {
  await step(t, "the first start shows the admin panel as the home page", async () => {
    for (const viewport of WIDTHS) {
      const { context, page, watch: w } = await openPage(viewport);
      try {
        await goto(page, "/");
        await page.locator("input[name=base_url]").waitFor({ state: "visible" }).catch(() => {
          throw new Error("the home page of a first start has no settings form (input base_url)");
        });
        assert.ok(!existsSync(join(folder.path, "cache.json")), "a first start wrote cache.json");
        await checkLayout(page, w, "first-run", viewport.width);
      } finally {
        await context.close();
      }
    }
  });

  const flow = await openPage(FLOW_VIEWPORT);
  t.after(() => flow.context.close());
  const { page } = flow;

  await step(t, "saving the settings asks for a restart", async () => {
    await goto(page, "/");
    await page.locator("input[name=base_url]").fill(fakeUrl);
    await page.locator("input[name=api_key]").fill(TOKEN);
    await page.locator("input[name=fossil_percentage]").fill(FOSSIL);
    await page.locator("input[name=polled_smart_energy_summation]").fill(METER);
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
    assert.ok(existsSync(join(folder.path, "config.json")), "the save wrote no config.json");
    await checkLayout(page, flow.watch, "saved", FLOW_VIEWPORT.width);
  });

  await step(t, "the restart brings the server back with the new settings", async () => {
    const first = server.current;
    const back = server.restarted();
    await Promise.all([page.waitForURL(/\/restart$/), page.getByRole("link", { name: "here", exact: true }).click()]);
    // While the server is away the page's checks of it fail: that is the point.
    await flow.watch.allow(/\/healthz$|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/, async () => {
      await checkLayout(page, flow.watch, "restart", FLOW_VIEWPORT.width);
      await back;
      await page.waitForURL(/\/admin$/, { timeout: BACK_FROM_RESTART_MS }).catch(() => {
        throw new Error(`the restart page did not return to /admin within ${BACK_FROM_RESTART_MS / 1000} s`);
      });
      await page.waitForLoadState("load");
    });
    assert.equal(first.exitStatus?.code, 1, `the first server ended with ${describeExit(first.exitStatus)}`);
    await page.locator("input[name=password]").waitFor({ state: "visible", timeout: 5000 }).catch(() => {
      throw new Error("after the restart /admin does not ask to sign in, though a password was saved");
    });
    const second = server.current;
    assert.doesNotMatch(second.output, /Error /, "the restarted server's refresh failed");
    assert.ok(existsSync(join(folder.path, "cache.json")), "the restarted server wrote no cache.json");
    const problems = flow.watch.take();
    assert.equal(problems.length, 0, `after the restart:\n  ${problems.join("\n  ")}`);
  });

  for (const viewport of WIDTHS) {
    const { width } = viewport;
    await step(t, `dashboard, accuracy notice and sign-in at ${width} px`, async () => {
      const { context, page: p, watch: w } = await openPage(viewport);
      try {
        await checkDashboard(p, w, width);

        await goto(p, "/accuracy-notice");
        await checkLayout(p, w, "accuracy-notice", width);

        await goto(p, "/admin");
        await p.locator("input[name=password]").waitFor({ state: "visible" });
        await checkLayout(p, w, "sign-in", width);

        await signIn(p, SETTINGS.username, "not the password");
        const failed = p.getByRole("alert").filter({ hasText: /sign-in failed/i });
        await failed.waitFor({ state: "visible", timeout: 5000 }).catch(() => {
          throw new Error("a wrong password did not show the login page's failure message");
        });
        assert.equal(await p.locator("input[name=base_url]").count(), 0, "a wrong password opened the panel");
        await checkLayout(p, w, "sign-in-failed", width);

        await signIn(p, SETTINGS.username, SETTINGS.password);
        const address = p.locator("input[name=base_url]");
        await address.waitFor({ state: "visible", timeout: 5000 }).catch(() => {
          throw new Error("signing in with the saved password did not open the admin panel");
        });
        assert.equal(await address.inputValue(), fakeUrl, "the panel does not show the saved address");
        assert.equal(await p.locator("input[name=fossil_percentage]").inputValue(), FOSSIL);
        assert.equal(await p.locator("input[name=polled_smart_energy_summation]").inputValue(), METER);
        await checkLayout(p, w, "admin", width);
      } finally {
        await context.close();
      }
    }, { independent: true });
  }
});
