// The admin panel's help while it is used: typing a new password unticks
// "Keep the current password"; the access token can be shown; while a save
// runs (it waits for Home Assistant, up to a minute per sensor when Home
// Assistant does not answer) the button is disabled and says why; and a
// failed save gets a plain hint beside the raw error text, which stays in its
// details element.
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
    toggle.hidden = false;
    toggle.addEventListener("click", function () {
      var show = token.type === "password";
      token.type = show ? "text" : "password";
      toggle.textContent = show ? "Hide" : "Show";
      toggle.setAttribute("aria-pressed", show ? "true" : "false");
    });
  }

  var form = document.getElementById("settings");
  var save = document.getElementById("save");
  var busy = document.getElementById("save-busy");
  if (form && save) {
    form.addEventListener("submit", function () {
      // Disabled only after the browser took the form's values; the button
      // has no name of its own, so nothing is missing from the request.
      window.setTimeout(function () {
        save.disabled = true;
        save.textContent = "Checking with Home Assistant…";
        form.setAttribute("aria-busy", "true");
        if (busy) {
          busy.textContent = "This can take up to two minutes when Home Assistant does not answer.";
          busy.hidden = false;
        }
      }, 0);
    });
    // Coming back to the page from the browser's history shows it as it was left.
    window.addEventListener("pageshow", function (event) {
      if (!event.persisted) return;
      save.disabled = false;
      save.textContent = "Save settings";
      form.removeAttribute("aria-busy");
      if (busy) busy.hidden = true;
    });
  }

  // The raw texts come from the HTTP client and from Home Assistant; each
  // hint names what the household can check.
  var HINTS = [
    {
      test: /-401\b|\b401 Unauthorized|\b403 Forbidden/i,
      text: "Home Assistant refused the access token. Create a new long-lived access token and paste it whole.",
    },
    {
      test: /no history for/i,
      text: "Home Assistant does not know this sensor. Check the sensor's entity id in Home Assistant under Developer tools → States, or use Find sensors.",
    },
    {
      test: / reports .+, not (%|kWh): /,
      local: true,
      text: "This sensor counts in another unit than the setting needs: the fossil share in %, the meter in kWh. Use Find sensors to choose from the right ones.",
    },
    {
      test: /Another save is in progress/i,
      local: true,
      text: "Someone else's save is still waiting for Home Assistant. Wait a minute, then save again: what you typed is still in the form.",
    },
    {
      test: /-404\b/,
      text: "Home Assistant did not find the history it was asked for. Check the sensor ids and the address.",
    },
    {
      test: /refused|timed? ?out|timeout|could not resolve|resolve host|couldn't connect|failed to connect|no route|unreachable/i,
      text: "Solvik could not reach that address. Check the host and the port, and that Home Assistant is running and reachable from the machine Solvik runs on.",
    },
    {
      test: /badly formatted/i,
      local: true,
      text: "Write the address as http:// or https://, the host and the port, with nothing after it.",
    },
    {
      test: /Required field is missing/i,
      local: true,
      text: "Every field is needed; the one named below is empty.",
    },
    {
      test: /No changes from previous config/i,
      local: true,
      text: "These are the settings saved already, so there was nothing to save.",
    },
  ];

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
      if (HINTS[i].test.test(said)) {
        hint.textContent = HINTS[i].text;
        hint.hidden = false;
        // A local check's own text is short and plain: it stays open.
        if (details && !HINTS[i].local) details.open = false;
        break;
      }
    }
  }
})();
