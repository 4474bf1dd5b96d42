// The household's own language in a real browser. A German and a Norwegian
// browser (their Accept-Language and their locale) get every page in their
// language: the dashboard (today's, a stale one, the kiosk, before the first
// data), the accuracy notice, the setup guide, sign-in, the admin panel after
// a failed and a successful save, the first run and the restart page. On
// every page no word of the English texts is left but the server's own fixed
// texts (marked lang="en"), names, code and numbers; ?lang= overrides the
// browser and every link keeps it. axe-core finds no violation on any page in
// any of the theme's languages, in light and in dark. The screenshots go to
// <build folder>/screenshots/.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  HEADER_LINKS,
  PageWatch,
  SupervisedServer,
  axeViolations,
  buildDir,
  freePort,
  labelsEnding,
  launchBrowser,
  makeWorkingFolder,
  sourceDir,
  startFakeHomeAssistant,
  writeCache,
  writeConfig,
} from "./support.mjs";

const ZONE = "Europe/Oslo";
const TOKEN = "language-test-token";
const FOSSIL = "sensor.language_grid_fossil_share";
const METER = "sensor.language_meter";
const NAME = "Fjordgata 7";
const USER = "household";
const PASSWORD = "Lys og Luft 9";
const SCREENSHOTS = join(buildDir, "screenshots");
const DAY_MS = 24 * 60 * 60 * 1000;
const THEME = join(sourceDir, "templates", "default");

// The theme's catalogues by language; English is the catalogues' keys.
const CATALOGUES = Object.fromEntries(
  readdirSync(join(THEME, "i18n"))
    .filter((f) => f.endsWith(".json"))
    .map((f) => [f.slice(0, -5), JSON.parse(readFileSync(join(THEME, "i18n", f), "utf8"))]),
);
const LANGUAGES = ["en", ...Object.keys(CATALOGUES)].sort();

// The text of a setup guide's body, its markup, its code and its parts in
// another language (lang="…") left out, as the page check leaves them out.
function guideText(file) {
  const html = readFileSync(join(THEME, "assets", file), "utf8");
  const body = html.slice(html.indexOf("<body>"));
  return body
    .replace(/<(\w+)[^>]*\slang="[^"]*"[^>]*>[\s\S]*?<\/\1>/g, " ")
    .replace(/<code[^>]*>[\s\S]*?<\/code>/g, " ")
    .replace(/<[^>]+>/g, " ");
}
function guideFile(lang) {
  return lang === "en" ? "docs.html" : `docs.${lang}.html`;
}

// The words of a text, without the blanks that a page fills ("%s", "{day}").
function words(text) {
  return new Set(text.replace(/\{\w+\}|%[a-z]/g, " ").toLowerCase().match(/\p{L}{2,}/gu) || []);
}

// The names of weekdays and months that the browser writes in `lang`.
function calendarNames(lang) {
  const names = [];
  for (const options of [{ weekday: "short" }, { weekday: "long" }, { weekday: "narrow" }, { month: "short" }, { month: "long" }]) {
    const format = new Intl.DateTimeFormat(lang, { ...options, timeZone: "UTC" });
    for (let i = 0; i < 12; i++) names.push(format.format(new Date(Date.UTC(2024, i, 1 + i))));
  }
  return names.join(" ");
}

// The words of the English texts that `lang`'s texts never use: on a page
// in `lang`, any of them is English left over. Words both languages share
// (names, "dashboard", "data", "in") and the browser's names of days and
// months in `lang` are not counted.
function englishOnlyWords(lang) {
  const english = words([...Object.keys(CATALOGUES.de), guideText("docs.html")].join(" "));
  const own = words([...Object.values(CATALOGUES[lang]), guideText(guideFile(lang)), calendarNames(lang)].join(" "));
  return new Set([...english].filter((w) => !own.has(w)));
}

let browser;
let fake;
const servers = [];
const folders = [];
let sites;

