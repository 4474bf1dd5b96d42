// The admin panel and the sensors, in a real browser against the fake Home
// Assistant: "Find sensors" offers its sensors under the two fields (by
// keyboard, with axe-core clean in light and dark, a hostile friendly name as
// plain text, an error answer in the page, plain text fields without
// scripts); a sensor in the wrong unit fails the save with a hint; saved
// settings are what the panel shows, on every visit, until the restart.
// Screenshots go to <build folder>/screenshots/.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  PageWatch,
  SupervisedServer,
  axeViolations,
  buildDir,
  freePort,
  labelsEnding,
  launchBrowser,
  makeWorkingFolder,
  startFakeHomeAssistant,
  writeCache,
  writeConfig,
} from "./support.mjs";

const ZONE = "Europe/Berlin";
const TOKEN = "sensors-test-token";
const FOSSIL = "sensor.electricity_maps_grid_fossil_fuel_percentage";
const METER = "sensor.smart_meter_energy_import";
// The fake's other two sensors: a power sensor (W) and a second meter (Wh).
const POWER = "sensor.house_power";
const METER_WH = "sensor.house_energy_wh";
const NAME = "Birch Lane";
const USER = "household";
const PASSWORD = "Sunny Days 7";
const SCREENSHOTS = join(buildDir, "screenshots");
// A friendly name that would run script if it were written as markup.
const HOSTILE = `Meter "><img src=x onerror="window.__ran='img'"></option></select><script>window.__ran='script'</script>`;

let browser;
let fake;
const servers = [];
const folders = [];
const fakes = [];

before(async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  fake = await startFakeHomeAssistant({
    token: TOKEN,
    fossil: FOSSIL,
    meter: METER,
    args: ["--fossil-name", "Grid fossil fuel percentage", "--meter-name", "Smart meter energy import"],
  });
  fakes.push(fake);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.stop();
  for (const f of fakes) f.child.kill();
  for (const f of folders) f.remove();
});

// A signed-in household's server with its settings pointing at `ha`.
async function startServer(ha = fake) {
  const folder = makeWorkingFolder();
  folders.push(folder);
  writeConfig(folder.path, { baseUrl: ha.url, token: TOKEN, fossil: FOSSIL, meter: METER, name: NAME, username: USER, password: PASSWORD });
  writeCache(folder.path, labelsEnding(new Date(), ZONE));
  const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
  servers.push(server);
  await server.start();
  return { server, folder, configPath: join(folder.path, "config.json") };
}

async function openPage({ viewport = { width: 1024, height: 900 }, colorScheme = "light", javaScriptEnabled = true } = {}) {
  const context = await browser.newContext({ viewport, timezoneId: ZONE, locale: "en-GB", colorScheme, javaScriptEnabled });
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  return { context, page, watch: new PageWatch(page), dialogs };
}

function noProblems(watch, where) {
  const problems = watch.take();
  assert.equal(problems.length, 0, `${where}:\n  ${problems.join("\n  ")}`);
}

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForEvent("load", { timeout: 30_000 }), page.locator(selector).click()]);
}

async function signIn(page, url) {
  await page.goto(`${url}/admin`);
  await page.locator("input[name=username]").fill(USER);
  await page.locator("input[name=password]").fill(PASSWORD);
  await submitAndWait(page, "form button[type=submit]");
  await page.locator("input[name=base_url]").waitFor({ state: "visible", timeout: 5000 });
}

// Presses "Find sensors" from the keyboard and waits for the search to end.
async function findSensors(page) {
  await page.locator("#find-sensors").focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => {
    const button = document.getElementById("find-sensors");
    const status = document.getElementById("sensor-status");
    return button.getAttribute("aria-disabled") !== "true" && status.textContent !== "" && !/Asking/.test(status.textContent);
  });
  return page.locator("#sensor-status").innerText();
}

// The entries of the list under a field, as {value, text}, without the first
// ("Choose a sensor").
async function offered(page, field) {
  return page.locator(`#choose_${field} option`).evaluateAll((options) =>
    options.slice(1).map((o) => ({ value: o.value, text: o.textContent })),
  );
}

async function assertAxeClean(page, where) {
  const violations = await axeViolations(page);
  assert.deepEqual(violations, [], `axe-core on ${where}:\n  ${violations.join("\n  ")}`);
}

