// Every address of the default theme is relative to the page, so that the
// same pages work at "/" and under any path prefix (a reverse proxy's
// location, Home Assistant's ingress). Each view, in the states a household
// meets it, is rendered by solvik-theme and loaded in headless Chromium at an
// address under a prefix; every link, form and resource must resolve under
// that prefix, and every request the page makes must stay under it. The
// header and footer links of the settings are written page-relative when they
// are a path on this server, and kept as they are otherwise. Pages and assets
// come from the test itself (every request is intercepted): no network.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { after, before, test } from "node:test";

import { binary, launchBrowser, sourceDir } from "./support.mjs";

const ORIGIN = "http://solvik.test";
const PREFIX = "/a/proxy/prefix/";
const THEME = join(sourceDir, "templates", "default");

// A settings link, where it must lead from a page under the prefix.
const LINKS = [
  { destination: "/admin", resolves: `${ORIGIN}${PREFIX}admin` },
  { destination: "/", resolves: `${ORIGIN}${PREFIX}` },
  { destination: "/assets/docs.html", resolves: `${ORIGIN}${PREFIX}assets/docs.html` },
  { destination: "/week.csv?days=8#top", resolves: `${ORIGIN}${PREFIX}week.csv?days=8#top` },
  { destination: "accuracy-notice", resolves: `${ORIGIN}${PREFIX}accuracy-notice` },
  { destination: "https://example.org/help", resolves: "https://example.org/help" },
  { destination: "//example.org/x", resolves: "http://example.org/x" },
  { destination: "/\\example.org", resolves: `${ORIGIN}${PREFIX}%5Cexample.org` },
];
const OUTSIDE = new Set(LINKS.filter((l) => !l.resolves.startsWith(ORIGIN + PREFIX)).map((l) => l.resolves));

function links(tag) {
  return LINKS.map((l, i) => ({ Label: `${tag} ${i}`, Destination: l.destination, NewTab: i % 2 === 1, Primary: i === 0 }));
}

const DEFAULTS = { DashboardName: "Hillside House", HeaderLinks: links("header"), FooterLinks: links("footer") };

function config(passwordHash) {
  return {
    HomeAssistant: { BaseURL: "http://192.0.2.10:8123", ApiKey: "token" },
    Sensors: { PolledSmartEnergySummation: "sensor.meter", FossilPercentage: "sensor.fossil" },
    Administrator: { Username: "household", PasswordHash: passwordHash },
    Dashboard: { Name: "Hillside House", Theme: "default", FooterLinks: null, HeaderLinks: null },
  };
}

const WEEK = {
  Labels: ["01/03", "02/03", "03/03", "04/03", "05/03", "06/03", "07/03", "08/03"],
  EnergyConsumptions: [12.25, 9.5, 14.08, 11.75, 10.5, 13.33, 8.9, 4.2],
  GreenEnergyPercents: [7.5, 5.25, 9.85, 5.7, 6.9, 7.75, 6.4, 2.7],
  PerDayUsage: 11.47,
  GreenEnergyPercent: 61.75,
  UpdatedAt: "2024-03-08T10:05:00+01:00",
  TimeZone: "Europe/Berlin",
};
const THEMES = [{ Name: "default", IsDir: true }];
const SAVE_ERROR = { Header: "An error occurred!", Body: "Required field is missing: api_key", BodyHTML: "Required field is missing: api_key", IsSuccess: false };
const SAVED = { Header: "Restart needed", Body: "restart", BodyHTML: "restart", IsSuccess: true };

// The views, each at the path the server serves it from.
const PAGES = [
  { name: "dashboard", view: "index", path: "", data: WEEK },
  { name: "dashboard without data", view: "index", path: "", data: {} },
  { name: "accuracy notice", view: "accuracy-notice", path: "accuracy-notice", data: {} },
  { name: "sign-in", view: "login", path: "admin", data: {} },
  { name: "failed sign-in", view: "login", path: "admin", data: { Failed: true } },
  { name: "first-run panel", view: "admin", path: "", data: { Themes: THEMES, Config: config("") } },
  { name: "signed-in panel", view: "admin", path: "admin", data: { Themes: THEMES, Config: config("ab12") } },
  { name: "panel after a failed save", view: "admin", path: "admin", data: { Themes: THEMES, Config: config("ab12"), Warning: SAVE_ERROR, Form: config("") } },
  { name: "panel after a save", view: "admin", path: "admin", data: { Themes: THEMES, Config: config("ab12"), Warning: SAVED } },
  { name: "restart", view: "restart", path: "restart", data: {} },
  { name: "setup guide", file: "assets/docs.html", path: "assets/docs.html" },
];

