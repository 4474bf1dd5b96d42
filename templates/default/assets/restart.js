// The restart page: waits for the old process to end, then goes back to the
// admin panel as soon as the new one answers. The new process fetches the
// week before it listens (two Home Assistant queries of up to 60 s each), so
// the help for a server that does not come back appears only after that.
(function () {
  "use strict";

  // The old process answers for about a second after the restart request.
  var OLD_PROCESS_MS = 4000;
  // Two queries of 60 s, the start itself, and some slack.
  var HELP_AFTER_MS = 150 * 1000;

  var started = Date.now();
  var sawDown = false;
  var help = document.getElementById("restart-help");
  function check() {
    window.fetch("/admin", { method: "HEAD", cache: "no-store", credentials: "same-origin" }).then(
      function () {
        // Count an answer only once the server was seen gone, or well after
        // the old process must have ended.
        if (sawDown || Date.now() - started > OLD_PROCESS_MS) {
          window.location.replace("/admin");
        } else {
          window.setTimeout(check, 500);
        }
      },
      function () {
        sawDown = true;
        if (Date.now() - started > HELP_AFTER_MS && help) help.hidden = false;
        window.setTimeout(check, 1000);
      },
    );
  }
  window.setTimeout(check, 1500);
})();