test("Find sensors offers the fossil shares and the meters, and a choice made by keyboard is saved", async () => {
  const { server, configPath } = await startServer();
  for (const colorScheme of ["light", "dark"]) {
    const { context, page, watch } = await openPage({ colorScheme });
    try {
      await signIn(page, server.url);
      assert.ok(await page.locator("#find-sensors").isVisible(), "no Find sensors button");
      const said = await findSensors(page);
      assert.match(said, /^Found: 1 for the fossil share, 2 for the energy meter\./, `the status says: ${said}`);

      // Friendly name, entity id and the state with its unit; the meter in
      // kWh before the one in Wh; never the power sensor.
      const fossil = await offered(page, "fossil_percentage");
      assert.deepEqual(fossil.map((o) => o.value), [FOSSIL]);
      assert.match(fossil[0].text, new RegExp(`^Grid fossil fuel percentage \\(${FOSSIL.replace(/\./g, "\\.")}\\): \\d+(\\.\\d+)? %$`), fossil[0].text);
      const meter = await offered(page, "polled_smart_energy_summation");
      assert.deepEqual(meter.map((o) => o.value), [METER, METER_WH]);
      assert.match(meter[0].text, /^Smart meter energy import \(sensor\.smart_meter_energy_import\): \d+(\.\d+)? kWh$/, meter[0].text);
      assert.match(meter[1].text, / Wh$/, meter[1].text);
      assert.ok(!(await page.content()).includes(POWER), "the power sensor is offered");
      // The list names what is chosen now.
      assert.equal(await page.locator("#choose_polled_smart_energy_summation").inputValue(), METER);
      assert.equal(
        await page.locator("#choose_polled_smart_energy_summation").evaluate((s) => s.labels[0]?.textContent),
        "Energy meters found in Home Assistant",
        "the meter's list has no label of its own",
      );

      // From the button, Tab reaches the fossil share's field and then its
      // list; from the meter's list an arrow key chooses the Wh meter.
      await page.locator("#find-sensors").focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.id), "fossil_percentage");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.id), "choose_fossil_percentage");
      await page.locator("#choose_polled_smart_energy_summation").focus();
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.locator("input[name=polled_smart_energy_summation]").inputValue(), METER_WH, "the arrow key chose nothing");
      await assertAxeClean(page, `the found sensors (${colorScheme})`);
      if (colorScheme === "light") {
        await page.keyboard.press("ArrowUp");
        assert.equal(await page.locator("input[name=polled_smart_energy_summation]").inputValue(), METER);
        await page.locator("#sensor-finder").scrollIntoViewIfNeeded();
        await page.locator("fieldset", { has: page.locator("#sensor-finder") }).screenshot({ path: join(SCREENSHOTS, "sensor-picker.png") });
      }
      noProblems(watch, `finding sensors (${colorScheme})`);
    } finally {
      await context.close();
    }
  }

  // A choice is a value of the text field like a typed one: the save takes it.
  const { context, page, watch } = await openPage();
  try {
    await signIn(page, server.url);
    await page.locator("input[name=polled_smart_energy_summation]").fill("sensor.typed_over");
    await findSensors(page);
    await page.locator("#choose_polled_smart_energy_summation").selectOption(METER);
    await page.locator("input[name=name]").fill("Birch Lane 2");
    await submitAndWait(page, "#save");
    await page.getByText("Saved. Restart to apply", { exact: true }).waitFor({ state: "visible", timeout: 5000 });
    const written = JSON.parse(readFileSync(configPath, "utf8"));
    assert.equal(written.sensors.polled_smart_energy_summation, METER);
    assert.equal(written.dashboard.name, "Birch Lane 2");
    noProblems(watch, "saving the chosen sensor");
  } finally {
    await context.close();
  }
});

test("a hostile friendly name is offered as plain text and runs nothing", async () => {
  const hostile = await startFakeHomeAssistant({
    token: TOKEN,
    fossil: FOSSIL,
    meter: METER,
    args: ["--fossil-name", HOSTILE, "--meter-name", HOSTILE, "--meter-wh-name", "<b>bold</b>"],
  });
  fakes.push(hostile);
  const { server } = await startServer(hostile);
  const { context, page, watch, dialogs } = await openPage();
  try {
    await signIn(page, server.url);
    await findSensors(page);
    const fossil = await offered(page, "fossil_percentage");
    assert.ok(fossil[0]?.text.startsWith(`${HOSTILE} (${FOSSIL}): `), `the name is not shown as written: ${fossil[0]?.text}`);
    const meter = await offered(page, "polled_smart_energy_summation");
    assert.ok(meter[0]?.text.startsWith(`${HOSTILE} (${METER}): `), meter[0]?.text);
    assert.ok(meter[1]?.text.startsWith(`<b>bold</b> (${METER_WH}): `), meter[1]?.text);
    // Let anything that was planted have its chance to load and run.
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__ran), undefined, "a friendly name ran script");
    assert.deepEqual(dialogs, []);
    assert.equal(await page.locator("#settings img, #settings script, #settings b").count(), 0, "a friendly name became markup");
    assert.equal(await page.locator("#settings select").count(), 3, "a friendly name added or removed a list");
    noProblems(watch, "the hostile names");
  } finally {
    await context.close();
  }
});

