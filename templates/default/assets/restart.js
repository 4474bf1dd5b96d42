// The restart page: waits for the old process to end, then goes back to the
// admin panel (in the page's language) as soon as the new one answers. The new process fetches the
// week before it listens (two Home Assistant queries of up to 60 s each), so
// the help for a server that does not come back appears only after that.
//
// Addresses are relative to the page, so that this works under the path
// prefix of a reverse proxy or of Home Assistant. Only the server's own health
// answer, 200 with the body "ok", counts as "back": a proxy in front answers
// 502, 503 or 504 (or a page of its own) while Solvik is away, and that is
// still "restarting".
(function () {
  "use strict";

  // The old process answers for about a second after the restart request.
  var OLD_PROCESS_MS = 4000;
  // Two queries of 60 s, the start itself, and some slack.
  var HELP_AFTER_MS = 150 * 1000;
  // One check that gets no answer (a proxy that waits for the server) is
  // given up after this long, and the next one starts.
  var CHECK_TIMEOUT_MS = 5000;

  var started = Date.now();
  var sawDown = false;
  var help = document.getElementById("restart-help");

  // The admin panel in the page's language: the help's link keeps ?lang=.
  function adminAddress() {
    var link = document.getElementById("restart-admin");
    return link && link.href ? link.href : "./admin";
  }

  // Resolves true when the server itself answered that it serves.
  function serving() {
    var controller = window.AbortController ? new window.AbortController() : null;
    var timer = controller ? window.setTimeout(function () { controller.abort(); }, CHECK_TIMEOUT_MS) : 0;
    var options = { cache: "no-store", credentials: "same-origin" };
    if (controller) options.signal = controller.signal;
    return window
      .fetch("./healthz", options)
      .then(function (response) {
        if (response.status !== 200) return false;
        return response.text().then(function (body) {
          return body === "ok";
        });
      })
      .then(
        function (ok) {
          window.clearTimeout(timer);
          return ok;
        },
        function () {
          window.clearTimeout(timer);
          return false;
        },
      );
  }

  function check() {
    serving().then(function (ok) {
      if (ok) {
        // Count an answer only once the server was seen gone, or well after
        // the old process must have ended.
        if (sawDown || Date.now() - started > OLD_PROCESS_MS) {
          window.location.replace(adminAddress());
        } else {
          window.setTimeout(check, 500);
        }
        return;
      }
      sawDown = true;
      if (Date.now() - started > HELP_AFTER_MS && help) help.hidden = false;
      window.setTimeout(check, 1000);
    });
  }
  window.setTimeout(check, 1500);
})();
