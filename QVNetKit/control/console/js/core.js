// The console frame: token, language, API calls, login, navigation, refresh and the small
// building blocks the views draw with. Views register themselves on QV and touch nothing else.
const QV = (() => {
  const FAILURE_KEYS = {
    overview: "error.loadOverview", traffic: "error.loadTraffic", connections: "error.loadConnections",
    dns: "error.loadDNS", policies: "error.loadPolicies", config: "error.loadConfig",
    rules: "error.loadRules", diagnostics: "error.loadDiagnostics", debug: "debug.loadFailed",
  };
  const defaults = typeof QV_DEFAULTS === "object" && QV_DEFAULTS ? QV_DEFAULTS : {};
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const none = (v) => v === undefined || v === null || v === "";
  const $ = (id) => document.getElementById(id);

  const state = { view: "overview", name: "", runId: "", locale: "en", egressProbeKind: "egress_ip" };
  const views = Object.create(null);
  let texts = {};
  let token = null;
  let statusKind = "connecting";
  let counter = 0;
  let latestPending = false;
  // After a cancelled login the live views stop asking, or the next tick would open the
  // overlay again over the error panel the cancel just produced.
  let suspended = false;
  let loginPromise = null;
  let loginHandlers = null;
  let pressed = false;

  // Local storage may be missing or refuse writes (private windows).
  const store = (op, key, value) => {
    try {
      return window.localStorage[op](key, value);
    } catch (e) {
      return null;
    }
  };

  // ---- texts ----

  function t(key, params) {
    let text = own(texts, key) ? texts[key] : undefined;
    if (typeof text !== "string") text = own(defaults, key) ? defaults[key] : undefined;
    if (typeof text !== "string") text = String(key);
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
      params && own(params, name) && !none(params[name]) ? String(params[name]) : "");
  }

  function normaliseLanguage(value) {
    const s = String(value || "").replace(/_/g, "-").toLowerCase();
    if (s.startsWith("zh")) return "zh-Hans";
    return ["ja", "ko", "ar", "ru", "th", "de", "fr"].find((c) => s.startsWith(c)) || "en";
  }

  async function fetchTable(code) {
    const res = await fetch("/assets/locales/" + encodeURIComponent(code) + ".json",
      { credentials: "same-origin", redirect: "error" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    const value = await res.json();
    if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error("bad table");
    const out = {};
    for (const key of Object.keys(value)) if (typeof value[key] === "string") out[key] = value[key];
    return out;
  }

  async function loadLanguage(wanted) {
    const code = normaliseLanguage(wanted);
    try {
      texts = await fetchTable(code);
    } catch (e) {
      try {
        texts = code === "en" ? {} : await fetchTable("en");
      } catch (e2) {
        texts = {};
      }
    }
    state.locale = code;
    document.documentElement.lang = code;
    document.documentElement.dir = code === "ar" ? "rtl" : "ltr";
    store("setItem", "qv_locale", code);
    if ($("lang")) $("lang").value = code;
    for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
    for (const el of document.querySelectorAll("[data-i18n-placeholder]")) {
      el.placeholder = t(el.dataset.i18nPlaceholder);
    }
    applyBrand();
    setStatus(statusKind);
  }

  function applyBrand() {
    document.title = state.name ? t("app.title", { name: state.name }) : t("app.consoleName");
    $("brand-name").textContent = state.name || t("app.consoleName");
    const badge = $("run-id");
    badge.textContent = badge.title = state.runId;
    badge.hidden = !state.runId;
  }

  // ---- token ----

  const decode = (s) => {
    try {
      return decodeURIComponent(s.replace(/\+/g, " "));
    } catch (e) {
      return s;
    }
  };

  // The token comes in the address the application shows; it moves to storage and out of
  // the address, so it survives neither in history nor in a later referrer.
  function takeToken() {
    const parts = window.location.search.slice(1).split("&").filter(Boolean);
    const isToken = (part) => decode(part.split("=")[0]) === "token";
    const found = parts.find(isToken);
    if (found !== undefined) {
      const value = found.includes("=") ? decode(found.slice(found.indexOf("=") + 1)) : "";
      if (value) store("setItem", "qv_token", value);
      const kept = parts.filter((p) => !isToken(p));
      try {
        window.history.replaceState(window.history.state, "",
          window.location.pathname + (kept.length ? "?" + kept.join("&") : "") + window.location.hash);
      } catch (e) {
        /* the address stays; the token is stored all the same */
      }
      if (value) return (token = value);
    }
    token = store("getItem", "qv_token");
  }

  // ---- status ----

  function setStatus(kind) {
    statusKind = kind;
    $("status").classList.toggle("connected", kind === "connected");
    $("status").classList.toggle("disconnected", kind === "disconnected");
    $("status-text").textContent = t("status." + kind);
  }

  // ---- login ----

  function login() {
    if (loginPromise) return loginPromise;
    token = null;
    store("removeItem", "qv_token");
    loginPromise = new Promise((resolve, reject) => {
      loginHandlers = { resolve, reject };
      loginReset(false);
      $("login").hidden = false;
      $("login-token").focus();
    });
    const clear = () => (loginPromise = loginHandlers = null);
    loginPromise.then(clear, clear);
    return loginPromise;
  }

  function loginReset(closing, messageKey) {
    if (closing) $("login").hidden = true;
    $("login-error").textContent = messageKey ? t(messageKey) : "";
    $("login-token").value = "";
    $("login-token").disabled = $("login-submit").disabled = false;
    if (messageKey) $("login-token").focus();
  }

  async function submitLogin() {
    const handlers = loginHandlers;
    const entered = $("login-token").value.trim();
    if (!handlers || $("login-submit").disabled || !entered) return;
    $("login-token").disabled = $("login-submit").disabled = true;
    let res = null;
    let envelope = null;
    try {
      res = await fetch("/api/features", {
        headers: { Authorization: "Bearer " + entered }, credentials: "same-origin",
        redirect: "error", cache: "no-store", signal: timeoutSignal(15000),
      });
      if (res.ok) envelope = await res.json().catch(() => null);
    } catch (e) {
      res = null;
    }
    if (handlers !== loginHandlers) return; // cancelled meanwhile
    if (!res) return loginReset(false, "auth.networkError");
    if (res.status === 401) return loginReset(false, "auth.invalidToken");
    if (!res.ok || !envelope || envelope.ok !== true) return loginReset(false, "auth.serverError");
    token = entered;
    store("setItem", "qv_token", entered);
    suspended = false;
    loginReset(true);
    handlers.resolve(entered);
  }

  function cancelLogin() {
    const handlers = loginHandlers;
    if (!handlers) return;
    suspended = true;
    loginReset(true);
    const err = new Error(t("auth.cancelled"));
    err.cancelled = true;
    handlers.reject(err);
  }

  // ---- API ----

  function timeoutSignal(ms) {
    const abort = new AbortController();
    setTimeout(() => abort.abort(), ms);
    return abort.signal;
  }

  // timeoutMs bounds each attempt on its own, so time spent at the login prompt never counts.
  async function fetchAuthorized(path, init, timeoutMs) {
    // Only this page's own origin: the token must never travel anywhere else.
    if (typeof path !== "string" || !path.startsWith("/") || /^\/[\/\\]/.test(path)) {
      throw new Error("invalid path");
    }
    for (let attempt = 0; ; attempt++) {
      const sent = token;
      const headers = new Headers((init && init.headers) || undefined);
      if (sent) headers.set("Authorization", "Bearer " + sent);
      const signal = timeoutMs ? timeoutSignal(timeoutMs) : init && init.signal;
      const res = await fetch(path,
        { ...init, headers, signal, credentials: "same-origin", redirect: "error", cache: "no-store" });
      if (res.status !== 401 || attempt >= 3) return res;
      // Met 401 with an older token while another call already logged in: send it again.
      if (!token || token === sent) await login();
    }
  }

  const httpText = (res) => ("HTTP " + res.status + " " + (res.statusText || "")).trim();

  async function envelopeOf(res) {
    try {
      const text = await res.text();
      return text ? JSON.parse(text) : null;
    } catch (e) {
      return null;
    }
  }

  function envelopeMessage(env) {
    const error = env && typeof env === "object" ? env.error : null;
    if (error && typeof error.message === "string") return error.message;
    return typeof error === "string" ? error : "";
  }

  function requestInit(method, body) {
    const init = { method: method || "GET" };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { "Content-Type": "application/json" };
    }
    return init;
  }

  // Every call sets the status indicator: connected on success, disconnected on any failure.
  async function sendTracked(method, path, body, read, timeoutMs) {
    try {
      let res;
      try {
        res = await fetchAuthorized(path, requestInit(method, body), timeoutMs);
      } catch (e) {
        if (e && e.cancelled) throw e;
        throw new Error(e && e.name === "AbortError" ? "Timeout" : (e && e.message) || "Network error");
      }
      // The engine explains refusals (a rule its parser rejects) in the envelope; that text
      // is what the user needs, the status line is the fallback.
      if (!res.ok) throw new Error(envelopeMessage(await envelopeOf(res)) || httpText(res));
      const value = await read(res);
      setStatus("connected");
      return value;
    } catch (e) {
      setStatus("disconnected");
      throw e;
    }
  }

  function api(method, path, body) {
    return sendTracked(method, path, body, async (res) => {
      const env = await envelopeOf(res);
      if (!env || typeof env !== "object" || env.ok !== true) {
        throw new Error(envelopeMessage(env) || t("api.error"));
      }
      return none(env.data) ? {} : env.data;
    }, 60000);
  }

  function query(params) {
    const parts = Object.keys(params || {}).filter((k) => !none(params[k]))
      .map((k) => encodeURIComponent(k) + "=" + encodeURIComponent(String(params[k])));
    return parts.length ? "?" + parts.join("&") : "";
  }

  // ---- downloads ----

  function safeFileName(name) {
    const base = String(name || "").split(/[\/\\]/).pop().replace(/[\u0000-\u001f\u007f"<>|:*?]/g, "_").trim();
    return base === "." || base === ".." ? "" : base.slice(0, 200);
  }

  function dispositionName(header) {
    const star = /filename\*\s*=\s*(?:[^']*'[^']*')?([^;]+)/i.exec(header || "");
    const plain = /filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]+))/i.exec(header || "");
    let starName = "";
    try {
      starName = star ? safeFileName(decodeURIComponent(star[1].trim().replace(/^"|"$/g, ""))) : "";
    } catch (e) {
      /* a broken extended name leaves the plain one */
    }
    return starName ||
      (plain && safeFileName(plain[1] !== undefined ? plain[1].replace(/\\(.)/g, "$1") : plain[2].trim())) || "";
  }

  function saveBlob(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = h("a", { href: url, download: name || "download", hidden: true });
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  function download(method, path, body, fallbackName) {
    return sendTracked(method, path, body, async (res) => {
      const blob = await res.blob();
      const name = dispositionName(res.headers.get("Content-Disposition")) || safeFileName(fallbackName) || "download";
      saveBlob(blob, name);
      return name;
    });
  }

  // ---- elements ----

  function append(parent, child) {
    if (child === undefined || child === null || child === false || child === true) return;
    if (Array.isArray(child)) for (const c of child) append(parent, c);
    else parent.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    const a = attrs || {};
    for (const [key, value] of Object.entries(a)) {
      if (value === undefined || value === null || key === "value") continue;
      if (key === "class") el.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
      else if (["disabled", "hidden", "checked", "selected"].includes(key)) el[key] = !!value;
      else if (key === "dataset") {
        for (const [k, v] of Object.entries(value)) if (v !== undefined && v !== null) el.dataset[k] = String(v);
      } else if (key === "on") {
        for (const [type, fn] of Object.entries(value)) if (typeof fn === "function") el.addEventListener(type, fn);
      } else if (value !== false) el.setAttribute(key, value === true ? "" : String(value));
    }
    append(el, children);
    // After the children, so a select already holds its options.
    if (a.value !== undefined && a.value !== null) {
      if (tag === "option" || tag === "input") el.setAttribute("value", String(a.value));
      el.value = String(a.value);
    }
    return el;
  }

  const num = (value) => h("span", { class: "num" }, none(value) ? "" : String(value));

  const card = (label, value, sub) => h("div", { class: "card" },
    h("div", { class: "card-label" }, label),
    h("div", { class: "card-value" }, value),
    none(sub) ? null : h("div", { class: "card-sub" }, sub));

  const cards = (...items) => h("div", { class: "cards" }, items);

  const section = (title, ...children) => h("section", { class: "section" },
    none(title) ? null : h("h2", { class: "section-title" }, title), children);

  function table(headers, rows) {
    const el = h("table", { class: "data" });
    if (headers && headers.length) el.appendChild(h("thead", null, h("tr", null, headers.map((x) => h("th", null, x)))));
    el.appendChild(h("tbody", null, (rows || []).map((row) =>
      row instanceof Node ? row : h("tr", null, (row || []).map((cell) => h("td", null, cell))))));
    return el;
  }

  const badge = (text, kind) => h("span", { class: "badge " + (kind || "muted") }, text);

  const button = (label, onClick, kind) => h("button",
    { type: "button", class: kind ? "btn " + kind : "btn", on: onClick ? { click: onClick } : null }, label);

  const toolbar = (...children) => h("div", { class: "toolbar" }, children);

  const empty = (text) => h("div", { class: "empty" }, text === undefined ? t("ui.noData") : text);

  function toast(message, isError) {
    const box = $("toasts");
    while (box.children.length >= 5) box.firstChild.remove();
    const el = h("div", { class: "toast " + (isError ? "error" : "ok"), role: "status" }, String(message));
    box.appendChild(el);
    setTimeout(() => el.classList.add("fade"), 2700);
    setTimeout(() => el.remove(), 3000);
  }

  // ---- formats ----

  function fmtBytes(n) {
    let value = Number(n);
    if (!Number.isFinite(value) || value <= 0) return "0 B";
    const units = ["B", "KB", "MB", "GB", "TB"];
    let i = 0;
    for (; value >= 1024 && i < units.length - 1; i++) value /= 1024;
    return (value < 100 ? value.toFixed(1) : String(Math.round(value))) + " " + units[i];
  }

  const fmtSpeed = (n) => fmtBytes(n) + "/s";

  function fmtDuration(seconds) {
    const total = none(seconds) ? NaN : Math.floor(Number(seconds));
    if (!Number.isFinite(total) || total < 0) return "-";
    const parts = [[Math.floor(total / 86400), "days"], [Math.floor((total % 86400) / 3600), "hours"],
      [Math.floor((total % 3600) / 60), "minutes"]]
      .filter(([v]) => v).map(([v, unit]) => t("duration." + unit, { value: v }));
    return parts.length ? parts.join(" ") : t("duration.seconds", { value: total % 60 });
  }

  function fmtDateTime(date) {
    const d = none(date) ? new Date(NaN) : new Date(date);
    if (Number.isNaN(d.getTime())) return "-";
    try {
      return d.toLocaleString(state.locale);
    } catch (e) {
      return d.toLocaleString();
    }
  }

  function fmtClock(ms) {
    const d = new Date(Number(ms));
    if (Number.isNaN(d.getTime())) return "-";
    const pad = (x, n) => String(x).padStart(n || 2, "0");
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + "." + pad(d.getMilliseconds(), 3);
  }

  function fmtLatencyBadge(seconds) {
    const value = none(seconds) ? NaN : Number(seconds);
    if (!Number.isFinite(value) || value < 0) return null;
    const ms = Math.round(value * 1000);
    return badge(num(ms + " ms"), ms <= 100 ? "ok" : ms <= 300 ? "warn" : "err");
  }

  // ---- navigation ----

  function registerView(name, def) {
    views[name] = def || {};
  }

  const panel = (kind, text) => h("div", { class: "panel " + kind }, text);

  function loadView(initial) {
    const name = state.view;
    const def = views[name];
    const seq = ++counter;
    const content = $("content");
    const current = () => state.view === name && seq === counter;
    const failureKey = (def && def.errorKey) || FAILURE_KEYS[name] || "ui.errorLoading";
    const ctx = {
      initial: !!initial,
      view: name,
      current,
      render(node) {
        if (!current()) return false;
        const el = node instanceof Element && node.classList.contains("view") ? node : h("div", { class: "view" }, node);
        if (!el.dataset.view) el.dataset.view = name;
        content.replaceChildren(el);
        return true;
      },
      fail(key, err) {
        if (!current()) return false;
        const message = err && err.message ? err.message : none(err) ? "" : String(err);
        content.replaceChildren(panel("error", t(key || failureKey, { message })));
        return true;
      },
    };
    if (!def || typeof def.load !== "function") {
      content.replaceChildren();
      return Promise.resolve();
    }
    if (initial) content.replaceChildren(panel("loading", t("ui.loading")));
    latestPending = true;
    return new Promise((resolve) => resolve(def.load(ctx)))
      .catch((err) => ctx.fail(failureKey, err))
      .finally(() => {
        if (seq === counter) latestPending = false;
      });
  }

  function showView(name) {
    const previous = views[state.view];
    try {
      if (previous && previous.leave) previous.leave();
    } catch (e) {
      /* a view failing to clean up must not block the next one */
    }
    state.view = views[name] ? name : "overview";
    suspended = false;
    for (const btn of document.querySelectorAll("#nav button[data-view]")) {
      btn.classList.toggle("active", btn.dataset.view === state.view);
    }
    return loadView(true);
  }

  const reload = () => loadView(false);

  // Redrawing under a pressed button loses the click and redrawing a selection loses it; the
  // live views wait for the next tick instead.
  function userIsBusy() {
    const sel = window.getSelection();
    return pressed || (!!sel && !sel.isCollapsed && sel.rangeCount > 0 &&
      $("content").contains(sel.getRangeAt(0).commonAncestorContainer));
  }

  function refreshTick() {
    const def = views[state.view];
    if (def && def.live && !latestPending && !suspended && !loginPromise && !userIsBusy()) loadView(false);
  }

  // ---- start ----

  async function askVersion() {
    let data;
    try {
      data = await api("GET", "/version");
    } catch (e) {
      return; // the defaults stay
    }
    state.name = typeof data.name === "string" ? data.name : "";
    state.runId = typeof data.run_id === "string" ? data.run_id : "";
    applyBrand();
    if (typeof data.egress_probe === "string" && data.egress_probe && data.egress_probe !== state.egressProbeKind) {
      state.egressProbeKind = data.egress_probe;
      if (state.view === "diagnostics") reload();
    }
  }

  async function start() {
    takeToken();
    for (const btn of document.querySelectorAll("#nav button[data-view]")) {
      btn.addEventListener("click", () => showView(btn.dataset.view));
    }
    $("lang").addEventListener("change", async () => {
      await loadLanguage($("lang").value);
      showView(state.view);
      askVersion();
    });
    $("login-form").addEventListener("submit", (event) => {
      event.preventDefault();
      submitLogin();
    });
    $("login-cancel").addEventListener("click", cancelLogin);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && loginHandlers) {
        event.preventDefault();
        cancelLogin();
      }
    });
    $("content").addEventListener("pointerdown", () => (pressed = true));
    for (const type of ["pointerup", "pointercancel", "blur"]) window.addEventListener(type, () => (pressed = false));
    setStatus("connecting");
    await loadLanguage(new URLSearchParams(window.location.search).get("lang") ||
      store("getItem", "qv_locale") || navigator.language || "");
    showView(window.location.pathname === "/debug" && views.debug ? "debug" : "overview");
    setInterval(refreshTick, 1000);
    askVersion();
  }

  // Runs after the rest of the bundle, so every view is registered by then.
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else setTimeout(start, 0);

  return {
    state, t, api, query, fetchAuthorized, download, saveBlob, h, card, cards, section, table, badge,
    button, toolbar, empty, num, toast, fmtBytes, fmtSpeed, fmtDuration, fmtDateTime, fmtClock,
    fmtLatencyBadge, registerView, showView, reload,
  };
})();
window.QV = QV;
