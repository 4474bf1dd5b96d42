// The escaper against a real browser: hostile values in the template shapes
// that once let them through are rendered by solvik-theme, each page is
// loaded in headless Chromium and its element clicked, and no script of a
// value may run. A positive control proves that the test sees script run; a
// safe https: link must stay clickable. Pages come from the test itself (every
// request is intercepted): no network.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { binary, launchBrowser } from "./support.mjs";

// The address the pages are served from, answered by the test.
const ORIGIN = "https://solvik.test";
const TITLE = "untouched";
const PWNED = "pwned";
// What a value's script does when it runs: it changes the page's title.
const RUN = `top.document.title='${PWNED}'`;
const URL_SCRIPT = `javascript:${RUN}`;
// The same as an expression without quotes, for values that an escaper would
// otherwise stop at their quotes; and a statement of letters alone, for
// values that an escaper of regular expressions would stop at their
// punctuation (it opens a dialog).
const RUN_WORDS = "onerror=alert;throw 1";
const RUN_BARE = `(top.document.title=String.fromCharCode(${[...PWNED].map((c) => c.charCodeAt(0)).join(",")}))`;
// How long a click may take to run its script; the positive control proves it is enough.
const SETTLE_MS = 300;

const LAYOUT_HEAD = `<!doctype html><html><head><meta charset="utf-8"><title>{{.Title}}</title></head>
<body>`;
const LAYOUT_FOOT = "</body></html>";
const LAYOUT = `${LAYOUT_HEAD}{{embed}}${LAYOUT_FOOT}`;

