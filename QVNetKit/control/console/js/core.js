// The console frame: token, language, API calls, login, navigation, refresh and the small
// building blocks the views draw with. Views register themselves on QV and touch nothing else.
const QV = (() => {
    const LOCALES = ["en", "zh-Hans", "ja", "ko", "ar", "de", "fr", "th", "ru"];
    const LOAD_FAILURE_KEYS = {
        overview: "error.loadOverview",
        traffic: "error.loadTraffic",
        connections: "error.loadConnections",
        dns: "error.loadDNS",
        policies: "error.loadPolicies",
        config: "error.loadConfig",
        rules: "error.loadRules",
        diagnostics: "error.loadDiagnostics",
        debug: "debug.loadFailed",
    };
    const API_TIMEOUT_MS = 60000;
    const LOGIN_TIMEOUT_MS = 15000;
    const MAX_TOASTS = 5;
    const defaults = typeof QV_DEFAULTS === "object" && QV_DEFAULTS ? QV_DEFAULTS : {};

    const state = {
        view: "overview",
        name: "",
        runId: "",
        locale: "en",
        egressProbeKind: "egress_ip",
    };
    const views = Object.create(null);
    let texts = {};
    let token = null;
    let statusKind = "connecting";
    let requestCounter = 0;
    let latestLoadPending = false;
    // After the user cancels a login the live views stop asking, or the next tick would
    // open the overlay again and hide the error panel the cancel just produced.
    let refreshSuspended = false;
    let loginPromise = null;
    let loginHandlers = null;

    const $ = (id) => document.getElementById(id);

    // Local storage can be missing or refuse writes (private windows); the page then keeps
    // the values for its own life only.
    const store = {
        get(key) {
            try {
                return window.localStorage.getItem(key);
            } catch (e) {
                return null;
            }
        },
        set(key, value) {
            try {
                window.localStorage.setItem(key, value);
            } catch (e) {
                /* kept in memory only */
            }
        },
        remove(key) {
            try {
                window.localStorage.removeItem(key);
            } catch (e) {
                /* nothing stored */
            }
        },
    };

    // ---- texts ----

    function t(key, params) {
        let text = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : undefined;
        if (typeof text !== "string") {
            text = Object.prototype.hasOwnProperty.call(defaults, key) ? defaults[key] : undefined;
        }
        if (typeof text !== "string") text = String(key);
        return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
            if (!params || !Object.prototype.hasOwnProperty.call(params, name)) return "";
            const value = params[name];
            return value === null || value === undefined ? "" : String(value);
        });
    }

    function normaliseLanguage(value) {
        const s = String(value || "").replace(/_/g, "-").toLowerCase();
        if (s.startsWith("zh")) return "zh-Hans";
        for (const code of ["ja", "ko", "ar", "ru", "th", "de", "fr"]) {
            if (s.startsWith(code)) return code;
        }
        return "en";
    }

    function queryParam(name) {
        try {
            return new URLSearchParams(window.location.search).get(name);
        } catch (e) {
            return null;
        }
    }

    function wantedLanguage() {
        return (
            queryParam("lang") ||
            store.get("qv_locale") ||
            (navigator.languages && navigator.languages[0]) ||
            navigator.language ||
            ""
        );
    }

    function plainTable(value) {
        if (!value || typeof value !== "object" || Array.isArray(value)) return null;
        const out = {};
        for (const key of Object.keys(value)) {
            if (typeof value[key] === "string") out[key] = value[key];
        }
        return out;
    }

    async function fetchTable(code) {
        const res = await fetch("/assets/locales/" + encodeURIComponent(code) + ".json", {
            credentials: "same-origin",
            redirect: "error",
        });
        if (!res.ok) throw new Error("HTTP " + res.status);
        const parsed = plainTable(await res.json());
        if (!parsed) throw new Error("bad table");
        return parsed;
    }

    async function loadLanguage(wanted) {
        const code = normaliseLanguage(wanted);
        let loaded;
        try {
            loaded = await fetchTable(code);
        } catch (e) {
            try {
                loaded = code === "en" ? {} : await fetchTable("en");
            } catch (e2) {
                loaded = {};
            }
        }
        texts = loaded;
        state.locale = code;
        document.documentElement.lang = code;
        document.documentElement.dir = code === "ar" ? "rtl" : "ltr";
        store.set("qv_locale", code);
        const select = $("lang");
        if (select) select.value = code;
        translateStatic();
    }

    function translateStatic() {
        for (const el of document.querySelectorAll("[data-i18n]")) {
            el.textContent = t(el.dataset.i18n);
        }
        for (const el of document.querySelectorAll("[data-i18n-placeholder]")) {
            el.placeholder = t(el.dataset.i18nPlaceholder);
        }
        applyBrand();
        setStatus(statusKind);
    }

    function applyBrand() {
        document.title = state.name ? t("app.title", { name: state.name }) : t("app.consoleName");
        const heading = $("brand-name");
        if (heading) heading.textContent = state.name || t("app.consoleName");
        const badge = $("run-id");
        if (badge) {
            badge.textContent = state.runId;
            badge.title = state.runId;
            badge.hidden = !state.runId;
        }
    }

    // ---- token ----

    // The token arrives in the address the application shows; it is moved to storage and
    // taken out of the address so it survives neither in history nor in a later referrer.
    function takeToken() {
        const search = window.location.search;
        if (search.length > 1) {
            let found = null;
            const kept = [];
            for (const part of search.slice(1).split("&")) {
                const eq = part.indexOf("=");
                const rawName = eq < 0 ? part : part.slice(0, eq);
                let name;
                try {
                    name = decodeURIComponent(rawName.replace(/\+/g, " "));
                } catch (e) {
                    name = rawName;
                }
                if (name === "token") {
                    if (found === null) {
                        try {
                            found = decodeURIComponent(part.slice(eq + 1).replace(/\+/g, " "));
                        } catch (e) {
                            found = part.slice(eq + 1);
                        }
                        if (eq < 0) found = "";
                    }
                } else if (part !== "") {
                    kept.push(part);
                }
            }
            if (found !== null) {
                if (found) store.set("qv_token", found);
                token = found || store.get("qv_token");
                const rest = kept.length ? "?" + kept.join("&") : "";
                try {
                    window.history.replaceState(
                        window.history.state,
                        "",
                        window.location.pathname + rest + window.location.hash
                    );
                } catch (e) {
                    /* the address stays; the token is still stored */
                }
                return;
            }
        }
        token = store.get("qv_token");
    }

    function authHeaders(init, withToken) {
        const headers = new Headers((init && init.headers) || undefined);
        if (withToken) headers.set("Authorization", "Bearer " + withToken);
        return headers;
    }

    // Only paths of this page's own origin: the token must never travel anywhere else.
    function checkPath(path) {
        if (typeof path !== "string" || !path.startsWith("/") || /^\/[\/\\]/.test(path)) {
            throw new Error("invalid path");
        }
    }

    // ---- status ----

    function setStatus(kind) {
        statusKind = kind;
        const box = $("status");
        if (box) {
            box.classList.toggle("connected", kind === "connected");
            box.classList.toggle("disconnected", kind === "disconnected");
        }
        const text = $("status-text");
        if (text) text.textContent = t("status." + kind);
    }

    // ---- login ----

    function cancelledError() {
        const err = new Error(t("auth.cancelled"));
        err.cancelled = true;
        return err;
    }

    function login() {
        if (loginPromise) return loginPromise;
        token = null;
        store.remove("qv_token");
        loginPromise = new Promise((resolve, reject) => {
            loginHandlers = { resolve, reject };
            openLogin();
        });
        const clear = () => {
            loginPromise = null;
            loginHandlers = null;
        };
        loginPromise.then(clear, clear);
        return loginPromise;
    }

    function openLogin() {
        const overlay = $("login");
        const input = $("login-token");
        $("login-error").textContent = "";
        input.value = "";
        setLoginBusy(false);
        overlay.hidden = false;
        input.focus();
    }

    function closeLogin() {
        $("login").hidden = true;
        $("login-token").value = "";
        $("login-error").textContent = "";
        setLoginBusy(false);
    }

    function setLoginBusy(busy) {
        $("login-token").disabled = busy;
        $("login-submit").disabled = busy;
    }

    function loginFailed(key) {
        const input = $("login-token");
        $("login-error").textContent = t(key);
        setLoginBusy(false);
        input.value = "";
        input.focus();
    }

    async function submitLogin() {
        if (!loginHandlers || $("login-submit").disabled) return;
        const handlers = loginHandlers;
        const entered = $("login-token").value.trim();
        if (!entered) return;
        setLoginBusy(true);
        let res;
        let envelope = null;
        const abort = new AbortController();
        const timer = setTimeout(() => abort.abort(), LOGIN_TIMEOUT_MS);
        try {
            res = await fetch("/api/features", {
                headers: authHeaders(null, entered),
                credentials: "same-origin",
                redirect: "error",
                cache: "no-store",
                signal: abort.signal,
            });
            if (res.ok) envelope = await res.json().catch(() => null);
        } catch (e) {
            res = null;
        } finally {
            clearTimeout(timer);
        }
        if (handlers !== loginHandlers) return; // cancelled meanwhile
        if (!res) return loginFailed("auth.networkError");
        if (res.status === 401) return loginFailed("auth.invalidToken");
        if (!res.ok || !envelope || envelope.ok !== true) return loginFailed("auth.serverError");
        token = entered;
        store.set("qv_token", entered);
        refreshSuspended = false;
        closeLogin();
        handlers.resolve(entered);
    }

    function cancelLogin() {
        if (!loginHandlers) return;
        const handlers = loginHandlers;
        refreshSuspended = true;
        closeLogin();
        handlers.reject(cancelledError());
    }

    // ---- API ----

    async function fetchAuthorized(path, init) {
        checkPath(path);
        for (let attempt = 0; ; attempt++) {
            const sent = token;
            const res = await fetch(path, {
                ...(init || {}),
                headers: authHeaders(init, sent),
                credentials: "same-origin",
                redirect: "error",
                cache: "no-store",
            });
            if (res.status !== 401 || attempt >= 3) return res;
            // A call that met 401 with an older token while another one already logged in
            // is simply sent again; only a call made with the current token asks the user.
            if (token && token !== sent) continue;
            await login();
        }
    }

    function httpStatusText(res) {
        return ("HTTP " + res.status + " " + (res.statusText || "")).trim();
    }

    function envelopeMessage(envelope) {
        if (!envelope || typeof envelope !== "object") return "";
        const error = envelope.error;
        if (error && typeof error === "object" && typeof error.message === "string") {
            return error.message;
        }
        return typeof error === "string" ? error : "";
    }

    async function readEnvelope(res) {
        try {
            const text = await res.text();
            return text ? JSON.parse(text) : null;
        } catch (e) {
            return null;
        }
    }

    async function api(method, path, body) {
        const init = { method: method || "GET" };
        if (body !== undefined) {
            init.body = JSON.stringify(body);
            init.headers = { "Content-Type": "application/json" };
        }
        const abort = new AbortController();
        init.signal = abort.signal;
        const timer = setTimeout(() => abort.abort(), API_TIMEOUT_MS);
        try {
            let res;
            try {
                res = await fetchAuthorized(path, init);
            } catch (e) {
                if (e && e.cancelled) throw e;
                throw new Error(e && e.name === "AbortError" ? "Timeout" : (e && e.message) || "Network error");
            }
            const envelope = await readEnvelope(res);
            if (!res.ok) {
                // The engine explains refusals (a rule its parser rejects) in the envelope;
                // that text is what the user needs, the status line is the fallback.
                throw new Error(envelopeMessage(envelope) || httpStatusText(res));
            }
            if (!envelope || typeof envelope !== "object" || envelope.ok !== true) {
                throw new Error(envelopeMessage(envelope) || t("api.error"));
            }
            setStatus("connected");
            return envelope.data === undefined || envelope.data === null ? {} : envelope.data;
        } catch (e) {
            setStatus("disconnected");
            throw e;
        } finally {
            clearTimeout(timer);
        }
    }

    function query(params) {
        const parts = [];
        for (const key of Object.keys(params || {})) {
            const value = params[key];
            if (value === undefined || value === null || value === "") continue;
            parts.push(encodeURIComponent(key) + "=" + encodeURIComponent(String(value)));
        }
        return parts.length ? "?" + parts.join("&") : "";
    }

    // ---- downloads ----

    function safeFileName(name) {
        const base = String(name || "")
            .split(/[\/\\]/)
            .pop()
            .replace(/[\u0000-\u001f\u007f"<>|:*?]/g, "_")
            .trim();
        return base === "." || base === ".." ? "" : base.slice(0, 200);
    }

    function fileNameFromDisposition(header) {
        if (!header) return "";
        const star = /filename\*\s*=\s*([^;]+)/i.exec(header);
        if (star) {
            let value = star[1].trim().replace(/^"(.*)"$/, "$1");
            const quote = value.indexOf("''");
            if (quote >= 0) value = value.slice(quote + 2);
            try {
                const decoded = safeFileName(decodeURIComponent(value));
                if (decoded) return decoded;
            } catch (e) {
                /* fall through to the plain form */
            }
        }
        const plain = /filename\s*=\s*("((?:[^"\\]|\\.)*)"|[^;]+)/i.exec(header);
        if (!plain) return "";
        const value = plain[2] !== undefined ? plain[2].replace(/\\(.)/g, "$1") : plain[1].trim();
        return safeFileName(value);
    }

    function saveBlob(blob, name) {
        const url = URL.createObjectURL(blob);
        const link = h("a", { href: url, download: name || "download", hidden: true });
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(url), 1000);
    }

    async function download(method, path, body, fallbackName) {
        const init = { method: method || "GET" };
        if (body !== undefined) {
            init.body = JSON.stringify(body);
            init.headers = { "Content-Type": "application/json" };
        }
        try {
            let res;
            try {
                res = await fetchAuthorized(path, init);
            } catch (e) {
                if (e && e.cancelled) throw e;
                throw new Error((e && e.message) || "Network error");
            }
            if (!res.ok) {
                const envelope = await readEnvelope(res);
                throw new Error(envelopeMessage(envelope) || httpStatusText(res));
            }
            const blob = await res.blob();
            const name =
                fileNameFromDisposition(res.headers.get("Content-Disposition")) ||
                safeFileName(fallbackName) ||
                "download";
            saveBlob(blob, name);
            setStatus("connected");
            return name;
        } catch (e) {
            setStatus("disconnected");
            throw e;
        }
    }

    // ---- elements ----

    function append(parent, child) {
        if (child === null || child === undefined || child === false || child === true) return;
        if (Array.isArray(child)) {
            for (const c of child) append(parent, c);
        } else if (child instanceof Node) {
            parent.appendChild(child);
        } else {
            parent.appendChild(document.createTextNode(String(child)));
        }
    }

    function h(tag, attrs, ...children) {
        const el = document.createElement(tag);
        for (const [key, value] of Object.entries(attrs || {})) {
            if (value === undefined || value === null) continue;
            switch (key) {
                case "class":
                    if (value) el.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
                    break;
                case "id":
                case "title":
                case "type":
                case "placeholder":
                    el.setAttribute(key, String(value));
                    break;
                case "value":
                    break; // after the children, so a select already holds its options
                case "disabled":
                case "hidden":
                case "checked":
                case "selected":
                    el[key] = !!value;
                    break;
                case "dataset":
                    for (const [k, v] of Object.entries(value)) {
                        if (v !== undefined && v !== null) el.dataset[k] = String(v);
                    }
                    break;
                case "on":
                    for (const [event, fn] of Object.entries(value)) {
                        if (typeof fn === "function") el.addEventListener(event, fn);
                    }
                    break;
                default:
                    if (value === false) break;
                    el.setAttribute(key, value === true ? "" : String(value));
            }
        }
        append(el, children);
        if (attrs && attrs.value !== undefined && attrs.value !== null) {
            if (tag === "option" || tag === "input") el.setAttribute("value", String(attrs.value));
            el.value = String(attrs.value);
        }
        return el;
    }

    function num(value) {
        return h("span", { class: "num" }, value === null || value === undefined ? "" : String(value));
    }

    function card(label, value, sub) {
        return h(
            "div",
            { class: "card" },
            h("div", { class: "card-label" }, label),
            h("div", { class: "card-value" }, value),
            sub === undefined || sub === null || sub === "" ? null : h("div", { class: "card-sub" }, sub)
        );
    }

    function cards(...items) {
        return h("div", { class: "cards" }, items);
    }

    function section(title, ...children) {
        return h(
            "section",
            { class: "section" },
            title === undefined || title === null || title === "" ? null : h("h2", { class: "section-title" }, title),
            children
        );
    }

    function table(headers, rows) {
        const el = h("table", { class: "data" });
        if (headers && headers.length) {
            el.appendChild(h("thead", null, h("tr", null, headers.map((x) => h("th", null, x)))));
        }
        const body = h("tbody");
        for (const row of rows || []) {
            if (row instanceof Node) body.appendChild(row);
            else body.appendChild(h("tr", null, (row || []).map((cell) => h("td", null, cell))));
        }
        el.appendChild(body);
        return el;
    }

    function badge(text, kind) {
        return h("span", { class: "badge " + (kind || "muted") }, text);
    }

    function button(label, onClick, kind) {
        return h(
            "button",
            { type: "button", class: kind ? "btn " + kind : "btn", on: onClick ? { click: onClick } : null },
            label
        );
    }

    function toolbar(...children) {
        return h("div", { class: "toolbar" }, children);
    }

    function empty(text) {
        return h("div", { class: "empty" }, text === undefined ? t("ui.noData") : text);
    }

    function toast(message, isError) {
        const box = $("toasts");
        if (!box) return;
        while (box.children.length >= MAX_TOASTS) box.firstChild.remove();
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
        while (value >= 1024 && i < units.length - 1) {
            value /= 1024;
            i++;
        }
        // A byte count has no fraction; larger units show one decimal below 100.
        if (i === 0) return Math.round(value) + " B";
        let text = value < 100 ? value.toFixed(1) : String(Math.round(value));
        if (value < 100 && text === "100.0") text = "100";
        return text + " " + units[i];
    }

    function fmtSpeed(n) {
        return fmtBytes(n) + "/s";
    }

    function fmtDuration(seconds) {
        if (seconds === null || seconds === undefined || seconds === "") return "-";
        const total = Math.floor(Number(seconds));
        if (!Number.isFinite(total) || total < 0) return "-";
        const d = Math.floor(total / 86400);
        const hr = Math.floor((total % 86400) / 3600);
        const m = Math.floor((total % 3600) / 60);
        const parts = [];
        if (d) parts.push(t("duration.days", { value: d }));
        if (hr) parts.push(t("duration.hours", { value: hr }));
        if (m) parts.push(t("duration.minutes", { value: m }));
        return parts.length ? parts.join(" ") : t("duration.seconds", { value: total % 60 });
    }

    function fmtDateTime(date) {
        if (date === null || date === undefined || date === "") return "-";
        const d = date instanceof Date ? date : new Date(date);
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
        const two = (x) => String(x).padStart(2, "0");
        return (
            two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()) + "." +
            String(d.getMilliseconds()).padStart(3, "0")
        );
    }

    function fmtLatencyBadge(seconds) {
        if (seconds === null || seconds === undefined || seconds === "") return null;
        const value = Number(seconds);
        if (!Number.isFinite(value) || value < 0) return null;
        const ms = Math.round(value * 1000);
        return badge(num(ms + " ms"), ms <= 100 ? "ok" : ms <= 300 ? "warn" : "err");
    }

    // ---- navigation ----

    function registerView(name, def) {
        views[name] = def || {};
    }

    function errorMessage(err) {
        if (err && typeof err.message === "string" && err.message) return err.message;
        return err === undefined || err === null ? "" : String(err);
    }

    function panel(kind, text) {
        return h("div", { class: "panel " + kind }, text);
    }

    function markNav() {
        for (const btn of document.querySelectorAll("#nav button[data-view]")) {
            btn.classList.toggle("active", btn.dataset.view === state.view);
        }
    }

    function loadView(initial) {
        const name = state.view;
        const def = views[name];
        const seq = ++requestCounter;
        const content = $("content");
        const current = () => state.view === name && seq === requestCounter;
        const failureKey = def && def.errorKey ? def.errorKey : LOAD_FAILURE_KEYS[name] || "ui.errorLoading";
        const ctx = {
            initial: !!initial,
            view: name,
            current,
            render(node) {
                if (!current()) return false;
                let el = node;
                if (!(el instanceof Element) || !el.classList.contains("view")) {
                    el = h("div", { class: "view" }, node);
                }
                if (!el.dataset.view) el.dataset.view = name;
                content.replaceChildren(el);
                return true;
            },
            fail(key, err) {
                if (!current()) return false;
                content.replaceChildren(panel("error", t(key || failureKey, { message: errorMessage(err) })));
                return true;
            },
        };
        if (!def || typeof def.load !== "function") {
            content.replaceChildren();
            return Promise.resolve();
        }
        if (initial) content.replaceChildren(panel("loading", t("ui.loading")));
        latestLoadPending = true;
        let pending;
        try {
            pending = Promise.resolve(def.load(ctx));
        } catch (e) {
            pending = Promise.reject(e);
        }
        return pending
            .catch((err) => {
                ctx.fail(failureKey, err);
            })
            .finally(() => {
                if (seq === requestCounter) latestLoadPending = false;
            });
    }

    function showView(name) {
        const target = views[name] ? name : "overview";
        const previous = views[state.view];
        if (previous && typeof previous.leave === "function") {
            try {
                previous.leave();
            } catch (e) {
                /* a view failing to clean up must not block the next one */
            }
        }
        state.view = target;
        refreshSuspended = false;
        markNav();
        return loadView(true);
    }

    function reload() {
        return loadView(false);
    }

    function refreshTick() {
        const def = views[state.view];
        if (!def || !def.live || latestLoadPending || refreshSuspended || loginPromise) return;
        loadView(false);
    }

    // ---- version and language ----

    async function askVersion() {
        let data;
        try {
            data = await api("GET", "/version");
        } catch (e) {
            return; // the defaults stay
        }
        if (!data || typeof data !== "object") return;
        state.name = typeof data.name === "string" ? data.name : "";
        state.runId = typeof data.run_id === "string" ? data.run_id : "";
        applyBrand();
        if (typeof data.egress_probe === "string" && data.egress_probe) {
            const changed = state.egressProbeKind !== data.egress_probe;
            state.egressProbeKind = data.egress_probe;
            if (changed && state.view === "diagnostics") reload();
        }
    }

    async function chooseLanguage(code) {
        await loadLanguage(code);
        showView(state.view);
        askVersion();
    }

    // ---- start ----

    function wire() {
        for (const btn of document.querySelectorAll("#nav button[data-view]")) {
            btn.addEventListener("click", () => showView(btn.dataset.view));
        }
        const select = $("lang");
        if (select) select.addEventListener("change", () => chooseLanguage(select.value));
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
    }

    async function start() {
        takeToken();
        wire();
        setStatus("connecting");
        await loadLanguage(wantedLanguage());
        showView(window.location.pathname === "/debug" && views.debug ? "debug" : "overview");
        setInterval(refreshTick, 1000);
        askVersion();
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", start);
    } else {
        // Runs after the rest of the bundle, so every view is registered by then.
        setTimeout(start, 0);
    }

    return {
        state,
        locales: LOCALES,
        t,
        api,
        query,
        fetchAuthorized,
        download,
        saveBlob,
        h,
        card,
        cards,
        section,
        table,
        badge,
        button,
        toolbar,
        empty,
        num,
        toast,
        fmtBytes,
        fmtSpeed,
        fmtDuration,
        fmtDateTime,
        fmtClock,
        fmtLatencyBadge,
        registerView,
        showView,
        reload,
    };
})();
window.QV = QV;
