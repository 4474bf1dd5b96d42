// The dashboard in the browser. The server renders every figure (the day
// table's rows carry data-label "dd/mm", data-use and data-green), so the page
// says everything without this script. The script
// - writes dates, weekdays and numbers in the page's language (Intl: the
//   browser's own form of that language where it has one, so en-GB stays
//   en-GB), with two decimals for every figure; every text it writes comes
//   from the root element's data-t-* attributes, in the page's language
//   (window.solvikFreshness.text);
// - calls the last day "Today" only while it is today's date in the zone the
//   days are counted in, and shows the banner while the figures are stale
//   (the rules of window.solvikFreshness, in index.html, which shows the
//   banner before the page is first drawn); it checks again every minute, so
//   that a wall tablet left alone drops "Today" after midnight and shows the
//   banner two hours after the last update;
// - reloads the page once an hour, when the server has new data, only when
//   the server answers; while it does not, the banner says since when the
//   connection is lost, and the page tries again every two minutes;
// - adds each day's weekday and green share to the day table;
// - draws the bars (the green part of each day in front of the day's whole
//   use, the last day hatched as still running), and shows a day's figures
//   when its bar is tapped (for a minute) or hovered;
// - on a wall tablet ("?kiosk"), keeps the screen awake and shows the time;
// - registers the service worker (sw.js) that keeps the last dashboard for
//   the times when the server cannot be reached.
// Colours come from the palette's custom properties (style.css, dark.css).
(function () {
  "use strict";

  var MINUTE = 60 * 1000;
  // The server refreshes at the top of the hour; give the fetch a few minutes.
  var RELOAD_MINUTE = 4;
  // A tablet that lost the server keeps its page and tries again this often.
  var RETRY_DELAY = 2 * MINUTE;
  // Tabs in the background get few timers; reload when one comes back stale.
  var STALE_PAGE_AFTER = 65 * MINUTE;
  // From this chart width on (in rem), axis labels and bar numbers are
  // 0.875 rem (14 px at the usual 16 px), below it 0.75 rem.
  var WIDE_CHART = 37.5;
  // Below this chart width (in rem), day numbers stand in for dates.
  var NARROW_CHART = 30;
  // A tapped bar's figures stay this long.
  var PICK_SHOWN_FOR = MINUTE;
  // Where the tab keeps, across its reloads, since when the server is away.
  var LOST_SINCE_KEY = "solvik-lost-since";

  var loadedAt = Date.now();
  var fresh = window.solvikFreshness;
  var root = document.getElementById("dashboard");
  if (!root || !fresh) return;

  // ---- Offline: the service worker keeps the last dashboard ---------------
  // (sw.js; browsers offer service workers to secure pages only: https, or
  // the machine itself.)

  var workers = navigator.serviceWorker;
  var controlledAtLoad = !!(workers && workers.controller);
  if (workers && typeof workers.register === "function") {
    workers
      .register("./sw.js")
      .then(function () {
        if (controlledAtLoad) return null;
        // This page and its files came before the worker: name them to it.
        return workers.ready.then(function (registration) {
          if (!registration.active) return;
          var urls = [window.location.href];
          var files = document.querySelectorAll(
            "link[rel~=stylesheet][href], link[rel~=icon][href], link[rel=apple-touch-icon][href], link[rel=manifest][href], script[src]",
          );
          for (var f = 0; f < files.length; f++) urls.push(files[f].href || files[f].src);
          registration.active.postMessage({ keep: urls });
        });
      })
      .catch(function () {
        // no worker: the page works as before, online only
      });
  }

  // Whether this page is the worker's kept copy rather than the server's
  // answer (the browser says so where it can; a copy counts no bytes sent).
  function servedFromKeptCopy() {
    if (!controlledAtLoad || !window.performance || !performance.getEntriesByType) return false;
    var entry = performance.getEntriesByType("navigation")[0];
    if (!entry) return false;
    if (typeof entry.deliveryType === "string") return entry.deliveryType === "cache-storage";
    return entry.transferSize === 0;
  }

  // ---- Dates and times ------------------------------------------------------
  // Calendar days and their names come from the freshness rules (dates are
  // shown through a Date at midnight UTC formatted in UTC, so the browser's
  // own zone never shifts them).

  var update = fresh.update;
  var utcDate = fresh.utcDate;
  var sameDay = fresh.sameDay;
  var weekday = fresh.weekday;
  var shortDate = fresh.shortDate;
  var text = fresh.text;
  var locales = fresh.locales;
  var narrowWeekdayFormat = fresh.formatter({ weekday: "narrow" });
  var dayOfMonthFormat = fresh.formatter({ day: "numeric" });

  // The time of day of an instant where the days are counted (the browser's
  // own zone when Intl does not know that one).
  function timeFormatIn(timeZone) {
    try {
      return new Intl.DateTimeFormat(locales, { hour: "2-digit", minute: "2-digit", timeZone: timeZone });
    } catch (e) {
      return null;
    }
  }
  var instantTimeFormat = (fresh.zone && timeFormatIn(fresh.zone)) || timeFormatIn(undefined);
  function timeOfDay(at) {
    if (instantTimeFormat) return instantTimeFormat.format(new Date(at));
    var d = new Date(at);
    return (d.getHours() < 10 ? "0" : "") + d.getHours() + ":" + (d.getMinutes() < 10 ? "0" : "") + d.getMinutes();
  }
  // "14:05" today, "Thu 14/12, 14:05" on another day.
  function instantName(at, today) {
    var day = fresh.dayAt(at);
    return sameDay(day, today) ? timeOfDay(at) : weekday(day) + " " + shortDate(day, "") + ", " + timeOfDay(at);
  }

  // Writes a text only where it changes: the browser then paints nothing anew
  // (a rewritten text counts as newly drawn content).
  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  // Calls fn(now) now and at the start of every minute.
  function everyMinute(fn) {
    function tick() {
      var now = Date.now();
      fn(now);
      window.setTimeout(tick, MINUTE - (now % MINUTE));
    }
    tick();
  }

  // ---- Wall tablet: the screen stays on, and shows the time ------------------

  if (document.documentElement.classList.contains("kiosk")) {
    var headerRow = document.querySelector(".site-header-inner");
    if (headerRow) {
      var wallClock = document.createElement("time");
      wallClock.className = "kiosk-clock";
      wallClock.id = "kiosk-clock";
      headerRow.appendChild(wallClock);
      everyMinute(function (at) {
        setText(wallClock, timeOfDay(at));
        wallClock.setAttribute("datetime", new Date(at).toISOString());
      });
    }
    // The lock ends whenever the page is hidden: ask again when it is back.
    // Where the browser refuses (no secure context, a saving mode), the
    // screen sleeps as it would.
    if (navigator.wakeLock && typeof navigator.wakeLock.request === "function") {
      var wakeLock = null;
      var keepAwake = function () {
        if (wakeLock || document.visibilityState !== "visible") return;
        wakeLock = navigator.wakeLock.request("screen").then(
          function (lock) {
            wakeLock = lock;
            lock.addEventListener("release", function () {
              wakeLock = null;
            });
          },
          function () {
            wakeLock = null;
          },
        );
      };
      keepAwake();
      document.addEventListener("visibilitychange", keepAwake);
    }
  }

  // ---- Numbers -----------------------------------------------------------

  var numberFormat = null;
  var tickFormat = null;
  try {
    numberFormat = new Intl.NumberFormat(locales, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    tickFormat = new Intl.NumberFormat(locales, { maximumFractionDigits: 2 });
  } catch (e) {
    numberFormat = tickFormat = null;
  }
  function number(v) {
    if (v === null || !isFinite(v)) return "–";
    return numberFormat ? numberFormat.format(v) : v.toFixed(2);
  }
  function axisNumber(v) {
    var rounded = Math.round(v * 100) / 100;
    return tickFormat ? tickFormat.format(rounded) : String(rounded);
  }

  // ---- The page's own figures --------------------------------------------

  var rows = document.querySelectorAll("#dash-days tbody tr");
  var days = { labels: [], dates: [], use: [], green: [] };
  for (var r = 0; r < rows.length; r++) {
    var use = parseFloat(rows[r].getAttribute("data-use"));
    var green = parseFloat(rows[r].getAttribute("data-green"));
    var label = rows[r].getAttribute("data-label") || "";
    days.labels.push(label);
    days.dates.push(fresh.dayOfLabel(label));
    days.use.push(isFinite(use) ? use : null);
    days.green.push(isFinite(green) ? green : null);
  }
  var lastIndex = days.labels.length - 1;
  var lastDate = lastIndex >= 0 ? days.dates[lastIndex] : null;

  // What the page says now: set by showFreshness.
  var today = null;
  var lastIsToday = false;
  var isStale = false;
  // Since when the server has not answered (a time), or null.
  var lostSince = null;

  function share(i) {
    var u = days.use[i];
    var g = days.green[i];
    if (u === null || g === null || u === 0) return null;
    return (g / u) * 100;
  }

  // A day's name as a row or a bar shows it: "Thu 14/12", or "Today".
  function dayName(i) {
    if (i === lastIndex && lastIsToday) return text("today");
    var day = days.dates[i];
    return day ? weekday(day) + " " + shortDate(day, days.labels[i]) : days.labels[i];
  }

  // The server writes its numbers with a "." and two decimals.
  var numbers = root.querySelectorAll(".dash-number");
  for (var n = 0; n < numbers.length; n++) {
    var v = parseFloat(numbers[n].textContent);
    if (isFinite(v)) setText(numbers[n], number(v));
  }
  var lastGreen = document.getElementById("dash-last-green");
  if (lastGreen && lastIndex >= 0) setText(lastGreen, number(days.green[lastIndex]));

  // The day table: dates in the browser's form, the weekday, the green share.
  var table = document.getElementById("dash-days");
  var lastWeekdayCell = null;
  if (table && rows.length) {
    var headRow = table.tHead && table.tHead.rows[0];
    if (headRow) {
      var dayHead = document.createElement("th");
      dayHead.scope = "col";
      dayHead.className = "dash-weekday-head";
      dayHead.textContent = text("day");
      headRow.insertBefore(dayHead, headRow.cells[1] || null);
      var shareHead = document.createElement("th");
      shareHead.scope = "col";
      shareHead.textContent = text("share");
      headRow.appendChild(shareHead);
    }
    for (var i = 0; i < rows.length; i++) {
      var cells = rows[i].cells;
      if (cells.length < 3) continue;
      cells[0].textContent = shortDate(days.dates[i], days.labels[i]);
      cells[1].textContent = number(days.use[i]);
      cells[2].textContent = number(days.green[i]);
      var dayCell = document.createElement("td");
      dayCell.className = "dash-weekday";
      dayCell.textContent = days.dates[i] ? weekday(days.dates[i]) : "";
      rows[i].insertBefore(dayCell, cells[1]);
      if (i === lastIndex) lastWeekdayCell = dayCell;
      var shareCell = document.createElement("td");
      shareCell.textContent = number(share(i));
      rows[i].appendChild(shareCell);
    }
  }

  // ---- Freshness: what the page says about the time -------------------------

  var lastDay = document.getElementById("dash-last-day");
  var updated = document.getElementById("dash-updated");
  var banner = document.getElementById("dash-stale");
  var staleTitle = document.getElementById("dash-stale-title");
  var staleDay = document.getElementById("dash-stale-day");
  var staleReason = document.getElementById("dash-stale-reason");
  var lost = document.getElementById("dash-lost");
  var lostAt = document.getElementById("dash-lost-since");
  // Called when the days' names change (the chart's labels); set below.
  var redrawDays = null;

  // The names that depend on today's date.
  function showDayNames() {
    root.classList.toggle("is-today", lastIsToday);
    if (lastDay && lastDate) {
      // Today's runs up to the update time shown above; an older day says where it stops.
      setText(lastDay, fresh.latestDayText(days.labels[lastIndex], lastIsToday));
    }
    if (updated && update) setText(updated, fresh.updatedText(today));
    if (lastWeekdayCell) {
      lastWeekdayCell.textContent = lastIsToday ? text("today-so-far") : text("partial", { day: weekday(lastDate) });
    }
    if (staleDay && lastDate) setText(staleDay, fresh.lastDayText(days.labels[lastIndex]));
    if (redrawDays) redrawDays();
  }

  // The banner: the figures' age when they are stale, the lost connection
  // while the server does not answer (then the reason for stale figures is
  // not known: the server may have fetched newer ones).
  function showBanner() {
    if (!banner) return;
    banner.hidden = !isStale && lostSince === null;
    if (staleTitle) staleTitle.hidden = !isStale;
    if (staleReason) staleReason.hidden = !isStale || lostSince !== null;
    if (lost) lost.hidden = lostSince === null;
    if (lostAt && lostSince !== null) {
      setText(lostAt, instantName(lostSince, today));
      lostAt.setAttribute("datetime", new Date(lostSince).toISOString());
    }
  }

  function showFreshness(now) {
    var state = fresh.state(now, lastIndex >= 0 ? days.labels[lastIndex] : "");
    var daysChanged = today === null || state.lastIsToday !== lastIsToday || !sameDay(state.today, today);
    today = state.today;
    lastIsToday = state.lastIsToday;
    isStale = state.stale;
    if (daysChanged) showDayNames();
    showBanner();
  }

  // ---- Reload ------------------------------------------------------------

  function storedLostSince() {
    try {
      var at = parseInt(window.sessionStorage.getItem(LOST_SINCE_KEY) || "", 10);
      return isFinite(at) ? at : null;
    } catch (e) {
      return null;
    }
  }
  function setLostSince(at) {
    lostSince = at;
    try {
      if (at === null) window.sessionStorage.removeItem(LOST_SINCE_KEY);
      else window.sessionStorage.setItem(LOST_SINCE_KEY, String(at));
    } catch (e) {
      // no storage: the time lasts as long as the page
    }
  }

  function msUntilNextReload() {
    var now = new Date();
    var next = new Date(now.getTime());
    next.setMinutes(RELOAD_MINUTE, 0, 0);
    if (next.getTime() <= now.getTime()) next = new Date(next.getTime() + 60 * MINUTE);
    return next.getTime() - now.getTime();
  }

  // Reload only when the server answers, so that a wall tablet never trades
  // its figures for a browser error page while the network or the server is
  // away. No answer, or a proxy's answer for a server that is away (502, 503,
  // 504), is a lost connection; another failure (the server's own 500) only
  // waits for the next try. One attempt at a time.
  var reloading = false;
  function reloadWhenReachable() {
    if (reloading) return;
    reloading = true;
    if (!window.fetch) {
      window.location.reload();
      return;
    }
    function retry(connectionLost) {
      reloading = false;
      if (!connectionLost) setLostSince(null);
      else if (lostSince === null) setLostSince(Date.now());
      showFreshness(Date.now());
      window.setTimeout(reloadWhenReachable, RETRY_DELAY);
    }
    window.fetch(window.location.href, { method: "HEAD", cache: "no-store" }).then(
      function (response) {
        if (response.ok) {
          setLostSince(null);
          window.location.reload();
        } else {
          retry(response.status === 502 || response.status === 503 || response.status === 504);
        }
      },
      function () {
        retry(true);
      },
    );
  }

  // A page that came from the server finds the connection working; the
  // worker's kept copy asks the server at once.
  if (servedFromKeptCopy()) {
    lostSince = storedLostSince();
    window.setTimeout(reloadWhenReachable, 0);
  } else {
    setLostSince(null);
  }
  everyMinute(showFreshness);
  window.setTimeout(reloadWhenReachable, msUntilNextReload());
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible" && Date.now() - loadedAt > STALE_PAGE_AFTER) {
      reloadWhenReachable();
    }
  });

  // ---- Chart -------------------------------------------------------------

  var box = document.getElementById("dash-chart");
  var tableBox = document.getElementById("dash-days-box");
  var pick = document.getElementById("dash-pick");
  if (!box || lastIndex < 0) return;
  if (typeof window.uPlot !== "function") {
    // No chart library: show the figures as the table.
    box.className += " is-off";
    if (tableBox) tableBox.open = true;
    return;
  }

  var uPlot = window.uPlot;
  var chart = null;
  var picked = null;
  var xs = days.labels.map(function (_, i) {
    return i;
  });

  function colours() {
    var palette = window.getComputedStyle(document.documentElement);
    function get(name) {
      return palette.getPropertyValue(name).trim();
    }
    return {
      green: get("--chart-green"),
      other: get("--chart-other"),
      hatch: get("--chart-hatch"),
      card: get("--card-background"),
      grid: get("--chart-grid"),
      muted: get("--muted"),
      text: get("--text"),
      font: window.getComputedStyle(document.body).fontFamily,
    };
  }

  // "Thu\n14/12"; on a narrow chart "Thu\n14", and "T\n14" where even that
  // would run into the next day's label.
  function axisLabel(i, short, tiny) {
    var day = days.dates[i];
    if (!day) return days.labels[i];
    var shown = short && dayOfMonthFormat ? dayOfMonthFormat.format(utcDate(day)) : shortDate(day, days.labels[i]);
    if (i === lastIndex && lastIsToday) return text("today") + "\n" + shown;
    var name = tiny && narrowWeekdayFormat ? narrowWeekdayFormat.format(utcDate(day)) : weekday(day);
    return name + "\n" + shown;
  }

  function showPick(i) {
    if (!pick) return;
    if (i === null || i < 0 || i > lastIndex) {
      pick.hidden = true;
      pick.textContent = "";
      return;
    }
    var s = share(i);
    var values = {
      day: i === lastIndex ? text("so-far", { day: dayName(i) }) : dayName(i),
      use: number(days.use[i]),
      green: number(days.green[i]),
      share: s === null ? "" : number(s),
    };
    pick.textContent = text(s === null ? "pick-no-share" : "pick", values);
    pick.hidden = false;
  }

  function build() {
    var c = colours();
    var ratio = window.devicePixelRatio || 1;
    // Sizes follow the root's font size, which the kiosk scales to the screen.
    var rem = parseFloat(window.getComputedStyle(document.documentElement).fontSize) || 16;
    var wide = box.clientWidth >= WIDE_CHART * rem;
    var narrow = box.clientWidth < NARROW_CHART * rem;
    var fontPx = Math.round((wide ? 0.875 : 0.75) * rem);
    var yAxisSize = (narrow ? 2.5 : 3.5) * rem;
    var tiny = (box.clientWidth - yAxisSize) / Math.max(1, xs.length) < 2.5 * fontPx;
    var font = fontPx + "px " + c.font;
    box.setAttribute("data-font-px", String(fontPx));
    // Each drawn bar's box in canvas pixels, by series: [1] use, [2] green.
    var boxes = { 1: [], 2: [] };
    // The green part has a flat top, so that the line between the two parts
    // runs straight across the bar.
    function bars(radius) {
      return uPlot.paths.bars({
        size: [0.72, 6 * rem * ratio],
        radius: radius,
        each: function (u, seriesIdx, idx, left, top, width, height) {
          boxes[seriesIdx][idx] = { left: left, top: top, width: width, height: height };
        },
      });
    }

    function drawOverlay(u) {
      var ctx = u.ctx;
      var px = (rem / 16) * ratio;
      ctx.save();
      // The last day: hatch the whole bar and outline it, as a day still running.
      var t = boxes[1][lastIndex];
      if (t && t.height > 0) {
        ctx.beginPath();
        ctx.rect(t.left, t.top, t.width, t.height);
        ctx.clip();
        ctx.strokeStyle = c.hatch;
        ctx.lineWidth = 3 * px;
        for (var x = t.left - t.height; x < t.left + t.width; x += 8 * px) {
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
      // A line of the card's colour where the green part meets the rest of
      // the bar: the two colours are told apart by lightness, but touching
      // they would stand below 3:1.
      ctx.fillStyle = c.card;
      var gap = Math.max(2 * ratio, Math.round(2 * px));
      for (var g = 0; g < xs.length; g++) {
        var whole = boxes[1][g];
        var part = boxes[2][g];
        if (!whole || !part || part.height <= 0 || part.top - whole.top < gap) continue;
        ctx.fillRect(whole.left, part.top - gap / 2, whole.width, gap);
      }
      // The picked day: a ring around its bar.
      var p = picked === null ? null : boxes[1][picked];
      if (p) {
        ctx.strokeStyle = c.text;
        ctx.lineWidth = 2 * ratio;
        ctx.strokeRect(p.left - 2 * ratio, p.top - 2 * ratio, p.width + 4 * ratio, p.height + 4 * ratio);
      }
      // Each day's use above its bar, so the chart reads without touching it.
      ctx.fillStyle = c.text;
      ctx.font = Math.round((narrow ? 0.6875 * rem : fontPx) * ratio) + "px " + c.font;
      ctx.textAlign = "center";
      ctx.textBaseline = "bottom";
      for (var i = 0; i < xs.length; i++) {
        var b = boxes[1][i];
        if (!b || days.use[i] === null) continue;
        ctx.fillText(number(days.use[i]), b.left + b.width / 2, b.top - 4 * px);
      }
      ctx.restore();
    }

    var opts = {
      width: box.clientWidth,
      height: box.clientHeight,
      padding: [fontPx + 0.75 * rem, 0.25 * rem, 0, 0],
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
          size: 2 * fontPx + rem,
          gap: 4,
          splits: function () {
            return xs;
          },
          values: function (u, splits) {
            return splits.map(function (i) {
              return axisLabel(i, narrow, tiny);
            });
          },
        },
        {
          stroke: c.muted,
          font: font,
          grid: { stroke: c.grid, width: 1 },
          ticks: { show: false },
          size: yAxisSize,
          label: "kWh",
          labelSize: fontPx + 6,
          labelFont: font,
          values: function (u, splits) {
            return splits.map(axisNumber);
          },
        },
      ],
      series: [
        {},
        { label: text("use"), fill: c.other, stroke: c.other, width: 0, points: { show: false }, paths: bars(0.12) },
        { label: text("green"), fill: c.green, stroke: c.green, width: 0, points: { show: false }, paths: bars(0) },
      ],
      hooks: { draw: [drawOverlay] },
    };
    box.textContent = "";
    chart = new uPlot(opts, [xs, days.use, days.green], box);

    // Tapping or hovering a bar shows that day's figures below the chart.
    var over = chart.over;
    function indexAt(event) {
      var rect = over.getBoundingClientRect();
      var i = chart.posToIdx(event.clientX - rect.left);
      return i === null || i === undefined || i < 0 || i > lastIndex ? null : i;
    }
    over.addEventListener("pointermove", function (event) {
      if (event.pointerType === "mouse") choose(indexAt(event));
    });
    over.addEventListener("pointerleave", function (event) {
      if (event.pointerType === "mouse") choose(null);
    });
    // A tap has no "leave": its figures go after a minute, so that a wall
    // tablet does not show one day's figures for good.
    over.addEventListener("click", function (event) {
      choose(indexAt(event));
      window.clearTimeout(pickTimer);
      if (picked !== null) pickTimer = window.setTimeout(choose, PICK_SHOWN_FOR, null);
    });
  }

  var pickTimer = 0;
  function choose(i) {
    if (i === picked) return;
    picked = i;
    showPick(i);
    if (chart) chart.redraw(false, false);
  }

  function rebuild() {
    if (chart) chart.destroy();
    chart = null;
    build();
  }

  box.className += " is-drawn";
  build();
  showPick(picked);
  redrawDays = function () {
    rebuild();
    showPick(picked);
  };

  var lastSize = box.clientWidth + "x" + box.clientHeight;
  if (window.ResizeObserver) {
    new window.ResizeObserver(function () {
      var size = box.clientWidth + "x" + box.clientHeight;
      if (size !== lastSize) {
        lastSize = size;
        rebuild();
      }
    }).observe(box);
  }
  if (window.matchMedia) {
    var dark = window.matchMedia("(prefers-color-scheme: dark)");
    if (dark.addEventListener) dark.addEventListener("change", rebuild);
  }
})();
