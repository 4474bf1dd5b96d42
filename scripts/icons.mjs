// Draws the default theme's app icons: the leaf of the header's mark, white
// on the theme's green, as SVG, and renders the PNG sizes that home screens
// ask for from that SVG in Debian's Chromium. Run it after changing the
// drawing, and commit what it writes:
//
//   node scripts/icons.mjs
//
// Writes to templates/default/assets/: icon.svg (a rounded square, also the
// pages' favicon), icon-192.png and icon-512.png from it; icon-maskable-512.png
// (the square to the edges, the leaf inside the middle 80 % that launchers
// keep when they cut their own shape) and apple-touch-icon.png (180 px, the
// same full square: iOS rounds it itself and shows transparency as black).

import { writeFileSync } from "node:fs";
import { join } from "node:path";

const { launchBrowser, sourceDir } = await import("../tests/browser/support.mjs");

const assets = join(sourceDir, "templates", "default", "assets");
const GREEN = "#00664b";
const WHITE = "#ffffff";

// The mark of partials/header.html, in its 24-unit box: the leaf and its veins.
const LEAF = "M12 2.5c4.8 3.3 7.5 7 7.5 11a7.5 7.5 0 0 1-15 0c0-4 2.7-7.7 7.5-11Z";
const VEINS = "M12 21.5V11m0 4.5 3.2-3.2M12 13l-2.6-2.6";

// The icon on a 512-unit canvas: `corner` rounds the square (0: to the
// edges), `leaf` is the leaf's height in units.
function icon({ corner, leaf }) {
  const scale = leaf / 19;
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512">`,
    `<rect width="512" height="512" rx="${corner}" fill="${GREEN}"/>`,
    `<g transform="translate(256 256) scale(${scale}) translate(-12 -12)">`,
    `<path d="${LEAF}" fill="${WHITE}"/>`,
    `<path d="${VEINS}" fill="none" stroke="${GREEN}" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>`,
    `</g>`,
    `</svg>`,
    "",
  ].join("\n");
}

const rounded = icon({ corner: 112, leaf: 330 });
const square = icon({ corner: 0, leaf: 270 });

const outputs = [
  { file: "icon-192.png", svg: rounded, size: 192, transparent: true },
  { file: "icon-512.png", svg: rounded, size: 512, transparent: true },
  { file: "icon-maskable-512.png", svg: square, size: 512, transparent: false },
  { file: "apple-touch-icon.png", svg: square, size: 180, transparent: false },
];

writeFileSync(join(assets, "icon.svg"), rounded);
const browser = await launchBrowser();
try {
  for (const { file, svg, size, transparent } of outputs) {
    const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: 1 });
    const sized = svg.replace("<svg ", `<svg width="${size}" height="${size}" `);
    await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${sized}</body></html>`);
    await page.screenshot({ path: join(assets, file), omitBackground: transparent, clip: { x: 0, y: 0, width: size, height: size } });
    await page.close();
    console.log(`wrote ${file} (${size}x${size})`);
  }
} finally {
  await browser.close();
}
