// Hidden debug view: the engine's working folders with downloads, and a log viewer. Names and
// log lines come from the engine's disk, so they only ever become text nodes.
(() => {
    const ROOT_KEYS = { share: "debug.rootShare", tmp: "debug.rootTmp", content: "debug.rootContent" };
    const t = (key, params) => QV.t(key, params);
    const h = (...args) => QV.h(...args);
    const btn = (key, onClick) => QV.button(t(key), onClick);

    const browser = { root: "share", subpath: "" };
    // Mode and line count outlive Close; the file and the loaded lines do not. `seq` rises with
    // every load, Close and leaving the view, so late answers are dropped.
    const viewer = { file: null, mode: "tail", lines: 500, offset: 0, filter: "", loaded: [], hasMore: false, seq: 0 };
    const panel = h("div", { class: "viewer", hidden: true });
    let out = null;

    const rootLabel = (root) => (ROOT_KEYS[root.name] ? t(ROOT_KEYS[root.name]) : String(root.label || root.name));
    const listing = (root, path) => QV.api("GET", "/api/debug/list" + QV.query({ root, path }));

    function go(root, subpath) {
        browser.root = root;
        browser.subpath = subpath;
        QV.reload();
    }

    async function load(ctx) {
        let roots, list, failure;
        try {
            const data = await QV.api("GET", "/api/debug/roots");
            roots = Array.isArray(data.roots) ? data.roots : [];
        } catch (err) {
            return ctx.fail("debug.loadFailed", err);
        }
        if (!ctx.current()) return;
        if (!roots.some((r) => r.name === browser.root && r.available)) {
            const first = roots.find((r) => r.available);
            if (first) browser.root = first.name;
            browser.subpath = "";
        }
        const root = browser.root;
        try {
            list = await listing(root, browser.subpath);
        } catch (err) {
            failure = err;
        }
        if (!ctx.current()) return;
        if (failure && !failure.cancelled) {
            // A folder gone since it was remembered: the root itself is shown instead.
            browser.subpath = "";
            failure = null;
            try {
                list = await listing(root, "");
            } catch (err) {
                failure = err;
            }
            if (!ctx.current()) return;
        }
        ctx.render(draw(roots, root, browser.subpath, list, failure));
    }

    function draw(roots, root, subpath, list, failure) {
        const parts = subpath.split("/").filter((part) => part !== "");
        const crumb = (label, target, last) => {
            const on = { click: () => go(root, target) };
            return h("button", { type: "button", class: last ? "current" : null, on }, label);
        };
        const tabs = roots.map((r) =>
            h(
                "button",
                {
                    type: "button",
                    class: r.name === root ? "tab active" : "tab",
                    disabled: !r.available,
                    dataset: { root: String(r.name) },
                    on: { click: () => go(r.name, "") },
                },
                rootLabel(r)
            )
        );
        let body;
        if (failure) {
            // Drawn inside the view so that the tabs can still reach another root.
            body = h("div", { class: "panel error" }, t("debug.loadFailed", { message: failure.message }));
        } else {
            const entries = Array.isArray(list.entries) ? list.entries : [];
            const heads = ["name", "type", "size", "modified", "actions"].map((key) => t("debug." + key));
            body = [
                list.sensitive ? h("div", { class: "notice" }, t("debug.sensitive")) : null,
                entries.length
                    ? QV.table(heads, entries.map((e) => row(e, root, subpath, !!list.sensitive)))
                    : QV.empty(t("debug.empty")),
            ];
        }
        drawViewer();
        return h(
            "div",
            { class: "view", dataset: { view: "debug" } },
            QV.toolbar(
                h("h1", { class: "view-title" }, t("debug.title")),
                h("span", { class: "spacer" }),
                btn("debug.refresh", () => QV.reload()),
                btn("debug.back", () => QV.showView("overview"))
            ),
            h("div", { class: "tabs", role: "tablist" }, tabs),
            QV.section(
                h("div", { class: "crumbs" }, [
                    crumb(rootLabel(roots.find((r) => r.name === root) || { name: root }), "", !parts.length),
                    parts.map((part, i) => [
                        h("span", { class: "sep" }, "/"),
                        crumb(part, parts.slice(0, i + 1).join("/"), i === parts.length - 1),
                    ]),
                ]),
                body
            ),
            panel
        );
    }

    function modified(value) {
        if (value === null || value === undefined || value === "") return "-";
        const date = new Date(value);
        return QV.num(isNaN(date.getTime()) ? String(value) : QV.fmtDateTime(date));
    }

    function row(entry, root, subpath, folderSensitive) {
        const name = String(entry.name ?? "");
        const dir = entry.type === "dir";
        const sensitive = !!entry.sensitive || folderSensitive;
        const path = subpath ? subpath + "/" + name : name;
        const open = () => go(root, path);
        let actions;
        if (sensitive) {
            actions = QV.badge(t("debug.sensitiveLabel"), "warn");
        } else if (dir) {
            actions = h("span", { class: "muted" }, t("debug.dir"));
        } else {
            const save = btn("debug.download", () => download(save, root, path, name));
            const view = /\.log$/i.test(name) ? btn("debug.view", () => openViewer(root, path)) : null;
            actions = h("span", { class: "debug-actions" }, save, view);
        }
        return [
            // Isolated, so that a name in another script direction keeps its own order.
            dir && !sensitive
                ? h("button", { type: "button", class: "debug-link", dir: "auto", on: { click: open } }, name + "/")
                : h("bdi", {}, dir ? name + "/" : name),
            t(dir ? "debug.dir" : "debug.file"),
            dir ? "-" : QV.num(QV.fmtBytes(Number(entry.size) || 0)),
            modified(entry.modified),
            actions,
        ];
    }

    // Files above the server's per-request cap answer 413 with their size; they are then fetched
    // as open-ended ranges, each answer capped by the server, and joined here.
    async function download(button, root, path, name) {
        const address = "/api/debug/file" + QV.query({ root, path });
        const failed = (code) => QV.toast(t("debug.downloadFailed", { code }), true);
        button.disabled = true;
        try {
            let res = await QV.fetchAuthorized(address);
            const size = Number(res.headers.get("X-Content-Length"));
            let parts;
            if (res.status === 413 && size > 0) {
                QV.toast(t("debug.downloadChunked", { size: QV.fmtBytes(size) }));
                parts = [];
                for (let offset = 0; offset < size; ) {
                    res = await QV.fetchAuthorized(address, { headers: { Range: "bytes=" + offset + "-" } });
                    if (res.status === 200) {
                        // The whole file after all; earlier parts would only repeat its start.
                        parts = [await res.blob()];
                        break;
                    }
                    if (res.status !== 206) return failed(res.status);
                    const part = await res.blob();
                    if (!part.size) break;
                    parts.push(part);
                    offset += part.size;
                }
            } else if (res.ok) {
                parts = [await res.blob()];
            } else {
                return failed(res.status);
            }
            QV.saveBlob(new Blob(parts, { type: "application/octet-stream" }), name || "download");
        } catch (err) {
            if (!err || !err.cancelled) failed(err && err.message);
        } finally {
            button.disabled = false;
        }
    }

    function openViewer(root, path) {
        const changes = { file: { root, path }, filter: "" };
        // A range reader keeps its place; tail and head start over.
        loadLog(viewer.mode === "range" ? changes : { ...changes, offset: 0 });
    }

    function closeViewer() {
        viewer.seq++;
        viewer.file = null;
        viewer.loaded = [];
        drawViewer();
    }

    // New settings take effect only with a successful answer; a failure leaves the viewer as it was.
    async function loadLog(changes) {
        const { file, mode, lines, offset, filter } = viewer;
        const next = { file, mode, lines, offset, filter, ...changes };
        if (!next.file) return;
        const seq = ++viewer.seq;
        const query = { root: next.file.root, path: next.file.path, mode: next.mode };
        if (next.mode === "range") Object.assign(query, { offset: String(next.offset), limit: String(next.lines) });
        else query.lines = String(next.lines);
        let data;
        try {
            data = await QV.api("GET", "/api/debug/log" + QV.query(query));
        } catch (err) {
            if (seq !== viewer.seq) return;
            QV.toast(err.message, true);
            return drawViewer();
        }
        if (seq !== viewer.seq) return;
        Object.assign(viewer, next, {
            loaded: Array.isArray(data.lines) ? data.lines.map(String) : [],
            hasMore: !!data.has_more,
        });
        drawViewer();
    }

    // A count typed by hand: above `max` becomes `max`; other invalid entries are ignored.
    function numberField(key, cls, value, min, max, apply) {
        const input = h("input", { type: "number", class: cls, min, max, value });
        input.addEventListener("change", () => {
            const text = input.value.trim();
            const n = Number(text);
            if (text !== "" && max && n > max) apply(max);
            else if (text !== "" && Number.isInteger(n) && n >= min) apply(n);
            else input.value = String(value);
        });
        return h("label", { class: "debug-field" }, h("span", {}, t(key)), input);
    }

    function drawViewer() {
        out = null;
        panel.hidden = !viewer.file;
        if (!viewer.file) return panel.replaceChildren();
        const { file, mode, lines, offset } = viewer;
        const select = h(
            "select",
            { class: "debug-mode", value: mode, on: { change: () => loadLog({ mode: select.value }) } },
            ["tail", "head", "range"].map((m) => h("option", { value: m }, t("debug." + m)))
        );
        let paging = h("span", { class: "debug-mode-name" }, t("debug." + mode));
        if (mode === "range") {
            const prev = btn("debug.prev", () => loadLog({ offset: Math.max(0, offset - lines) }));
            // Lines cut by the server's byte budget are not skipped: advance by what came back.
            const next = btn("debug.next", () => loadLog({ offset: offset + (viewer.loaded.length || lines) }));
            prev.disabled = offset <= 0;
            next.disabled = !viewer.hasMore;
            const at = numberField("debug.page", "debug-offset", offset, 0, undefined, (n) => loadLog({ offset: n }));
            paging = [at, prev, next];
        }
        const filter = h("input", {
            type: "search",
            class: "debug-filter",
            placeholder: t("debug.searchPlaceholder"),
            value: viewer.filter,
            on: { input: () => drawLines((viewer.filter = filter.value)) },
        });
        out = h("div", { class: "debug-out" });
        panel.replaceChildren(
            h(
                "header",
                { class: "viewer-head" },
                h("h2", {}, t("debug.viewerTitle"), h("span", { class: "debug-viewer-file" }, h("bdi", {}, file.path))),
                btn("debug.refreshLog", () => loadLog({})),
                btn("common.close", closeViewer)
            ),
            QV.toolbar(
                select,
                numberField("debug.lines", "debug-lines", lines, 1, 2000, (n) => loadLog({ lines: n })),
                paging,
                h("label", { class: "debug-field debug-search" }, h("span", {}, t("debug.search")), filter)
            ),
            out
        );
        drawLines();
    }

    function drawLines() {
        if (!out) return;
        const needle = viewer.filter.toLowerCase();
        const shown = needle ? viewer.loaded.filter((line) => line.toLowerCase().includes(needle)) : viewer.loaded;
        out.replaceChildren(
            shown.length
                ? h("pre", { class: "output" }, shown.join("\n"))
                : QV.empty(t(viewer.loaded.length ? "debug.noMatch" : "debug.noMore"))
        );
    }

    QV.registerView("debug", {
        load,
        // The frame also leaves a view to draw it again in another language; the viewer survives that.
        leave: () => queueMicrotask(() => QV.state.view !== "debug" && closeViewer()),
        live: false,
    });
})();