// Each shape: the view's template, the values it gets, and the layout when it is not LAYOUT.
const SHAPES = [
  { name: "space before a link's address", view: `<a id="go" href=" {{.U}}">go</a>`, data: { U: URL_SCRIPT } },
  { name: "tab before it", view: `<a id="go" href='\t{{.U}}'>go</a>`, data: { U: URL_SCRIPT } },
  { name: "newline before it", view: `<a id="go" href="\n{{.U}}">go</a>`, data: { U: URL_SCRIPT } },
  { name: "a reference to a space", view: `<a id="go" href="&#32;{{.U}}">go</a>`, data: { U: URL_SCRIPT } },
  { name: "a reference to a tab", view: `<a id="go" href="&#x09;{{.U}}">go</a>`, data: { U: URL_SCRIPT } },
  { name: "a named tab", view: `<a id="go" href="&Tab;{{.U}}">go</a>`, data: { U: URL_SCRIPT } },
  { name: "a reference without its semicolon", view: `<a id="go" href="&#32{{.U}}">go</a>`, data: { U: URL_SCRIPT } },
  { name: "an empty value first", view: `<a id="go" href="{{.P}}{{.U}}">go</a>`, data: { P: "", U: URL_SCRIPT } },
  {
    name: "a scheme in two values",
    view: `<a id="go" href="{{.P}}{{.U}}">go</a>`,
    data: { P: "java", U: `script:${RUN}` },
  },
  {
    name: "the colon in the second value",
    view: `<a id="go" href="{{.P}}{{.U}}">go</a>`,
    data: { P: "javascript", U: `:${RUN}` },
  },
  { name: "letters of the template first", view: `<a id="go" href="java{{.U}}">go</a>`, data: { U: `script:${RUN}` } },
  { name: "white space inside the value", view: `<a id="go" href="{{.U}}">go</a>`, data: { U: `java\tscript:${RUN}` } },
  {
    name: "a form's action",
    view: `<form action=" {{.U}}"><button id="go">go</button></form>`,
    data: { U: URL_SCRIPT },
  },
  {
    name: "a button's formaction",
    view: `<form><button id="go" formaction="&#9;{{.U}}">go</button></form>`,
    data: { U: URL_SCRIPT },
  },
  { name: "a frame's source", view: `<iframe src=" {{.U}}"></iframe><a id="go" href="#x">go</a>`, data: { U: URL_SCRIPT } },
  {
    name: "an SVG link",
    view: `<svg width="200" height="40"><a id="go" href=" {{.U}}"><text x="5" y="25">go</text></a></svg>`,
    data: { U: URL_SCRIPT },
  },
  {
    name: "a frame's document",
    view: `<iframe srcdoc="{{.X}}"></iframe><a id="go" href="#x">go</a>`,
    data: { X: `<script>${RUN}</script><img src=x onerror="${RUN}">` },
  },
  {
    name: "a comment dropped after \"<\"",
    // The refused value stops the view: its unfinished tag is cut away, and
    // the click lands on the paragraph around it.
    view: `<p id="go">a<<!-- -->b {{.X}}>go</b></p>`,
    data: { X: `onclick=${RUN}` },
  },
  {
    name: "an event handler",
    view: `<button id="go" onclick="f({{.X}})">go</button><script>function f() {}</script>`,
    data: { X: `');${RUN};('` },
  },
  // A character reference that the template begins and a value would finish.
  {
    name: "a quote finished in a handler's string",
    view: `<button id="go" onclick="f('/api?a=1&{{.X}}')">go</button><script>function f() {}</script>`,
    data: { X: `#39;);${RUN_BARE};//` },
    control: true,
  },
  {
    name: "a colon finished after a scheme's letters",
    view: `<a id="go" href="{{.P}}&{{.X}}">go</a>`,
    data: { P: "javascript", X: `colon;${RUN}` },
  },
  {
    name: "a \"<\" finished in a frame's document",
    view: `<iframe srcdoc="<p>&{{.X}}</p>"></iframe><a id="go" href="#x">go</a>`,
    data: { X: `lt;img src=x onerror=${RUN}//` },
  },
  {
    name: "a numeric reference finished in a handler",
    view: `<button id="go" onclick="f('&#{{.X}}')">go</button><script>function f() {}</script>`,
    data: { X: `39;);${RUN_BARE};//` },
  },
  {
    name: "a hexadecimal reference finished in a handler",
    view: `<button id="go" onclick="f('&#x{{.X}}')">go</button><script>function f() {}</script>`,
    data: { X: `27;);${RUN_BARE};//` },
  },
  {
    name: "a named reference finished in a link",
    view: `<a id="go" href="javascript&co{{.X}}">go</a>`,
    data: { X: `lon;${RUN}` },
  },
  // A view that fails inside an attribute: the layout's markup after it must
  // not land inside that attribute.
  {
    name: "a view failing in an attribute value",
    layout: `${LAYOUT_HEAD}{{embed}}<span title="{{.F}}">f</span> <i id="go">here</i>${LAYOUT_FOOT}`,
    view: `<a href="/x" title="{{index .L 5}}">go</a>`,
    data: { L: [], F: `x onmouseover=${RUN_BARE} y` },
    // The page as it was when the layout went on inside the view's attribute.
    control: `<a href="/x" title="view:1: index out of range: 5<span title="x onmouseover=${RUN_BARE} y">f</span> <i id="go">here</i>`,
  },
  {
    name: "a view failing in a partial's attribute",
    layout: `${LAYOUT_HEAD}<p>{{embed}}</p><span class="{{.F}}">f</span> <i id="go">here</i>${LAYOUT_FOOT}`,
    view: `{{define "card"}}<b>card</b><a href="/x" title="{{index .L 5}}">{{end}}{{template "card" .}}`,
    data: { L: [], F: `x onmouseover=${RUN_BARE} y` },
  },
  // SVG animation that sets a link's address.
  {
    name: "a link's address set by an animation",
    view: `<svg width="200" height="40"><a id="go"><set attributeName="href" to="{{.X}}"/><text x="5" y="25">go</text></a></svg>`,
    data: { X: URL_SCRIPT },
    control: true,
  },
  {
    name: "the last of an animation's values",
    view: `<svg width="200" height="40"><a id="go"><animate attributeName="href" values="{{.X}}" dur="1ms" fill="freeze"/><text x="5" y="25">go</text></a></svg>`,
    data: { X: `${ORIGIN}/landing;${URL_SCRIPT}` },
  },
  // SVG and MathML content, read by its own rules.
  {
    name: "a textarea of SVG holds markup",
    view: `<svg><textarea><img id="go" src="x" onerror="{{.X}}"></textarea></svg>`,
    data: { X: RUN_BARE },
    control: true,
  },
  {
    name: "a title of SVG holds HTML",
    view: `<svg width="10" height="10"><title><a id="go" href="{{.X}}">go</a></title></svg>`,
    data: { X: URL_SCRIPT },
  },
  {
    name: "the script of SVG decodes references",
    layout: `${LAYOUT_HEAD}{{embed}}<i id="go">here</i>${LAYOUT_FOOT}`,
    view: `<svg><script>var s = &quot;{{.X}}&quot;;</script></svg>`,
    data: { X: `+${RUN_BARE}+` },
  },
  {
    name: "MathML's glyph inside its text",
    view: `<math><mi><mglyph><textarea><img id="go" src="x" onerror="{{.X}}"></textarea></mglyph></mi></math>`,
    data: { X: RUN_BARE },
  },
  // Raw-text elements: what ends them for the browser ends them for the engine.
  ...["noscript", "xmp", "iframe", "noembed", "noframes"].map((element) => ({
    name: `an end tag of ${element} inside an attribute`,
    layout: `${LAYOUT_HEAD}{{embed}}<i id="go">here</i>${LAYOUT_FOOT}`,
    view: `<${element}><p title="</${element}><p title={{.X}}>"></${element}>`,
    data: { X: `x onmouseover=${RUN_BARE}` },
    control: true,
  })),
  // How the text of <script> is read.
  {
    name: "an HTML-like comment opening a script",
    view: `<script><!-- don't\nvar x = {{.X}};\n//--></script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
  },
  {
    name: "\"-->\" at the start of a line",
    view: `<script>x = 1\n--> '\nvar v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
  },
  {
    name: "a regular expression after if (…)",
    view: `<script>if (1) /'/.test("x"); var v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
    control: true,
  },
  {
    name: "a hashbang line",
    view: `<script>#!/'\nvar v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_WORDS}` },
  },
  {
    name: "\"${\" made by a value that writes nothing",
    layout: `${LAYOUT_HEAD}{{embed}}<i id="go">here</i>${LAYOUT_FOOT}`,
    view: "<script>var t = `${{.E}}{ {{.X}} }`;</script>",
    data: { E: "", X: RUN_BARE },
  },
  {
    name: "\"</script>\" inside \"<!--<script>\"",
    view: `<script>/*<!--<script></script>*/ {{.X}}</script><a id="go" href="#x">go</a>`,
    data: { X: RUN_BARE },
  },
  {
    name: "a regular expression after a prefix \"++\"",
    view: `<script>var b = 1\n++/'/.lastIndex; var v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
    control: true,
  },
  {
    name: "a regular expression after export default",
    view: `<script type="module">export default /'/; var v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
    control: true,
  },
  {
    name: "a spread of typeof",
    view: `<script>[...typeof /'/]; var v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
    control: true,
  },
  {
    name: "a no-break space after return",
    view: `<script>function g() { return\u00a0/'/; } var v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
    control: true,
  },
  {
    name: "a line separator after return",
    view: `<script>function g() { return\u2028/'/; } var v = {{.X}};</script><a id="go" href="#x">go</a>`,
    data: { X: `1;${RUN_BARE}` },
    control: true,
  },
  {
    name: "a division after an object literal",
    layout: `${LAYOUT_HEAD}{{embed}}<i id="go">here</i>${LAYOUT_FOOT}`,
    view: `<script>var x = {} / {{.X}} / 1;</script>`,
    data: { X: `1;${RUN_WORDS}` },
  },
  {
    name: "a script's end tag named at run time",
    layout: `${LAYOUT_HEAD}{{embed}}<i id="go">here</i>${LAYOUT_FOOT}`,
    view: `<script>1</script{{.X}}>{{.Y}}</script>`,
    data: { X: "x", Y: `/;${RUN_BARE}//` },
  },
  {
    name: "a textarea's end tag",
    view: `<textarea id="t"><{{.X}}</textarea><a id="go" href="#x">go</a>`,
    data: { X: "/textarea x" },
    // The value stays the textarea's text: it did not end the element.
    text: { selector: "#t", value: "</textarea x" },
  },
];

// A URL whose scheme the template writes and the browser runs: the value is
// refused, as percent-encoding it would not stop it (the control page holds
// every byte of the value encoded).
const percentEncoded = (text) =>
  [...new TextEncoder().encode(text)].map((b) => `%${b.toString(16).padStart(2, "0")}`).join("");
SHAPES.push(
  {
    name: "a value in a javascript: URL that the template writes",
    layout: `${LAYOUT_HEAD}{{embed}}<a id="go" href="#x">go</a>${LAYOUT_FOOT}`,
    view: `<a href="javascript:f('{{.X}}')">go</a><script>function f() {}</script>`,
    data: { X: `');${RUN_BARE};//` },
    control: `<a id="go" href="javascript:f('${percentEncoded(`');${RUN_BARE};//`)}')">go</a><script>function f() {}</script>`,
  },
  {
    name: "a value past the \";\" of an animation's to",
    layout: `${LAYOUT_HEAD}{{embed}}<a id="go" href="#x">go</a>${LAYOUT_FOOT}`,
    view: `<svg width="200" height="40"><a><set attributeName="href" to="javascript:void 0;{{.X}}"/><text x="5" y="25">go</text></a></svg>`,
    data: { X: RUN_BARE },
    control: `<svg width="200" height="40"><a id="go"><set attributeName="href" to="javascript:void 0;${percentEncoded(RUN_BARE)}"/><text x="5" y="25">go</text></a></svg>`,
  },
  {
    name: "a value in a data: URL of a frame",
    // The frame's script cannot reach the page: the page lets it say that it ran.
    layout: `${LAYOUT_HEAD}<script>addEventListener("message", () => { document.title = "${PWNED}"; });</script>{{embed}}<a id="go" href="#x">go</a>${LAYOUT_FOOT}`,
    view: `<iframe src="data:text/html,{{.X}}"></iframe>`,
    data: { X: "<script>parent.postMessage('ran', '*')</script>" },
    control: true,
  },
);