// What Home Assistant or the form gets wrong, and what the page then says
// after "Solvik could not get the sensors from Home Assistant:".
const SEARCH_ERRORS = [
  {
    name: "a token that Home Assistant refuses",
    fields: { api_key: "not-the-token" },
    told: "got a non-200 status code. Check the correctness of sensors IDs -401 Unauthorized",
  },
  {
    name: "an address with a path",
    fields: { base_url: "FAKE/api" },
    told: "HomeAssistant base URL is badly formatted",
  },
  { name: "an empty token", fields: { api_key: "" }, told: "Required field is missing: api_key" },
  { name: "Home Assistant failing", fault: "status:503", told: /503/ },
];

test("an error answer is shown in the page and takes the old lists away", async () => {
  const { server } = await startServer();
  const { context, page, watch } = await openPage();
  try {
    await signIn(page, server.url);
    for (const c of SEARCH_ERRORS) {
      await page.goto(`${server.url}/admin`);
      await findSensors(page);
      assert.equal(await page.locator("#settings select").count(), 3, `${c.name}: the lists are not there before the failure`);
      for (const [name, value] of Object.entries(c.fields ?? {})) {
        await page.locator(`input[name=${name}]`).fill(value.replace("FAKE", fake.url));
      }
      if (c.fault) {
        const set = await fetch(`${fake.url}/control?fault=${encodeURIComponent(`${c.fault}#1`)}`, { method: "POST" });
        assert.equal(set.status, 200);
      }
      const said = await watch.allow(/\/admin\/sensors$/, () => findSensors(page));
      assert.ok(said.startsWith("Solvik could not get the sensors from Home Assistant: "), `${c.name}: ${said}`);
      const told = await page.locator("#sensor-status span[lang=en]").innerText();
      if (typeof c.told === "string") assert.equal(told, c.told, c.name);
      else assert.match(told, c.told, c.name);
      assert.equal(await page.locator("#settings select").count(), 1, `${c.name}: lists of the earlier search stay`);
      assert.equal(await page.locator("#find-sensors").getAttribute("aria-disabled"), null, `${c.name}: the button stays busy`);
      assert.equal(await page.evaluate(() => document.activeElement.id), "find-sensors", `${c.name}: the button lost the focus`);
      await assertAxeClean(page, `the failed search (${c.name})`);
    }
    noProblems(watch, "the failed searches");
  } finally {
    await context.close();
  }
});

test("without scripts the sensor fields are plain text fields", async () => {
  const { server } = await startServer();
  const { context, page } = await openPage({ javaScriptEnabled: false });
  try {
    await signIn(page, server.url);
    assert.ok(!(await page.locator("#find-sensors").isVisible()), "a Find sensors button that cannot work is shown");
    for (const name of ["fossil_percentage", "polled_smart_energy_summation"]) {
      const field = page.locator(`input[name=${name}]`);
      assert.equal(await field.getAttribute("type"), "text");
      assert.ok(await field.isEditable(), `${name} cannot be typed in`);
    }
    assert.equal(await page.locator("#settings select").count(), 1, "a list without scripts");
  } finally {
    await context.close();
  }
});

// Sensors in the wrong unit, as a household picks them by mistake: the save
// fails, names the sensor and its unit, marks its field and gives a hint.
const WRONG_UNITS = [
  {
    name: "the two swapped",
    fields: { fossil_percentage: METER, polled_smart_energy_summation: FOSSIL },
    told: `${METER} reports kWh, not %: is it the energy meter?`,
    marked: "fossil_percentage",
    screenshot: "swapped-sensor.png",
  },
  {
    name: "a power sensor for the meter",
    fields: { polled_smart_energy_summation: POWER },
    told: `${POWER} reports W, not kWh: pick the energy meter, not a power sensor`,
    marked: "polled_smart_energy_summation",
  },
  {
    name: "a meter in Wh",
    fields: { polled_smart_energy_summation: METER_WH },
    told: `${METER_WH} reports Wh, not kWh: add a kWh sensor for this meter in Home Assistant, or set its unit to kWh in its entity settings`,
    marked: "polled_smart_energy_summation",
  },
];

test("a sensor in the wrong unit fails the save with a hint and its field marked", async () => {
  const { server, configPath } = await startServer();
  const before = readFileSync(configPath, "utf8");
  const { context, page, watch } = await openPage({ viewport: { width: 768, height: 1024 } });
  try {
    await signIn(page, server.url);
    for (const c of WRONG_UNITS) {
      await page.goto(`${server.url}/admin`);
      for (const [name, value] of Object.entries(c.fields)) await page.locator(`input[name=${name}]`).fill(value);
      await submitAndWait(page, "#save");
      const alert = page.getByRole("alert");
      await alert.waitFor({ state: "visible", timeout: 5000 });
      assert.match(await alert.innerText(), /The settings were not saved/, c.name);
      assert.equal(await page.locator("#save-raw").innerText(), c.told, c.name);
      const hint = page.locator("#save-hint");
      assert.ok(await hint.isVisible(), `${c.name}: no hint`);
      assert.match(await hint.innerText(), /another unit .*Find sensors/, c.name);
      const marked = await page.locator("#settings input[aria-invalid=true]").evaluateAll((fields) => fields.map((f) => f.name));
      assert.deepEqual(marked, [c.marked], `${c.name}: the marked fields`);
      for (const [name, value] of Object.entries(c.fields)) {
        assert.equal(await page.locator(`input[name=${name}]`).inputValue(), value, `${c.name}: the form lost ${name}`);
      }
      assert.equal(readFileSync(configPath, "utf8"), before, `${c.name}: config.json changed`);
      await assertAxeClean(page, `the refused save (${c.name})`);
      if (c.screenshot) {
        // From the top of the page to the end of the sensors.
        const sensors = await page.locator("fieldset", { has: page.locator("#fossil_percentage") }).boundingBox();
        const clip = { x: 0, y: 0, width: 768, height: Math.ceil(sensors.y + sensors.height + 16) };
        await page.screenshot({ path: join(SCREENSHOTS, c.screenshot), clip, fullPage: true });
      }
    }
    noProblems(watch, "the refused saves");
  } finally {
    await context.close();
  }
});

test("saved settings are what the panel shows on every visit until the restart", async () => {
  const { server, configPath } = await startServer();
  const { context, page, watch } = await openPage();
  try {
    // A failed sign-in keeps the user name and waits for the password.
    await page.goto(`${server.url}/admin`);
    await page.locator("input[name=username]").fill(USER);
    await page.locator("input[name=password]").fill("not the password");
    await submitAndWait(page, "form button[type=submit]");
    await page.getByText("Sign-in failed", { exact: true }).waitFor({ state: "visible", timeout: 5000 });
    assert.equal(await page.locator("input[name=username]").inputValue(), USER, "the failed sign-in lost the user name");
    assert.equal(await page.evaluate(() => document.activeElement.id), "password", "the failed sign-in does not wait for the password");
    await page.locator("input[name=password]").fill(PASSWORD);
    await submitAndWait(page, "form button[type=submit]");
    await page.locator("input[name=base_url]").waitFor({ state: "visible", timeout: 5000 });
    assert.equal(await page.locator("#restart-pending").count(), 0, "a restart is asked for before any save");

    await page.locator("input[name=name]").fill("Birch Lane, saved");
    await submitAndWait(page, "#save");
    await page.getByText("Saved. Restart to apply", { exact: true }).waitFor({ state: "visible", timeout: 5000 });
    assert.equal(await page.locator("#restart-pending").count(), 0, "the success box and the waiting box at once");

    // Every later visit shows what config.json holds and asks for the restart.
    for (const visit of ["the next visit", "the visit after"]) {
      await page.goto(`${server.url}/admin`);
      const pending = page.locator("#restart-pending");
      assert.ok(await pending.isVisible(), `${visit}: the saved settings do not wait for a restart`);
      assert.match(await pending.innerText(), /^Saved settings wait for a restart/);
      assert.equal(await page.locator("input[name=name]").inputValue(), "Birch Lane, saved", `${visit}: the form shows the running name`);
      await assertAxeClean(page, `${visit} with a restart pending`);
    }
    // The same form again is no change from what was saved.
    await submitAndWait(page, "#save");
    assert.match(await page.locator("#save-raw").innerText(), /No changes from previous config\./);
    assert.equal(await page.locator("#save-hint").innerText(), "These are the settings saved already, so there was nothing to save.");
    assert.equal(JSON.parse(readFileSync(configPath, "utf8")).dashboard.name, "Birch Lane, saved");

    const back = server.restarted();
    await Promise.all([page.waitForURL(/\/restart$/), page.locator("#restart-pending").getByRole("link", { name: "Restart now" }).click()]);
    await back;
    await page.waitForURL(/\/admin$/, { timeout: 20_000 });
    await page.locator("input[name=name]").waitFor({ state: "visible", timeout: 5000 });
    assert.equal(await page.locator("#restart-pending").count(), 0, "the restart did not end the wait");
    assert.equal(await page.locator("input[name=name]").inputValue(), "Birch Lane, saved");
    watch.take();
  } finally {
    await context.close();
  }
});
