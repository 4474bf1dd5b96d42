// The admin panel's help while it is used: typing a new password unticks
// "Keep the current password"; the access token can be shown; while a save
// runs (it waits for Home Assistant, up to a minute per sensor when Home
// Assistant does not answer) the button is disabled and says why; and a
// failed save gets a plain hint beside the raw error text, which stays in its
// details element. Every text it writes comes from the page (data-
// attributes), in the page's language.
(function () {
  "use strict";

  var keep = document.getElementById("keep_old_password");
  var password = document.getElementById("password");
  if (keep && password) {
    password.addEventListener("input", function () {
      if (password.value !== "") keep.checked = false;
    });
  }

  var token = document.getElementById("api_key");
  var toggle = document.getElementById("api_key_toggle");
  if (token && toggle) {
    var showText = toggle.textContent;
    var hideText = toggle.getAttribute("data-hide") || showText;
    toggle.hidden = false;
    toggle.addEventListener("click", function () {
      var show = token.type === "password";
      token.type = show ? "text" : "password";
      toggle.textContent = show ? hideText : showText;
      toggle.setAttribute("aria-pressed", show ? "true" : "false");
    });
  }

  var form = document.getElementById("settings");
  var save = document.getElementById("save");
  var busy = document.getElementById("save-busy");
  if (form && save) {
    var saveText = save.textContent;
    form.addEventListener("submit", function () {
      // Disabled only after the browser took the form's values; the button
      // has no name of its own, so nothing is missing from the request.
      window.setTimeout(function () {
        save.disabled = true;
        save.textContent = save.getAttribute("data-busy") || saveText;
        form.setAttribute("aria-busy", "true");
        if (busy) {
          busy.textContent = busy.getAttribute("data-text") || "";
          busy.hidden = false;
        }
      }, 0);
    });
    // Coming back to the page from the browser's history shows it as it was left.
    window.addEventListener("pageshow", function (event) {
      if (!event.persisted) return;
      save.disabled = false;
      save.textContent = saveText;
      form.removeAttribute("aria-busy");
      if (busy) busy.hidden = true;
    });
  }

  // The raw texts come from the HTTP client and from Home Assistant (in
  // English, whatever the page's language); each hint names what the
  // household can check. The hints' texts are the hint element's data-
  // attributes named here.
  var HINTS = [
    { test: /-401\b|\b401 Unauthorized|\b403 Forbidden/i, text: "data-token" },
    { test: /no history for/i, text: "data-unknown-sensor" },
    { test: / reports .+, not (%|kWh): /, local: true, text: "data-wrong-unit" },
    { test: /Another save is in progress/i, local: true, text: "data-another-save" },
    { test: /-404\b/, text: "data-not-found" },
    {
      test: /refused|timed? ?out|timeout|could not resolve|resolve host|couldn't connect|failed to connect|no route|unreachable/i,
      text: "data-unreachable",
    },
    { test: /badly formatted/i, local: true, text: "data-address" },
    { test: /Required field is missing/i, local: true, text: "data-missing" },
    { test: /No changes from previous config/i, local: true, text: "data-unchanged" },
  ];

  // The success box's restart link is the server's fixed text; it keeps the
  // page's language too.
  var success = document.getElementById("save-success");
  if (success && success.getAttribute("data-restart")) {
    var links = success.querySelectorAll('a[href="./restart"]');
    for (var j = 0; j < links.length; j++) links[j].setAttribute("href", success.getAttribute("data-restart"));
  }

  var raw = document.getElementById("save-raw");
  var hint = document.getElementById("save-hint");
  var details = document.getElementById("save-details");
  if (raw && hint) {
    var said = raw.textContent;
    // The sensor that Home Assistant does not know, or that counts in
    // another unit: mark its field.
    var unknown = /no history for (\S+)/.exec(said) || /^(\S+) reports .+, not (?:%|kWh): /.exec(said);
    if (unknown) {
      var inputs = document.querySelectorAll("#settings input[type=text]");
      for (var k = 0; k < inputs.length; k++) {
        if (inputs[k].value === unknown[1]) {
          inputs[k].setAttribute("aria-invalid", "true");
          var described = inputs[k].getAttribute("aria-describedby");
          inputs[k].setAttribute("aria-describedby", "save-hint" + (described ? " " + described : ""));
        }
      }
    }
    for (var i = 0; i < HINTS.length; i++) {
      if (HINTS[i].test.test(said) && hint.getAttribute(HINTS[i].text)) {
        hint.textContent = hint.getAttribute(HINTS[i].text);
        hint.hidden = false;
        // A local check's own text is short and plain: it stays open.
        if (details && !HINTS[i].local) details.open = false;
        break;
      }
    }
  }
})();
