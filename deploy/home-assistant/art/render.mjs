// Renders the add-on's icon and logo from their SVG sources in this folder
// with headless Chromium, into the add-on folder (solvik/icon.png,
// solvik/logo.png), each at its SVG's own size on a transparent background.
//   node deploy/home-assistant/art/render.mjs
// Run it again after changing an SVG, and commit the PNG files with it.

import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { launchBrowser } from "../../../tests/browser/support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const IMAGES = [
  { svg: "icon.svg", png: "icon.png" },
  { svg: "logo.svg", png: "logo.png" },
];

const browser = await launchBrowser();
try {
  for (const image of IMAGES) {
    const svg = readFileSync(join(here, image.svg), "utf8");
    const width = Number(/width="(\d+)"/.exec(svg)[1]);
    const height = Number(/height="(\d+)"/.exec(svg)[1]);
    const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 1 });
    await page.setContent(`<!doctype html><style>html,body{margin:0;background:transparent}svg{display:block}</style>${svg}`);
    const out = join(here, "..", "solvik", image.png);
    await page.screenshot({ path: out, omitBackground: true, clip: { x: 0, y: 0, width, height } });
    await page.close();
    console.log(`${out}: ${width}x${height}`);
  }
} finally {
  await browser.close();
}
