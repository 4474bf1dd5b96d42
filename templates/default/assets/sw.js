// The default theme's service worker. The server serves this file as
// ./sw.js, beside the dashboard, so that it looks after the dashboard's folder
// (also under a path prefix). It keeps the last dashboard and the theme's
// assets, so that a wall tablet whose server is away shows the last week, with
// the page's own banners, instead of the browser's error page:
// - opening the dashboard (the folder itself, with any query) and every file
//   under assets/: from the network first; a good answer replaces the kept
//   copy; only when the network fails, or a proxy in front of Solvik answers
//   for it (502, 503, 504: Solvik is away), the kept copy;
// - a page is kept only when it is the dashboard (a proxy's own page, such as
//   a maintenance notice, is shown but never kept);
// - everything else (the admin panel, sign-in, restart, the data routes) and
//   every request but GET: left alone, so never kept and never served old;
// - an answer that says "no-store" (the admin panel, which is the home page
//   on a first run) is passed on and never kept.
// The dashboard (dashboard.js) registers it and, on its first visit, when its
// own files came before this worker, names them in a message {keep: [urls]}.
"use strict";

var CACHE = "solvik-1";
// Copies of the dashboard kept, one per address ("./?kiosk", "./"), the
// oldest dropped first; a message names at most this many files.
var PAGES_KEPT = 4;
var KEEP_AT_MOST = 64;

var scope = new URL(self.registration.scope);
var assetsPath = scope.pathname + "assets/";

// "page", "asset", or null for what this worker leaves alone.
function kindOf(url) {
  if (url.origin !== scope.origin) return null;
  if (url.pathname === scope.pathname) return "page";
  if (url.pathname.indexOf(assetsPath) === 0) return "asset";
  return null;
}

// The kept copy's key: a page by its whole address (queries may change the
// page one day), an asset without its query.
function keyOf(url, kind) {
  var key = new URL(url.href);
  key.hash = "";
  if (kind === "asset") key.search = "";
  return key.href;
}

// The mark of the dashboard's page (index.html's root element).
var DASHBOARD_MARK = 'id="dashboard"';
// Answers of a proxy whose upstream, Solvik, is away.
var PROXY_AWAY = [502, 503, 504];

function keepable(response, kind) {
  if (!response || response.status !== 200 || response.type !== "basic") return false;
  if (/no-store/i.test(response.headers.get("Cache-Control") || "")) return false;
  return kind !== "page" || /^text\/html/i.test(response.headers.get("Content-Type") || "");
}

// Keeps an answer that keepable() passed; a page only when it is the dashboard.
function keep(key, response, kind) {
  var stored =
    kind !== "page"
      ? Promise.resolve(response)
      : response.text().then(function (text) {
          if (text.indexOf(DASHBOARD_MARK) < 0) return null;
          return new Response(text, { status: response.status, statusText: response.statusText, headers: response.headers });
        });
  return stored
    .then(function (copy) {
      if (!copy) return null;
      return caches.open(CACHE).then(function (cache) {
        return cache.put(key, copy).then(function () {
          return kind === "page" ? dropOldPages(cache) : null;
        });
      });
    })
    .catch(function () {
      // a full or refused store: the network still answers
    });
}

function keptPages(cache) {
  return cache.keys().then(function (requests) {
    return requests.filter(function (request) {
      return new URL(request.url).pathname === scope.pathname;
    });
  });
}

function dropOldPages(cache) {
  return keptPages(cache).then(function (pages) {
    return Promise.all(
      pages.slice(0, Math.max(0, pages.length - PAGES_KEPT)).map(function (request) {
        return cache.delete(request);
      }),
    );
  });
}

// The kept copy for a request that the network did not answer: the same
// address, else (for the dashboard) the newest copy under any query.
function kept(key, kind) {
  return caches.open(CACHE).then(function (cache) {
    return cache.match(key, { ignoreVary: true }).then(function (hit) {
      if (hit || kind !== "page") return hit;
      return keptPages(cache).then(function (pages) {
        return pages.length ? cache.match(pages[pages.length - 1], { ignoreVary: true }) : undefined;
      });
    });
  });
}

self.addEventListener("fetch", function (event) {
  var request = event.request;
  if (request.method !== "GET" || request.headers.has("Range")) return;
  var url = new URL(request.url);
  var kind = kindOf(url);
  // The dashboard only as a page opened; the page's own checks of the
  // server (dashboard.js) must see the network's answer.
  if (!kind || (kind === "page" && request.mode !== "navigate")) return;
  var key = keyOf(url, kind);
  event.respondWith(
    fetch(request).then(
      function (response) {
        if (PROXY_AWAY.indexOf(response.status) >= 0) {
          return kept(key, kind).then(function (hit) {
            return hit || response;
          });
        }
        if (keepable(response, kind)) event.waitUntil(keep(key, response.clone(), kind));
        return response;
      },
      function (failure) {
        return kept(key, kind).then(function (hit) {
          if (hit) return hit;
          throw failure;
        });
      },
    ),
  );
});

self.addEventListener("message", function (event) {
  var urls = event.data && event.data.keep;
  if (!Array.isArray(urls)) return;
  event.waitUntil(
    Promise.all(
      urls.slice(0, KEEP_AT_MOST).map(function (text) {
        var url;
        try {
          url = new URL(String(text), scope);
        } catch (e) {
          return null;
        }
        var kind = kindOf(url);
        if (!kind) return null;
        var key = keyOf(url, kind);
        return fetch(key, { credentials: "same-origin" }).then(
          function (response) {
            return keepable(response, kind) ? keep(key, response, kind) : null;
          },
          function () {
            return null;
          },
        );
      }),
    ),
  );
});

self.addEventListener("install", function () {
  self.skipWaiting();
});

// A new worker takes over the open pages at once, and drops what an older
// one kept under another name.
self.addEventListener("activate", function (event) {
  event.waitUntil(
    caches
      .keys()
      .then(function (names) {
        return Promise.all(
          names
            .filter(function (name) {
              return name.indexOf("solvik-") === 0 && name !== CACHE;
            })
            .map(function (name) {
              return caches.delete(name);
            }),
        );
      })
      .then(function () {
        return self.clients.claim();
      }),
  );
});
