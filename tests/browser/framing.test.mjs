// Who may put Solvik's pages in a frame, as Chromium enforces it. The admin
// pages (sign-in, panel, restart, the first-run home) may be framed by a page
// of their own origin only, as Home Assistant's ingress panel frames them; the
// dashboard may be framed by any page, as a household's Home Assistant
// dashboard shows it in a webpage card. The framing pages come from Solvik's
// own origin (answered by the test in place of the server), from the origin
// of the ingress stand-in in front of it (nginx, as Home Assistant frames an
// add-on's panel), and from a second loopback port (a server of the test);
// the framed pages are the real server's.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import {
  ReverseProxy,
  SupervisedServer,
  freePort,
  ingressLocation,
  labelsEnding,
  launchBrowser,
  makeWorkingFolder,
  writeCache,
  writeConfig,
} from "./support.mjs";

const ZONE = "Europe/Berlin";
// The page that frames; it is never a route of Solvik.
const FRAMING_PATH = "/framing-test-page";

let browser;
let other;
let otherUrl;
let configured;
let firstRun;
let ingress;
let ingressBase;
const folders = [];

// A page that frames `target` and says when the frame has loaded (a frame
// that the browser refuses loads its error page).
function framingPage(target) {
  return `<!doctype html><title>framing</title>
<iframe id="f" src="${target}" width="800" height="600" onload="window.frameLoaded = true"></iframe>`;
}

async function startServer(setUp) {
  const folder = makeWorkingFolder();
  folders.push(folder);
  setUp?.(folder.path);
  const server = new SupervisedServer({ cwd: folder.path, port: await freePort(), env: { TZ: ZONE } });
  await server.start();
  return server;
}

before(async () => {
  configured = await startServer((dir) => {
    writeConfig(dir, {
      baseUrl: "http://127.0.0.1:9", token: "t", fossil: "sensor.f", meter: "sensor.m",
      username: "household", password: "Framed 7", name: "Framed House",
    });
    writeCache(dir, labelsEnding(new Date(), ZONE));
  });
  firstRun = await startServer();
  const location = ingressLocation(`${configured.url}/`);
  ingress = await new ReverseProxy([location]).start();
  ingressBase = ingress.urlOf(location);
  other = createServer((req, res) => {
    const target = new URL(req.url, "http://x").searchParams.get("frame");
    res.writeHead(target ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(target ? framingPage(target) : "not here");
  });
  await new Promise((done) => other.listen(0, "127.0.0.1", done));
  otherUrl = `http://127.0.0.1:${other.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  other?.close();
  ingress?.stop();
  configured?.stop();
  firstRun?.stop();
  for (const f of folders) f.remove();
});

// Opens a page of `origin` that frames `target`, and tells whether the frame
// shows Solvik's page (its main element) or was refused: Chromium then loads
// its own error page into the frame.
async function frame(origin, target) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    let url;
    if (origin === "same") {
      url = new URL(FRAMING_PATH, target).href;
      await page.route(url, (route) =>
        route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: framingPage(target) }),
      );
    } else {
      url = `${otherUrl}/?frame=${encodeURIComponent(target)}`;
    }
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(() => window.frameLoaded === true);
    const child = page.mainFrame().childFrames()[0];
    const shown = child.url() === target && (await child.locator("main#main").count()) === 1;
    return { shown, refused: child.url().startsWith("chrome-error:"), frameUrl: child.url() };
  } finally {
    await context.close();
  }
}

test("admin pages are framed by their own origin only; the dashboard by any page", async (t) => {
  const cases = [
    { name: "sign-in framed by its own origin", server: () => configured, path: "/admin", from: "same", shown: true },
    { name: "sign-in framed by another port", server: () => configured, path: "/admin", from: "other", shown: false },
    { name: "sign-in through the ingress stand-in, framed by its origin", base: () => ingressBase, path: "admin", from: "same", shown: true },
    { name: "sign-in through the ingress stand-in, framed by another port", base: () => ingressBase, path: "admin", from: "other", shown: false },
    { name: "first-run home framed by its own origin", server: () => firstRun, path: "/", from: "same", shown: true },
    { name: "first-run home framed by another port", server: () => firstRun, path: "/", from: "other", shown: false },
    { name: "dashboard framed by another port", server: () => configured, path: "/", from: "other", shown: true },
    { name: "accuracy notice framed by another port", server: () => configured, path: "/accuracy-notice", from: "other", shown: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const target = c.base ? c.base() + c.path : c.server().url + c.path;
      const { shown, refused, frameUrl } = await frame(c.from, target);
      assert.equal(shown, c.shown, `${target} framed from ${c.from === "same" ? "its own origin" : otherUrl}: the frame ${shown ? "shows it" : `shows ${frameUrl}`}`);
      assert.equal(refused, !c.shown, `the frame shows ${frameUrl}`);
    });
  }
});