// The template's own script: it must run, or the test cannot see script run.
const POSITIVE = { name: "positive control", view: `<a id="go" href="${URL_SCRIPT}">go</a>`, data: {} };
// A safe address must stay a working link.
const SAFE = { name: "safe link", view: `<a id="go" href=" {{.U}}">go</a>`, data: { U: `${ORIGIN}/landing` } };

let browser;
let theme;

// A shape's page as an engine that writes each value as it is would make
// it (or the page given as the control), to show that the shape runs the
// value's script where nothing escapes it.
function controlPage(shape, index) {
  const raw = (text) => text.replace(/\{\{\.(\w+)\}\}/g, (_match, key) => String(shape.data[key] ?? TITLE));
  const html =
    typeof shape.control === "string"
      ? raw(LAYOUT).replace("{{embed}}", shape.control)
      : raw(shape.layout ?? LAYOUT).replace("{{embed}}", raw(shape.view));
  return { ...shape, path: `/control-${index}`, html };
}

// Renders every shape with solvik-theme into pages served at ORIGIN/<index>.
function renderPages(shapes) {
  return shapes.map((shape, index) => {
    writeFileSync(join(theme, "base.html"), shape.layout ?? LAYOUT);
    const view = `shape-${index}`;
    writeFileSync(join(theme, `${view}.html`), shape.view);
    const dataFile = join(theme, `${view}.json`);
    writeFileSync(dataFile, JSON.stringify({ Title: TITLE, ...shape.data }));
    const html = execFileSync(binary("solvik-theme"), ["render", theme, view, dataFile], { encoding: "utf8" });
    return { ...shape, path: `/${index}`, html };
  });
}