before(async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  fake = await startFakeHomeAssistant({ token: TOKEN, fossil: FOSSIL, meter: METER });
  browser = await launchBrowser();
  const signedIn = { username: USER, password: PASSWORD, headerLinks: HEADER_LINKS };
  sites = {
    // Today's figures, written just now.
    fresh: await startServer({ config: signedIn, cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE)) }),
    // Figures that stopped three days ago.
    stale: await startServer({
      config: signedIn,
      cache: (d) => writeCache(d, labelsEnding(new Date(), ZONE, { back: 3 }), { mtime: new Date(Date.now() - 3 * DAY_MS) }),
    }),
    empty: await startServer({ config: signedIn, cache: (d) => writeCache(d, []) }),
    firstRun: await startServer(),
  };
});

after(async () => {
  await browser?.close();
  for (const s of servers) s.stop();
  fake?.child.kill();
  for (const f of folders) f.remove();
});

// A server in a folder of its own, whose start-up refresh meets a closed port
// so that cache.json stays as written; `config`: null for a first run.
async function startServer({ config = null, cache = null } = {}) {
  const folder = makeWorkingFolder();
  folders.push(folder);
  if (config) {
    writeConfig(folder.path, { baseUrl: `http://127.0.0.1:${await freePort()}`, token: TOKEN, fossil: FOSSIL, meter: METER, name: NAME, ...config });
  }
  if (cache) cache(folder.path);
  const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
  servers.push(server);
  await server.start();
  server.folder = folder.path;
  return server;
}

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForEvent("load", { timeout: 30_000 }), page.locator(selector).click()]);
}

// What a visitor reads on the page, and what a screen reader says, but the
// parts in another language (the server's fixed English texts, the guide's
// list of languages) and code.
async function readable(page, lang) {
  return page.evaluate((lang) => {
    const body = document.body.cloneNode(true);
    const hidden = document.createElement("div");
    hidden.style.cssText = "position:absolute;left:-10000px;top:0;width:1000px";
    hidden.appendChild(body);
    document.documentElement.appendChild(hidden);
    for (const e of body.querySelectorAll("[lang], code, script, style, template")) {
      if (!e.matches("[lang]") || e.getAttribute("lang") !== lang) e.remove();
    }
    const attributes = [...body.querySelectorAll("[aria-label], [title], [alt]")].map((e) =>
      ["aria-label", "title", "alt"].map((a) => e.getAttribute(a) || "").join(" "),
    );
    const text = [body.innerText, ...attributes, document.title, document.querySelector('meta[name="description"]')?.content || ""].join("\n");
    hidden.remove();
    return text;
  }, lang);
}

async function englishLeft(page, lang) {
  const english = englishOnlyWords(lang);
  const text = await readable(page, lang);
  const left = [];
  for (const line of text.split("\n")) {
    const found = [...words(line)].filter((w) => english.has(w));
    if (found.length) left.push(`${found.join(", ")} in "${line.trim().slice(0, 120)}"`);
  }
  return left;
}

// The page's links to the theme's own pages and its forms: with `pinned`
// each must carry ?lang=<lang>, else none may; a link to the setup guide
// leads to the guide in `lang`. Links to other languages (hreflang) and
// those inside the server's fixed English texts are not the theme's.
async function linkProblems(page, { lang, pinned, origin }) {
  const targets = await page.evaluate(() => [
    ...[...document.querySelectorAll("a[href]")]
      .filter((a) => !a.hasAttribute("hreflang") && a.closest("[lang]") === document.documentElement)
      .map((a) => a.href),
    ...[...document.querySelectorAll("form[action]")].map((f) => f.action),
  ]);
  const problems = [];
  for (const target of targets) {
    const url = new URL(target);
    if (url.origin !== origin) continue;
    if (url.pathname.startsWith("/assets/docs")) {
      if (url.pathname !== `/assets/${guideFile(lang)}`) problems.push(`${target} is not the ${lang} guide`);
      continue;
    }
    if (!["/", "/admin", "/accuracy-notice", "/restart"].includes(url.pathname)) continue;
    const kept = url.searchParams.get("lang");
    if (pinned && kept !== lang) problems.push(`${target} does not keep lang=${lang}`);
    if (!pinned && kept !== null) problems.push(`${target} sets lang=${kept} on a page whose language the browser chose`);
  }
  return problems;
}

