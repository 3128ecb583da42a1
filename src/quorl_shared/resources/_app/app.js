// QuorlAI web application: a thin client of the service's REST routes.
// Text from the server only ever reaches the page through textContent.
(function () {
  "use strict";

  var LEVELS = { 5: "VERBOSE", 10: "DEBUG", 20: "INFO", 30: "WARNING", 40: "ERROR", 50: "CRITICAL" };
  var NOT_LOADED = "Not available: this service has not loaded its REST routes. " +
    "They are added when the serving process imports quorl_shared._api.";

  function $(id) { return document.getElementById(id); }

  function value(v) { return v === null || v === undefined ? "" : String(v); }

  function show(el, text) {
    el.textContent = text;
    el.hidden = false;
  }

  function hide(el) {
    el.textContent = "";
    el.hidden = true;
  }

  // The service labels its JSON answers "text/javascript", so the body is
  // parsed from its text whatever the content type says.
  function call(method, path, body) {
    var init = { method: method, headers: { Accept: "application/json" } };
    if (body) { init.body = body; }
    return fetch(path, init).then(function (response) {
      return response.text().then(function (text) {
        var data = null, parsed = false;
        try { data = JSON.parse(text); parsed = true; } catch (e) { /* not JSON */ }
        return { ok: response.ok, status: response.status, data: data, parsed: parsed, text: text };
      });
    }, function (error) {
      return { ok: false, status: 0, data: null, parsed: false, text: String(error && error.message || error) };
    });
  }

  // A readable text for a refused or failed answer.
  function failure(answer) {
    var data = answer.data;
    if (answer.status === 0) { return "The service cannot be reached (" + answer.text + ")."; }
    if (data && typeof data === "object") {
      if (typeof data.message === "string") { return data.message; }
      if (typeof data.detail === "string") {
        // Without the schema a missing route is told apart only by this answer.
        if (answer.status === 404 && data.detail === "Not Found" && routes === null) { return NOT_LOADED; }
        return data.detail;
      }
      if (Array.isArray(data.detail)) {
        return data.detail.map(function (d) {
          var where = Array.isArray(d.loc) ? d.loc.join(".") + ": " : "";
          return where + String(d.msg);
        }).join("; ");
      }
    }
    return "The service answered HTTP " + answer.status + ".";
  }

  // --- which routes the service has --------------------------------------

  var routes = null;  // set of "METHOD /path" from the schema, or null when unknown

  function loadRoutes() {
    return call("GET", "/openapi.json").then(function (answer) {
      if (!answer.ok || !answer.data || typeof answer.data.paths !== "object") { return; }
      routes = {};
      Object.keys(answer.data.paths).forEach(function (path) {
        Object.keys(answer.data.paths[path]).forEach(function (method) {
          routes[method.toUpperCase() + " " + path] = true;
        });
      });
    });
  }

  function has(route) { return routes === null || routes[route] === true; }

  // Controls of a missing route are disabled and their section says why.
  function markUnavailable() {
    var missing = 0;
    Array.prototype.forEach.call(document.querySelectorAll("[data-route]"), function (el) {
      var route = el.getAttribute("data-route");
      if (has(route)) { return; }
      missing += 1;
      el.classList.add("off");
      Array.prototype.forEach.call(el.querySelectorAll("button, input, select"), function (c) {
        c.disabled = true;
      });
      var section = el.closest("section");
      var note = section.querySelector(".unavailable");
      show(note, note.hidden ? "Not available here: this service has no route " + route
        : note.textContent + ", nor " + route);
      section.classList.add("off");
    });
    if (missing) {
      show($("routes-status"), "Some routes are not loaded in this service, so the sections " +
        "that need them are switched off. The REST routes are added when the serving process " +
        "imports quorl_shared._api.");
    }
  }

  // --- server time -----------------------------------------------------------

  function loadTime() {
    if (!has("GET /time/utc")) { $("server-time").textContent = "unavailable"; return Promise.resolve(); }
    return call("GET", "/time/utc").then(function (answer) {
      $("server-time").textContent = answer.ok ? String(answer.data) : "unavailable: " + failure(answer);
    });
  }

  // --- id and name slug ------------------------------------------------------

  function fetchInto(path, out) {
    return call("GET", path).then(function (answer) {
      out.classList.toggle("error", !answer.ok);
      out.textContent = answer.ok ? String(answer.data) : failure(answer);
    });
  }

  // --- upload ---------------------------------------------------------------

  function loadTypes() {
    if (!has("GET /data/upload/supported-types")) { $("upload-types").textContent = "unknown"; return; }
    call("GET", "/data/upload/supported-types").then(function (answer) {
      $("upload-types").textContent = answer.ok && Array.isArray(answer.data)
        ? answer.data.map(String).join(", ") : "unknown";
    });
  }

  function setList(list, items) {
    list.textContent = "";
    items.forEach(function (item) {
      var li = document.createElement("li");
      li.textContent = String(item);
      list.appendChild(li);
    });
  }

  // datetime-local gives "YYYY-MM-DDTHH:MM[:SS]"; the route takes it as is.
  function uploadPath(expires) {
    return expires ? "/data/upload?expires=" + encodeURIComponent(expires) : "/data/upload";
  }

  function upload(event) {
    event.preventDefault();
    var file = $("upload-file").files[0];
    var error = $("upload-error");
    hide(error);
    $("upload-result").hidden = true;
    if (!file) { show(error, "Choose a file first."); return; }
    var body = new FormData();
    body.append("file", file, file.name);
    $("upload-submit").disabled = true;
    $("upload").setAttribute("aria-busy", "true");
    call("POST", uploadPath($("upload-expires").value), body).then(function (answer) {
      $("upload-submit").disabled = false;
      $("upload").removeAttribute("aria-busy");
      if (!answer.ok || !answer.data || typeof answer.data !== "object") {
        show(error, failure(answer));
        return;
      }
      var blob = answer.data, series = !Array.isArray(blob.column_names);
      $("upload-id").textContent = value(blob.id);
      $("upload-filename").textContent = value(blob.filename);
      $("upload-extension").textContent = value(blob.extension);
      $("upload-content-type").textContent = value(blob.content_type);
      $("upload-expiry").textContent = value(blob.expires);
      $("upload-rows").textContent = value(blob.rows);
      // A stored series has no columns.
      $("upload-cols").textContent = series ? "none (a series)" : value(blob.cols);
      setList($("upload-columns"), series ? [] : blob.column_names);
      $("upload-result").hidden = false;
      // Offer the new blob to the column lookup, replacing any earlier answer there.
      $("columns-id").value = value(blob.id);
      hide($("columns-error"));
      setList($("columns-list"), []);
    });
  }

  // --- columns of a stored blob ----------------------------------------------

  function columns(event) {
    if (event) { event.preventDefault(); }
    var id = $("columns-id").value.trim();
    var error = $("columns-error");
    hide(error);
    setList($("columns-list"), []);
    if (!id) { show(error, "Enter a blob id."); return Promise.resolve(); }
    return call("GET", "/data/" + encodeURIComponent(id) + "/columns").then(function (answer) {
      if (!answer.ok || !Array.isArray(answer.data)) { show(error, failure(answer)); return; }
      if (!answer.data.length) { show(error, "The stored data frame has no columns."); return; }
      setList($("columns-list"), answer.data);
    });
  }

  // --- log --------------------------------------------------------------------

  function logQuery() {
    var q = new URLSearchParams();
    var quorlId = $("log-quorl-id").value.trim();
    var max = $("log-max-records").value.trim();
    var display = $("log-for-display").value;
    if (quorlId) { q.set("quorl_id", quorlId); }
    if (max) { q.set("max_records", max); }
    if (display) { q.set("for_display", display); }
    return q.toString();
  }

  function cell(row, text, cls) {
    var td = document.createElement("td");
    td.textContent = value(text);
    if (cls) { td.className = cls; }
    row.appendChild(td);
  }

  function loadLog(event) {
    if (event) { event.preventDefault(); }
    var error = $("log-error"), rows = $("log-rows");
    hide(error);
    var query = logQuery();
    // Keep the filters in the address so the view can be bookmarked.
    history.replaceState(null, "", location.pathname + (query ? "?" + query : "") + location.hash);
    return call("GET", "/log" + (query ? "?" + query : "")).then(function (answer) {
      rows.textContent = "";
      if (!answer.ok || !Array.isArray(answer.data)) {
        $("log-count").textContent = "";
        show(error, failure(answer));
        return;
      }
      answer.data.forEach(function (entry) {
        var tr = document.createElement("tr");
        var level = LEVELS[entry.log_level] || entry.log_level;
        tr.className = "level-" + String(LEVELS[entry.log_level] || "other").toLowerCase();
        cell(tr, entry.datetime, "mono");
        cell(tr, level);
        cell(tr, entry.quorl_id, "mono");
        cell(tr, entry.group);
        cell(tr, entry.for_display ? "yes" : "no");
        cell(tr, entry.text, "text");
        rows.appendChild(tr);
      });
      $("log-count").textContent = answer.data.length === 1 ? "1 entry, oldest first."
        : answer.data.length + " entries, oldest first.";
    });
  }

  // Filters (and a blob id) may come from the address: ?quorl_id=...&max_records=...&for_display=...&blob=...
  function readAddress() {
    var q = new URLSearchParams(location.search);
    if (q.has("quorl_id")) { $("log-quorl-id").value = q.get("quorl_id"); }
    if (q.has("max_records")) { $("log-max-records").value = q.get("max_records"); }
    if (q.get("for_display") === "true" || q.get("for_display") === "false") {
      $("log-for-display").value = q.get("for_display");
    }
    if (q.has("blob")) { $("columns-id").value = q.get("blob"); }
    return q;
  }

  function start() {
    var address = readAddress();
    $("time-refresh").addEventListener("click", loadTime);
    $("id-new").addEventListener("click", function () { fetchInto("/id/new", $("id-value")); });
    $("name-new").addEventListener("click", function () { fetchInto("/name/new", $("name-value")); });
    $("upload-form").addEventListener("submit", upload);
    $("columns-form").addEventListener("submit", columns);
    $("log-form").addEventListener("submit", loadLog);

    loadRoutes().then(function () {
      markUnavailable();
      var pending = [loadTime()];
      loadTypes();
      if (has("GET /log")) { pending.push(loadLog()); }
      if (address.has("blob") && has("GET /data/{id}/columns")) { pending.push(columns()); }
      return Promise.all(pending);
    }).then(function () {
      document.body.setAttribute("data-ready", "true");
    });
  }

  document.addEventListener("DOMContentLoaded", start);
})();