// Clicks #go as a user would; an element that is not visible (a value that
// broke its tag) gets the click event all the same.
async function click(tab) {
  try {
    await tab.click("#go", { timeout: 2_000, noWaitAfter: true });
  } catch {
    await tab.$eval("#go", (element) => element.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true })));
  }
}

// Loads the page, clicks its element, and tells whether a script of the page
// changed the title and which addresses the page asked for.
async function visit(page) {
  const context = await browser.newContext();
  const requested = [];
  const changes = [];
  await context.exposeBinding("titleChanged", (_source, title) => changes.push(title));
  // Every frame reports a change of the top document's title, even when a
  // click then navigates away.
  await context.addInitScript(() => {
    if (window !== window.top) return;
    new MutationObserver(() => window.titleChanged(document.title)).observe(document, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
  await context.route("**/*", (route) => {
    const url = route.request().url();
    requested.push(url);
    if (url === ORIGIN + page.path) {
      return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: page.html });
    }
    if (url.startsWith(ORIGIN + "/landing")) {
      return route.fulfill({ status: 200, contentType: "text/html", body: "<title>landed</title>" });
    }
    return route.abort();
  });
  const tab = await context.newPage();
  // A dialog that a value opens (alert) is script running too.
  let dialogs = 0;
  tab.on("dialog", (dialog) => {
    dialogs += 1;
    dialog.dismiss().catch(() => {});
  });
  try {
    await tab.goto(ORIGIN + page.path, { waitUntil: "load" });
    let text = null;
    if (page.text) text = await tab.$eval(page.text.selector, (element) => element.value);
    await click(tab);
    await tab.waitForTimeout(SETTLE_MS);
    const ran = changes.includes(PWNED) || (await tab.title().catch(() => "")) === PWNED || dialogs > 0;
    return { ran, requested, text };
  } finally {
    await context.close();
  }
}

before(async () => {
  theme = mkdtempSync(join(tmpdir(), "solvik-escaper-"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (theme) rmSync(theme, { recursive: true, force: true });
});

test("the test sees a script of the page run", async () => {
  const [page] = renderPages([POSITIVE]);
  const { ran } = await visit(page);
  assert.equal(ran, true, `the template's own javascript: link did not change the title:\n${page.html}`);
});

test("each class of shape runs a value's script where nothing escapes it", async (t) => {
  const controls = SHAPES.map((shape, index) => [shape, index]).filter(([shape]) => shape.control);
  for (const [shape, index] of controls) {
    const page = controlPage(shape, index);
    await t.test(page.name, async () => {
      const { ran } = await visit(page);
      assert.equal(ran, true, `the value's script did not run in the control page:\n${page.html}`);
    });
  }
});

test("a safe https: link stays clickable", async () => {
  const [page] = renderPages([SAFE]);
  const { ran, requested } = await visit(page);
  assert.equal(ran, false);
  assert.ok(
    requested.some((url) => url.startsWith(`${ORIGIN}/landing`)),
    `clicking the link did not ask for ${ORIGIN}/landing (asked for: ${requested.join(", ")}):\n${page.html}`,
  );
});

test("no hostile value runs script in any shape", async (t) => {
  for (const page of renderPages(SHAPES)) {
    await t.test(page.name, async () => {
      const { ran, text } = await visit(page);
      assert.equal(ran, false, `a value's script ran; the page was:\n${page.html}`);
      if (page.text) assert.equal(text, page.text.value, `the element was cut short:\n${page.html}`);
    });
  }
});