// Walks every page in `lang` (by ?lang= when `query`, else by the browser's
// language) and calls check(name, { rendered, guide }) on each.
async function walk(page, { lang, query, check }) {
  const q = query ? `?lang=${lang}` : "";
  const amp = query ? `&lang=${lang}` : "";
  const goto = async (url, name) => {
    const response = await page.goto(url, { waitUntil: "load" });
    assert.equal(response.status(), 200, `${name}: GET ${url} answered ${response.status()}`);
    const vary = response.headers().vary;
    if (!url.includes("/assets/")) {
      assert.equal(vary, query ? undefined : "Accept-Language", `${name}: Vary is ${vary}`);
    }
  };
  const fresh = sites.fresh;

  await goto(`${fresh.url}/${q}`, "dashboard");
  await page.locator("#dash-chart canvas").first().waitFor({ state: "visible", timeout: 5000 });
  await page.locator("#dash-days-box summary").click();
  const over = page.locator("#dash-chart .u-over");
  const box = await over.boundingBox();
  await over.click({ position: { x: box.width * 0.45, y: box.height * 0.8 } });
  await page.locator("#dash-pick").waitFor({ state: "visible", timeout: 5000 });
  await check("dashboard", { rendered: true });

  await goto(`${sites.stale.url}/${q}`, "stale dashboard");
  await page.locator("#dash-stale").waitFor({ state: "visible", timeout: 5000 });
  await check("dashboard (stale)", { rendered: true });
  await goto(`${sites.stale.url}/?kiosk${amp}`, "kiosk");
  await page.locator("#kiosk-clock").waitFor({ state: "attached", timeout: 5000 });
  await check("dashboard (kiosk)", { rendered: true });
  await goto(`${sites.empty.url}/${q}`, "dashboard without data");
  await check("dashboard (no data yet)", { rendered: true });

  await goto(`${fresh.url}/accuracy-notice${q}`, "accuracy notice");
  await check("accuracy notice", { rendered: true });
  // The header's guide link leads to this language's guide.
  const guide = await page.locator('.site-nav a[href*="assets/docs"]').getAttribute("href");
  await goto(new URL(guide, `${fresh.url}/`).href, "setup guide");
  await check("setup guide", { guide: true });

  await goto(`${fresh.url}/admin${q}`, "sign-in");
  await check("sign-in", { rendered: true });
  await page.locator("input[name=username]").fill(USER);
  await page.locator("input[name=password]").fill("wrong");
  await submitAndWait(page, "form button[type=submit]");
  await check("sign-in failed", { rendered: true });
  await page.locator("input[name=username]").fill(USER);
  await page.locator("input[name=password]").fill(PASSWORD);
  await submitAndWait(page, "form button[type=submit]");
  await page.locator("input[name=base_url]").waitFor({ state: "visible", timeout: 5000 });
  await check("admin panel", { rendered: true });
  await page.locator("input[name=fossil_percentage]").fill("sensor.unknown_one");
  await page.locator("input[name=base_url]").fill(fake.url);
  await submitAndWait(page, "#save");
  await page.locator("#save-hint").waitFor({ state: "visible", timeout: 5000 });
  await check("admin panel, failed save", { rendered: true });

  // While the restart page is checked it does not see the server come back.
  await page.route("**/healthz", (route) => route.abort());
  const back = fresh.restarted();
  await goto(`${fresh.url}/restart${q}`, "restart");
  await currentWatch.allow(/\/healthz$/, () => check("restart page", { rendered: true }));
  await page.unroute("**/healthz");
  // The page goes back to the panel in its language once the server is back.
  await watchAllowed(page, async () => {
    await back;
    await page.waitForURL(new RegExp(`/admin${query ? `\\?lang=${lang}` : ""}$`), { timeout: 20_000 });
  });

  // Each walk saves the same settings afresh: the last walk's saved file goes.
  rmSync(join(sites.firstRun.folder, "config.json"), { force: true });
  await goto(`${sites.firstRun.url}/${q}`, "first run");
  await check("first-run panel", { rendered: true });
  for (const [name, value] of Object.entries({ base_url: fake.url, api_key: TOKEN, fossil_percentage: FOSSIL, polled_smart_energy_summation: METER, name: NAME, username: USER })) {
    await page.locator(`input[name=${name}]`).fill(value);
  }
  await page.locator("input[name=password]").fill(PASSWORD);
  await page.locator("input[name=keep_old_password]").uncheck();
  await submitAndWait(page, "#save");
  await page.locator(".alert-success").waitFor({ state: "visible", timeout: 5000 });
  await check("first-run panel, saved", { rendered: true });
}

