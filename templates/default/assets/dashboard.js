// The dashboard's chart and its hourly reload. The figures come from the day
// table that the server renders (data-label, data-use, data-green on each row),
// so the page says everything without this script; the script draws the bars
// (the green part of each day in front of the day's whole use, today hatched as
// still running) and reloads the page once an hour, when the server has new data.
(function () {
  "use strict";

  var MINUTE = 60 * 1000;
  // The server refreshes at the top of the hour; give the fetch a few minutes.
  var RELOAD_MINUTE = 4;
  // A tablet that lost the server keeps its page and tries again this often.
  var RETRY_DELAY = 2 * MINUTE;
  // Tabs in the background get few timers; reload when one comes back stale.
  var STALE_AFTER = 65 * MINUTE;

  var loadedAt = Date.now();

  // ---- Reload ------------------------------------------------------------

  function msUntilNextReload() {
    var now = new Date();
    var next = new Date(now.getTime());
    next.setMinutes(RELOAD_MINUTE, 0, 0);
    if (next.getTime() <= now.getTime()) next = new Date(next.getTime() + 60 * MINUTE);
    return next.getTime() - now.getTime();
  }

  // Reload only when the server answers with the page, so that a wall tablet
  // never trades its figures for a browser error page while the network or the
  // server is away. One attempt at a time.
  var reloading = false;
  function reloadWhenReachable() {
    if (reloading) return;
    reloading = true;
    if (!window.fetch) {
      window.location.reload();
      return;
    }
    function retry() {
      reloading = false;
      window.setTimeout(reloadWhenReachable, RETRY_DELAY);
    }
    window.fetch(window.location.href, { cache: "no-store" }).then(function (response) {
      if (response.ok) window.location.reload();
      else retry();
    }, retry);
  }

  window.setTimeout(reloadWhenReachable, msUntilNextReload());
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible" && Date.now() - loadedAt > STALE_AFTER) {
      reloadWhenReachable();
    }
  });

  var updated = document.getElementById("dash-updated");
  if (updated) {
    updated.textContent =
      "Page loaded at " +
      new Date(loadedAt).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  }

  // ---- Data --------------------------------------------------------------

  // The rows' numbers, and their cells rounded to hundredths for reading.
  function readDays() {
    var rows = document.querySelectorAll("#dash-days tbody tr");
    var days = { labels: [], use: [], green: [] };
    for (var i = 0; i < rows.length; i++) {
      var use = parseFloat(rows[i].getAttribute("data-use"));
      var green = parseFloat(rows[i].getAttribute("data-green"));
      days.labels.push(rows[i].getAttribute("data-label") || "");
      days.use.push(isFinite(use) ? use : null);
      days.green.push(isFinite(green) ? green : null);
      var cells = rows[i].getElementsByTagName("td");
      if (cells.length >= 2) {
        if (isFinite(use)) cells[0].textContent = use.toFixed(2);
        if (isFinite(green)) cells[1].textContent = green.toFixed(2);
      }
    }
    return days;
  }

  // "09/04" as "Thu\n09/04" ("Thu\n9" where space is short): the year is the
  // one that puts the date at or before today (the labels carry none).
  function axisLabel(label, isToday, short) {
    var m = /^(\d{2})\/(\d{2})$/.exec(label);
    var shown = m && short ? String(parseInt(m[1], 10)) : label;
    if (isToday) return "Today\n" + shown;
    if (!m) return label;
    var now = new Date();
    var date = new Date(now.getFullYear(), parseInt(m[2], 10) - 1, parseInt(m[1], 10));
    if (date.getTime() > now.getTime() + 2 * 24 * 60 * MINUTE) {
      date = new Date(now.getFullYear() - 1, parseInt(m[2], 10) - 1, parseInt(m[1], 10));
    }
    return date.toLocaleDateString("en-GB", { weekday: "short" }) + "\n" + shown;
  }

  function formatValue(v) {
    if (v === null) return "";
    var a = Math.abs(v);
    return v.toFixed(a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 1 : 2);
  }

  // ---- Chart -------------------------------------------------------------

  var box = document.getElementById("dash-chart");
  var table = document.getElementById("dash-days-box");
  if (!box) return;
  var days = readDays();
  if (days.labels.length === 0) return;
  if (typeof window.uPlot !== "function") {
    // No chart library: show the figures as the table.
    if (table) table.open = true;
    return;
  }

  var uPlot = window.uPlot;
  var chart = null;
  var xs = days.labels.map(function (_, i) {
    return i;
  });
  var todayIndex = xs.length - 1;

  function colours() {
    var style = window.getComputedStyle(document.getElementById("dashboard"));
    function get(name, fallback) {
      var v = style.getPropertyValue(name).trim();
      return v || fallback;
    }
    return {
      green: get("--dash-green-bar", "#009e73"),
      other: get("--dash-other-bar", "#c5ccd6"),
      hatch: get("--dash-hatch", "rgba(255,255,255,0.55)"),
      muted: get("--dash-muted", "#5b6472"),
      grid: get("--dash-grid", "rgba(0,0,0,0.09)"),
      text: style.color || "#111",
    };
  }

  function build() {
    var c = colours();
    var ratio = window.devicePixelRatio || 1;
    var font = "12px system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";
    // Each drawn bar's box in canvas pixels, by series: [1] use, [2] green.
    var boxes = { 1: [], 2: [] };
    var narrow = box.clientWidth < 480;
    function bars() {
      return uPlot.paths.bars({
        size: [0.72, 72 * ratio],
        radius: 0.12,
        each: function (u, seriesIdx, idx, left, top, width, height) {
          boxes[seriesIdx][idx] = { left: left, top: top, width: width, height: height };
        },
      });
    }

    function drawOverlay(u) {
      var ctx = u.ctx;
      ctx.save();
      // Today: hatch the whole bar and outline it, as a day still running.
      var t = boxes[1][todayIndex];
      if (t && t.height > 0) {
        ctx.beginPath();
        ctx.rect(t.left, t.top, t.width, t.height);
        ctx.clip();
        ctx.strokeStyle = c.hatch;
        ctx.lineWidth = 3 * ratio;
        for (var x = t.left - t.height; x < t.left + t.width; x += 8 * ratio) {
          ctx.beginPath();
          ctx.moveTo(x, t.top + t.height);
          ctx.lineTo(x + t.height, t.top);
          ctx.stroke();
        }
        ctx.restore();
        ctx.save();
        ctx.setLineDash([4 * ratio, 3 * ratio]);
        ctx.strokeStyle = c.muted;
        ctx.lineWidth = ratio;
        ctx.strokeRect(t.left + 0.5 * ratio, t.top + 0.5 * ratio, t.width - ratio, t.height - ratio);
        ctx.setLineDash([]);
      }
      // Each day's use above its bar, so the chart reads without touching it.
      ctx.fillStyle = c.text;
      ctx.font = (narrow ? 10 : 12) * ratio + "px system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif";
      ctx.textAlign = "center";
      ctx.textBaseline = "bottom";
      for (var i = 0; i < xs.length; i++) {
        var b = boxes[1][i];
        if (!b || days.use[i] === null) continue;
        ctx.fillText(formatValue(days.use[i]), b.left + b.width / 2, b.top - 3 * ratio);
      }
      ctx.restore();
    }

    var opts = {
      width: box.clientWidth,
      height: box.clientHeight,
      padding: [22, 4, 0, 0],
      legend: { show: false },
      cursor: { show: false },
      select: { show: false },
      scales: {
        x: {
          time: false,
          range: function () {
            return [-0.5, xs.length - 0.5];
          },
        },
        y: {
          range: function (u, min, max) {
            var top = max > 0 ? max * 1.08 : 1;
            return [Math.min(0, min), top];
          },
        },
      },
      axes: [
        {
          stroke: c.text,
          font: font,
          grid: { show: false },
          ticks: { show: false },
          size: 40,
          gap: 4,
          splits: function () {
            return xs;
          },
          values: function (u, splits) {
            return splits.map(function (i) {
              return axisLabel(days.labels[i], i === todayIndex, narrow);
            });
          },
        },
        {
          stroke: c.muted,
          font: font,
          grid: { stroke: c.grid, width: 1 },
          ticks: { show: false },
          size: narrow ? 34 : 44,
          label: "kWh",
          labelSize: 16,
          labelFont: font,
          values: function (u, splits) {
            return splits.map(function (v) {
              return String(Math.round(v * 100) / 100);
            });
          },
        },
      ],
      series: [
        {},
        {
          label: "Use",
          fill: c.other,
          stroke: c.other,
          width: 0,
          points: { show: false },
          paths: bars(),
        },
        {
          label: "Green energy",
          fill: c.green,
          stroke: c.green,
          width: 0,
          points: { show: false },
          paths: bars(),
        },
      ],
      hooks: { draw: [drawOverlay] },
    };
    box.textContent = "";
    chart = new uPlot(opts, [xs, days.use, days.green], box);
  }

  function rebuild() {
    if (chart) chart.destroy();
    chart = null;
    build();
  }

  box.className += " is-drawn";
  build();

  var lastWidth = box.clientWidth;
  if (window.ResizeObserver) {
    new window.ResizeObserver(function () {
      if (box.clientWidth !== lastWidth) {
        lastWidth = box.clientWidth;
        rebuild();
      }
    }).observe(box);
  }
  if (window.matchMedia) {
    var dark = window.matchMedia("(prefers-color-scheme: dark)");
    if (dark.addEventListener) dark.addEventListener("change", rebuild);
  }
})();
