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
  function answerOf(status, text) {
    var data = null, parsed = false;
    try { data = JSON.parse(text); parsed = true; } catch (e) { /* not JSON (or no body: 204) */ }
    return { ok: status >= 200 && status < 300, status: status, data: data, parsed: parsed, text: text };
  }

  function call(method, path, body) {
    var init = { method: method, headers: { Accept: "application/json" } };
    if (body) { init.body = body; }
    return fetch(path, init).then(function (response) {
      return response.text().then(function (text) { return answerOf(response.status, text); });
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
      var controls = Array.prototype.slice.call(el.querySelectorAll("button, input, select"));
      if (el.matches("button, input, select")) { controls.push(el); }
      controls.forEach(function (c) { c.disabled = true; });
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

  var sending = null;  // the XMLHttpRequest of the upload under way, if any

  function setProgress(fraction) {
    var bar = $("upload-progress");
    if (fraction === null) {
      bar.removeAttribute("value");  // indeterminate: the size is not known
      $("upload-percent").textContent = "";
      return;
    }
    // Rounded down, so 100% is only shown once every byte has gone.
    var percent = Math.floor(Math.min(Math.max(fraction, 0), 1) * 100);
    bar.value = percent;
    $("upload-percent").textContent = percent + "%";
  }

  function uploadDone() {
    sending = null;
    $("upload-submit").disabled = false;
    $("upload-cancel").hidden = true;
    $("upload").removeAttribute("aria-busy");
  }

  function showUploaded(blob) {
    var series = !Array.isArray(blob.column_names);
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
  }

  // XMLHttpRequest rather than fetch: only it reports how much of the body has gone.
  function uploadFile(file) {
    var error = $("upload-error"), status = $("upload-status");
    if (sending) { show(error, "An upload is under way: wait for it to end or cancel it."); return; }
    hide(error);
    hide(status);
    $("upload-result").hidden = true;
    var body = new FormData();
    body.append("file", file, file.name);
    var xhr = new XMLHttpRequest();
    sending = xhr;
    $("upload-submit").disabled = true;
    $("upload").setAttribute("aria-busy", "true");
    setProgress(0);
    $("upload-progress-row").hidden = false;
    $("upload-cancel").hidden = false;
    $("upload-cancel").disabled = false;

    // Upload listeners must be in place before send(), or no progress is reported.
    xhr.upload.addEventListener("progress", function (e) {
      setProgress(e.lengthComputable && e.total > 0 ? e.loaded / e.total : null);
    });
    xhr.upload.addEventListener("load", function () {
      setProgress(1);
      // Every byte has gone: a cancel could no longer keep the file from being stored.
      $("upload-cancel").disabled = true;
      show(status, "Sent; the service is reading " + file.name + "\u2026");
    });
    xhr.addEventListener("load", function () {
      uploadDone();
      hide(status);
      var answer = answerOf(xhr.status, xhr.responseText);
      if (!answer.ok || !answer.data || typeof answer.data !== "object") {
        $("upload-progress-row").hidden = true;
        show(error, failure(answer));
        return;
      }
      showUploaded(answer.data);
      showNewUpload(answer.data);
    });
    xhr.addEventListener("error", function () {
      uploadDone();
      hide(status);
      $("upload-progress-row").hidden = true;
      show(error, "The upload of " + file.name + " failed: the service cannot be reached.");
    });
    xhr.addEventListener("abort", function () {
      uploadDone();
      $("upload-progress-row").hidden = true;
      show(status, "Upload of " + file.name + " cancelled: nothing was stored.");
      loadStored();
    });
    xhr.open("POST", uploadPath($("upload-expires").value));
    xhr.setRequestHeader("Accept", "application/json");
    xhr.send(body);
  }

  function upload(event) {
    event.preventDefault();
    var file = $("upload-file").files[0];
    if (!file) {
      $("upload-result").hidden = true;
      show($("upload-error"), "Choose a file first.");
      return;
    }
    uploadFile(file);
  }

  function cancelUpload() {
    if (sending) { sending.abort(); }
  }

  // A file dropped on the upload or stored-data panel is uploaded as if chosen.
  function carriesFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, "Files") !== -1;
  }

  function dropZone(section) {
    section.addEventListener("dragover", function (event) {
      if (!carriesFiles(event) || !has("POST /data/upload")) { return; }
      event.preventDefault();
      event.dataTransfer.dropEffect = "copy";
      section.classList.add("drop-target");
    });
    section.addEventListener("dragleave", function (event) {
      if (!section.contains(event.relatedTarget)) { section.classList.remove("drop-target"); }
    });
    section.addEventListener("drop", function (event) {
      section.classList.remove("drop-target");
      if (!carriesFiles(event)) { return; }
      event.preventDefault();
      if (!has("POST /data/upload")) { return; }
      var files = event.dataTransfer.files;
      if (files.length !== 1) {
        show($("upload-error"), "Drop one file at a time (" + files.length + " were dropped).");
        return;
      }
      // The form shows the file it is uploading, as if it had been chosen there.
      try { $("upload-file").files = files; } catch (e) { /* a read-only list elsewhere */ }
      uploadFile(files[0]);
    });
  }

  // A file dropped anywhere else would make the browser leave the page to open
  // it; there it is refused instead, and the pointer says so.
  function keepPageOnDrop() {
    document.addEventListener("dragover", function (event) {
      if (!carriesFiles(event) || event.defaultPrevented) { return; }
      event.preventDefault();
      event.dataTransfer.dropEffect = "none";
    });
    document.addEventListener("drop", function (event) {
      if (carriesFiles(event)) { event.preventDefault(); }
    });
  }

  // --- stored data -----------------------------------------------------------

  var PAGE_SIZE = 50;
  var PREVIEW_ROWS = 50;
  var FORMATS = [["csv", "CSV"], ["parquet", "Parquet"], ["json", "JSON"]];
  var storedOffset = 0;
  var storedRequest = 0;     // only the latest list request may draw the list
  var shownPreview = null;   // the item whose preview is shown

  function dataPath(id, rest) { return "/data/" + encodeURIComponent(id) + (rest || ""); }

  function formatSize(bytes) {
    if (typeof bytes !== "number" || !isFinite(bytes)) { return ""; }
    if (bytes < 1024) { return bytes + " B"; }
    var units = ["KiB", "MiB", "GiB", "TiB"], n = bytes / 1024, i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
    return n.toFixed(n < 10 ? 1 : 0) + " " + units[i];
  }

  function element(tag, text, cls) {
    var el = document.createElement(tag);
    if (text !== undefined && text !== null) { el.textContent = text; }
    if (cls) { el.className = cls; }
    return el;
  }

  function notice(text) { show($("stored-status"), text); }

  // The list answers either a bare array or an object holding it under "items".
  function listItems(data) {
    if (Array.isArray(data)) { return data; }
    if (data && typeof data === "object" && Array.isArray(data.items)) { return data.items; }
    return null;
  }

  function storedRow(item) {
    var tr = document.createElement("tr");
    tr.setAttribute("data-id", value(item.id));
    if (item.expired) { tr.classList.add("expired"); }

    var file = element("td", null, "file");
    file.appendChild(element("span", value(item.filename), "name"));
    file.appendChild(element("span", value(item.id), "mono muted id"));
    tr.appendChild(file);

    var type = element("td", null, "type");
    type.appendChild(element("span", value(item.extension), "mono"));
    type.appendChild(element("span", value(item.content_type), "muted"));
    tr.appendChild(type);

    var size = element("td", formatSize(item.size), "size");
    if (typeof item.size === "number") { size.title = item.size + " bytes"; }
    tr.appendChild(size);

    var expires = element("td", null, "expires");
    // To the second; the stored value, with its fraction, is the tooltip.
    var time = element("span", value(item.expires).replace(/\.\d+$/, ""), "mono time");
    time.title = value(item.expires);
    expires.appendChild(time);
    if (item.expired) { expires.appendChild(element("span", "expired", "badge")); }
    tr.appendChild(expires);

    var cell = element("td", null, "actions"), actions = element("div", null, "actions");
    cell.appendChild(actions);
    if (has("GET /data/{id}/preview")) {
      var look = element("button", "Preview", "secondary preview");
      look.type = "button";
      look.addEventListener("click", function () { preview(item); });
      actions.appendChild(look);
    }
    if (has("GET /data/{id}/download")) {
      var downloads = element("span", null, "downloads");
      downloads.appendChild(element("span", "Download", "muted"));
      FORMATS.forEach(function (f) {
        var a = element("a", f[1], "download");
        a.href = dataPath(item.id, "/download?format=" + f[0]);
        a.setAttribute("download", "");  // the service names the file
        a.setAttribute("data-format", f[0]);
        downloads.appendChild(a);
      });
      actions.appendChild(downloads);
    }
    if (has("DELETE /data/{id}")) {
      var del = element("button", "Delete", "danger delete");
      del.type = "button";
      del.addEventListener("click", function () { remove(item); });
      actions.appendChild(del);
    }
    tr.appendChild(cell);
    return tr;
  }

  function loadStored() {
    if (!has("GET /data")) { return Promise.resolve(); }
    var ticket = ++storedRequest, offset = storedOffset;
    // One more than a page, to know whether another page follows.
    return call("GET", "/data?limit=" + (PAGE_SIZE + 1) + "&offset=" + offset).then(function (answer) {
      if (ticket !== storedRequest) { return; }
      var items = listItems(answer.data);
      if (!answer.ok || items === null) { show($("stored-error"), failure(answer)); return; }
      // Deletions can empty the last page: show the one before it.
      if (!items.length && offset > 0) {
        storedOffset = Math.max(0, offset - PAGE_SIZE);
        return loadStored();
      }
      hide($("stored-error"));
      var more = items.length > PAGE_SIZE;
      items = items.slice(0, PAGE_SIZE);
      var rows = $("stored-rows");
      rows.textContent = "";
      items.forEach(function (item) { rows.appendChild(storedRow(item)); });
      var expired = items.filter(function (item) { return item.expired; }).length;
      var count;
      if (!items.length) { count = "Nothing is stored."; }
      else if (offset === 0 && !more) { count = items.length === 1 ? "1 upload" : items.length + " uploads"; }
      else { count = "Uploads " + (offset + 1) + "\u2013" + (offset + items.length); }
      if (expired) { count += ", " + expired + " expired"; }
      $("stored-count").textContent = items.length ? count + ", latest expiry first." : count;
      $("stored-pages").hidden = offset === 0 && !more;
      $("stored-prev").disabled = offset === 0;
      $("stored-next").disabled = !more;
    });
  }

  function turnPage(step) {
    storedOffset = Math.max(0, storedOffset + step * PAGE_SIZE);
    hide($("stored-status"));
    loadStored();
  }

  // A new upload is shown at once, at the top of the list.
  function showNewUpload(blob) {
    if (!has("GET /data")) { return; }
    storedOffset = 0;
    loadStored().then(function () {
      var rows = $("stored-rows");
      var row = Array.prototype.filter.call(rows.children, function (tr) {
        return tr.getAttribute("data-id") === value(blob.id);
      })[0];
      if (!row) {
        // Later expiries fill the first page: it goes on top of it all the same.
        row = storedRow(blob);
        rows.insertBefore(row, rows.firstChild);
      }
      row.classList.add("new");
      notice("Stored " + value(blob.filename) + " as " + value(blob.id) + ".");
    });
  }

  function closePreview() {
    shownPreview = null;
    $("preview").hidden = true;
  }

  function remove(item) {
    var name = value(item.filename);
    if (!window.confirm("Delete " + name + " (" + value(item.id) + ")? This cannot be undone.")) { return; }
    hide($("stored-error"));
    call("DELETE", dataPath(item.id)).then(function (answer) {
      if (answer.ok) { notice("Deleted " + name + "."); }
      else if (answer.status === 404) { notice(name + " had already been deleted."); }
      else { show($("stored-error"), failure(answer)); return; }
      if (shownPreview && shownPreview.id === item.id) { closePreview(); }
      return loadStored();
    });
  }

  function purge() {
    if (!window.confirm("Delete every expired upload? This cannot be undone.")) { return; }
    hide($("stored-error"));
    call("DELETE", "/data?expired=true").then(function (answer) {
      if (!answer.ok || !answer.data || typeof answer.data.deleted !== "number") {
        show($("stored-error"), failure(answer));
        return;
      }
      var n = answer.data.deleted;
      notice(n === 0 ? "No upload had expired." : n === 1 ? "Deleted 1 expired upload."
        : "Deleted " + n + " expired uploads.");
      if (shownPreview && shownPreview.expired) { closePreview(); }
      return loadStored();
    });
  }

  function previewValue(td, v) {
    if (v === null || v === undefined) {
      td.classList.add("na");  // shown as NA by the style sheet, so it is no text of the data
      return;
    }
    td.textContent = typeof v === "object" ? JSON.stringify(v) : String(v);
  }

  function preview(item) {
    shownPreview = item;
    var error = $("preview-error");
    hide(error);
    $("preview-name").textContent = value(item.filename);
    $("preview-id").textContent = value(item.id);
    $("preview-expired").hidden = !item.expired;
    $("preview-summary").textContent = "Loading\u2026";
    $("preview-names").textContent = "";
    $("preview-dtypes").textContent = "";
    $("preview-rows").textContent = "";
    $("preview").hidden = false;
    $("preview").setAttribute("aria-busy", "true");
    $("preview").scrollIntoView({ block: "nearest" });
    return call("GET", dataPath(item.id, "/preview?rows=" + PREVIEW_ROWS)).then(function (answer) {
      if (shownPreview !== item) { return; }  // another preview was asked for meanwhile
      $("preview").removeAttribute("aria-busy");
      var d = answer.data;
      if (!answer.ok || !d || !Array.isArray(d.columns) || !Array.isArray(d.dtypes) || !Array.isArray(d.rows)) {
        $("preview-summary").textContent = "";
        show(error, failure(answer));
        return;
      }
      $("preview-expired").hidden = d.expired !== true;
      d.columns.forEach(function (name, i) {
        $("preview-names").appendChild(element("th", value(name)));
        var dtype = element("th", value(d.dtypes[i]), "dtype");
        $("preview-dtypes").appendChild(dtype);
      });
      d.rows.forEach(function (cells) {
        var tr = document.createElement("tr");
        (Array.isArray(cells) ? cells : [cells]).forEach(function (v) {
          var td = document.createElement("td");
          previewValue(td, v);
          tr.appendChild(td);
        });
        $("preview-rows").appendChild(tr);
      });
      var rows = d.rows.length, cols = d.columns.length;
      $("preview-summary").textContent = "Showing " + rows + " of " + value(d.total_rows) + " rows and " +
        cols + " of " + value(d.total_columns) + " columns; the second header row gives each column's type.";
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

  // `label` names the field where a narrow screen shows the row without its header.
  function cell(row, text, cls, label) {
    var td = document.createElement("td");
    td.textContent = value(text);
    if (cls) { td.className = cls; }
    if (label) { td.setAttribute("data-label", label); }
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
        cell(tr, entry.datetime, "mono time");
        cell(tr, level, "level");
        cell(tr, entry.quorl_id, "mono quorl-id", "Quorl id");
        cell(tr, entry.group, "group", "Group");
        cell(tr, entry.for_display ? "yes" : "no", "display", "Display");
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
    $("upload-cancel").addEventListener("click", cancelUpload);
    $("stored-refresh").addEventListener("click", function () { hide($("stored-status")); loadStored(); });
    $("stored-purge").addEventListener("click", purge);
    $("stored-prev").addEventListener("click", function () { turnPage(-1); });
    $("stored-next").addEventListener("click", function () { turnPage(1); });
    dropZone($("upload"));
    dropZone($("stored"));
    keepPageOnDrop();
    $("columns-form").addEventListener("submit", columns);
    $("log-form").addEventListener("submit", loadLog);

    loadRoutes().then(function () {
      markUnavailable();
      var pending = [loadTime()];
      loadTypes();
      if (has("GET /log")) { pending.push(loadLog()); }
      if (has("GET /data")) { pending.push(loadStored()); }
      if (address.has("blob") && has("GET /data/{id}/columns")) { pending.push(columns()); }
      return Promise.all(pending);
    }).then(function () {
      document.body.setAttribute("data-ready", "true");
    });
  }

  document.addEventListener("DOMContentLoaded", start);
})();