// The restart page's checks of the server fail while it is away.
let currentWatch = null;
async function watchAllowed(page, fn) {
  await currentWatch.allow(/\/admin(\?lang=\w+)?$|\/healthz$|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/, fn);
  currentWatch.take();
}

async function openPage({ locale, colorScheme = "light" }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: ZONE, locale, colorScheme });
  const page = await context.newPage();
  currentWatch = new PageWatch(page);
  return { context, page, watch: currentWatch };
}

function noProblems(watch, where) {
  const problems = watch.take();
  assert.deepEqual(problems, [], `${where}:\n  ${problems.join("\n  ")}`);
}

for (const [locale, lang] of [["de-DE", "de"], ["nb-NO", "nb"]]) {
  test(`a ${locale} browser gets every page in ${lang}, with no English left`, async () => {
    const { context, page, watch } = await openPage({ locale });
    try {
      await walk(page, {
        lang,
        query: false,
        check: async (name, { guide = false }) => {
          assert.equal(await page.evaluate(() => document.documentElement.lang), lang, `${name}: <html lang> is not ${lang}`);
          const left = await englishLeft(page, lang);
          assert.deepEqual(left, [], `${name} in ${lang} has English left:\n  ${left.join("\n  ")}`);
          // A rendered page's links leave the language to the browser; a
          // guide in another language keeps its own.
          const links = await linkProblems(page, { lang, pinned: guide, origin: new URL(page.url()).origin });
          assert.deepEqual(links, [], `${name}:\n  ${links.join("\n  ")}`);
          noProblems(watch, `${name} in ${lang}`);
          if (name === "dashboard" && lang === "de") {
            await page.screenshot({ path: join(SCREENSHOTS, "dashboard-de-1280.png"), fullPage: true });
          }
        },
      });
      // Dates, weekdays and numbers follow the page's language.
      await page.goto(`${sites.fresh.url}/`);
      const figure = await page.locator(".dash-number").first().innerText();
      assert.match(figure, /^\d+,\d{2}$/, `a figure reads ${figure} in ${lang}`);
    } finally {
      await context.close();
    }
  });
}

