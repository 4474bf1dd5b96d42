// "Find sensors" in the admin panel: asks Solvik (POST ./admin/sensors, with
// the address and token typed in the form, or none inside the Home Assistant
// add-on) for Home Assistant's sensors, and offers them under the two sensor
// fields as a list to choose from: the friendly name, the entity id and the
// current state with its unit. Choosing one writes its entity id into the
// field, which stays a text field that can be typed in. Without this script
// the fields are plain text fields. Every text it writes comes from the
// page (the finder's data- attributes), in the page's language.
(function () {
  "use strict";

  var finder = document.getElementById("sensor-finder");
  var button = document.getElementById("find-sensors");
  var status = document.getElementById("sensor-status");
  var form = document.getElementById("settings");
  if (!finder || !button || !status || !form || !window.fetch) return;
  finder.hidden = false;

  var text = function (name) {
    return finder.getAttribute("data-" + name) || "";
  };

  var FIELDS = [
    { list: "fossil", input: "fossil_percentage", label: "label-fossil", none: "none-fossil" },
    { list: "meter", input: "polled_smart_energy_summation", label: "label-meter", none: "none-meter" },
  ];

  // One entry as the list shows it: "Name (sensor.id): 12.3 %".
  function describe(sensor) {
    var shown = sensor.name === sensor.entity_id ? sensor.entity_id : sensor.name + " (" + sensor.entity_id + ")";
    var state = sensor.state + (sensor.unit ? " " + sensor.unit : "");
    return shown + ": " + state;
  }

  // The list under one field, made anew for each answer; none after a
  // failure, so that no list of another Home Assistant stays.
  function offer(field, sensors) {
    var input = document.getElementById(field.input);
    if (!input) return;
    var id = "choose_" + field.input;
    var old = document.getElementById(id + "_box");
    if (old) old.remove();
    if (!sensors || !sensors.length) return;
    var box = document.createElement("div");
    box.className = "sensor-choice";
    box.id = id + "_box";
    var label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = text(field.label);
    var select = document.createElement("select");
    select.id = id;
    var first = document.createElement("option");
    first.value = "";
    first.textContent = text("choose");
    select.appendChild(first);
    for (var i = 0; i < sensors.length; i++) {
      var option = document.createElement("option");
      option.value = sensors[i].entity_id;
      option.textContent = describe(sensors[i]);
      if (sensors[i].entity_id === input.value) option.selected = true;
      select.appendChild(option);
    }
    select.addEventListener("change", function () {
      if (select.value === "") return;
      input.value = select.value;
      input.removeAttribute("aria-invalid");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    box.appendChild(label);
    box.appendChild(select);
    input.insertAdjacentElement("afterend", box);
  }

  // The status line; `told` is what Solvik answered (English, whatever the
  // page's language) after a failure.
  function say(message, told) {
    status.textContent = message;
    status.classList.toggle("sensor-failed", told !== undefined);
    if (told !== undefined) {
      var raw = document.createElement("span");
      raw.lang = "en";
      raw.textContent = told;
      status.appendChild(document.createTextNode(" "));
      status.appendChild(raw);
    }
  }

  // While a search runs the button says so and does nothing; it keeps the
  // focus (a disabled button would drop it).
  var busy = false;
  button.addEventListener("click", function () {
    if (busy) return;
    var body = new URLSearchParams();
    ["base_url", "api_key"].forEach(function (name) {
      var field = form.elements.namedItem(name);
      if (field && field.value) body.set(name, field.value);
    });
    busy = true;
    button.setAttribute("aria-disabled", "true");
    say(text("asking"));
    fetch("./admin/sensors", { method: "POST", body: body, credentials: "same-origin" })
      .then(function (response) {
        return response.text().then(function (answer) {
          if (!response.ok) throw new Error(answer || String(response.status));
          return JSON.parse(answer);
        });
      })
      .then(function (found) {
        var lines = [
          text("found")
            .replace("{fossil}", String(found.fossil.length))
            .replace("{meter}", String(found.meter.length)),
        ];
        FIELDS.forEach(function (field) {
          offer(field, found[field.list]);
          if (!found[field.list].length) lines.push(text(field.none));
        });
        say(lines.join(" "));
      })
      .catch(function (error) {
        FIELDS.forEach(function (field) {
          offer(field, null);
        });
        say(text("failed"), error.message);
      })
      .then(function () {
        busy = false;
        button.removeAttribute("aria-disabled");
      });
  });
})();