const TYPES = { ".css": "text/css", ".js": "text/javascript", ".html": "text/html; charset=utf-8" };

let browser;
let work;

function render(page) {
  if (page.file) return readFileSync(join(THEME, page.file), "utf8");
  const dataFile = join(work, `${page.view}.json`);
  writeFileSync(dataFile, JSON.stringify({ Defaults: DEFAULTS, ...page.data }));
  return execFileSync(binary("solvik-theme"), ["render", THEME, page.view, dataFile], { encoding: "utf8" });
}

// Loads the page at ORIGIN + PREFIX + its path, with the theme's assets
// served under the prefix; returns every address the page names (resolved
// as the browser does) and every request it made.
async function visit(page, html) {
  const context = await browser.newContext();
  const requested = [];
  const notFound = [];
  const pageUrl = ORIGIN + PREFIX + page.path;
  await context.route("**/*", (route) => {
    const url = route.request().url();
    requested.push(url);
    if (url === pageUrl) return route.fulfill({ status: 200, contentType: TYPES[".html"], body: html });
    const asset = url.startsWith(ORIGIN + PREFIX + "assets/") ? new URL(url).pathname.slice((PREFIX + "assets/").length) : null;
    if (asset && !asset.includes("..")) {
      try {
        const body = readFileSync(join(THEME, "assets", asset));
        return route.fulfill({ status: 200, contentType: TYPES[extname(asset)] || "application/octet-stream", body });
      } catch {
        // not a file of the theme
      }
    }
    notFound.push(url);
    return route.fulfill({ status: 404, contentType: "text/plain", body: "not found" });
  });
  const tab = await context.newPage();
  try {
    await tab.goto(pageUrl, { waitUntil: "load" });
    const named = await tab.evaluate(() => {
      const out = [];
      for (const element of document.querySelectorAll("[href], [src], form[action]")) {
        for (const attribute of ["href", "src", "action"]) {
          const value = element.getAttribute(attribute);
          if (value === null || (attribute === "action" && element.tagName !== "FORM")) continue;
          out.push({
            where: `<${element.tagName.toLowerCase()} ${attribute}="${value}">`,
            text: element.textContent.trim(),
            // A base element resolves from the document's own address.
            url: new URL(value, element.tagName === "BASE" ? document.URL : document.baseURI).href,
          });
        }
      }
      return out;
    });
    return { named, requested, notFound };
  } finally {
    await context.close();
  }
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "solvik-relative-"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("every page's addresses stay under the path prefix it is served at", async (t) => {
  for (const page of PAGES) {
    await t.test(page.name, async () => {
      const html = render(page);
      const { named, requested, notFound } = await visit(page, html);
      assert.ok(named.length > 0, "the page names no address at all");
      const escaped = named.filter((n) => !n.url.startsWith(ORIGIN + PREFIX) && !n.url.startsWith("data:") && !OUTSIDE.has(n.url));
      assert.deepEqual(escaped.map((n) => `${n.where} -> ${n.url}`), [], "addresses that leave the prefix");
      const outside = requested.filter((url) => !url.startsWith(ORIGIN + PREFIX));
      assert.deepEqual(outside, [], "requests outside the prefix");
      const missing = requested.filter((url) => url !== ORIGIN + PREFIX + page.path && !url.startsWith(ORIGIN + PREFIX + "assets/"));
      assert.deepEqual(missing, [], "requests for something other than the page and the theme's assets");
      assert.deepEqual(notFound, [], "requests for files that the theme does not have");
    });
  }
});

test("the settings' links are written relative to the page when they are paths on this server", async () => {
  const page = PAGES[0];
  const { named } = await visit(page, render(page));
  for (const tag of ["header", "footer"]) {
    const found = named.filter((n) => n.text.startsWith(`${tag} `)).map((n) => n.url);
    assert.deepEqual(found, LINKS.map((l) => l.resolves), `the ${tag} links`);
  }
});