// Each language by ?lang= on a German browser: the query wins over the
// browser, every link keeps it, no English is left, and axe-core finds no
// violation on any page, in light and in dark.
test("?lang= chooses any language over the browser's, links keep it, and axe-core finds no violation", async () => {
  const report = [];
  for (const lang of ["fr", ...LANGUAGES.filter((l) => l !== "fr")]) {
    let pages = 0;
    let violationCount = 0;
    const { context, page, watch } = await openPage({ locale: "de-DE" });
    try {
      await walk(page, {
        lang,
        query: true,
        check: async (name, { guide = false }) => {
          pages++;
          assert.equal(await page.evaluate(() => document.documentElement.lang), lang, `${name}: <html lang> is not ${lang}`);
          if (lang !== "en") {
            const left = await englishLeft(page, lang);
            assert.deepEqual(left, [], `${name} in ${lang} has English left:\n  ${left.join("\n  ")}`);
          }
          // The English guide leaves the pages' language to the browser.
          const pinned = !(guide && lang === "en");
          const links = await linkProblems(page, { lang, pinned, origin: new URL(page.url()).origin });
          assert.deepEqual(links, [], `${name} with ?lang=${lang}:\n  ${links.join("\n  ")}`);
          for (const colorScheme of ["light", "dark"]) {
            await page.emulateMedia({ colorScheme });
            // The colours change with a transition: judge them once it ended.
            await page.evaluate(() =>
              Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)),
            );
            const violations = await axeViolations(page);
            violationCount += violations.length;
            assert.deepEqual(violations, [], `axe-core on ${name} in ${lang} (${colorScheme}):\n  ${violations.join("\n  ")}`);
          }
          await page.emulateMedia({ colorScheme: "light" });
          noProblems(watch, `${name} with ?lang=${lang}`);
        },
      });
      // Numbers follow the page's language, not the German browser's.
      await page.goto(`${sites.fresh.url}/?lang=${lang}`);
      const separator = new Intl.NumberFormat(lang).formatToParts(1.5).find((p) => p.type === "decimal").value;
      const figure = await page.locator(".dash-number").first().innerText();
      assert.match(figure, new RegExp(`^\\d+\\${separator}\\d{2}$`), `a figure reads ${figure} with ?lang=${lang}`);
      // Following the header's link keeps the language too.
      await Promise.all([page.waitForEvent("load"), page.locator('.site-nav a[href*="admin"]').click()]);
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang, `the header's admin link loses ?lang=${lang}`);
    } finally {
      await context.close();
    }
    report.push(`${lang}: ${violationCount} violations on ${pages} pages, each in light and in dark`);
  }
  console.log(`axe-core results:\n  ${report.join("\n  ")}`);
});

// Translations are longer than the English: on a 320 px phone no word of
// any language breaks inside (where no hyphen or address allows it), and no
// page scrolls sideways.
test("on a 320 px phone no page in any language breaks a word or scrolls sideways", async () => {
  const context = await browser.newContext({ viewport: { width: 320, height: 700 }, timezoneId: ZONE, locale: "de-DE" });
  const page = await context.newPage();
  const watch = new PageWatch(page);
  try {
    for (const lang of LANGUAGES) {
      const pages = [
        ["dashboard", `${sites.fresh.url}/?lang=${lang}`],
        ["kiosk", `${sites.stale.url}/?kiosk&lang=${lang}`],
        ["accuracy notice", `${sites.fresh.url}/accuracy-notice?lang=${lang}`],
        ["sign-in", `${sites.fresh.url}/admin?lang=${lang}`],
        ["first-run panel", `${sites.firstRun.url}/?lang=${lang}`],
        ["setup guide", `${sites.fresh.url}/assets/${guideFile(lang)}`],
      ];
      for (const [name, url] of pages) {
        await page.goto(url, { waitUntil: "load" });
        const { broken, scrollWidth, width } = await page.evaluate(() => {
          const broken = [];
          const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            if (node.parentElement.closest("code")) continue;
            for (const m of node.data.matchAll(/[^\s\-/]+/g)) {
              const range = document.createRange();
              range.setStart(node, m.index);
              range.setEnd(node, m.index + m[0].length);
              const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              if (lines.size > 1) broken.push(m[0]);
            }
          }
          return { broken, scrollWidth: document.documentElement.scrollWidth, width: window.innerWidth };
        });
        assert.deepEqual(broken, [], `${name} in ${lang} at 320 px breaks words inside`);
        assert.ok(scrollWidth <= width, `${name} in ${lang} at 320 px is ${scrollWidth} px wide`);
      }
    }
    noProblems(watch, "the pages at 320 px");
  } finally {
    await context.close();
  }
});
