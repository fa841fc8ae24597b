// Hidden debug view: a browser of the engine's working folders with downloads, and a log viewer.
// Names and log lines come from the engine's disk, so they only ever become text nodes.
(() => {
    const ROOT_KEYS = {share: "debug.rootShare", tmp: "debug.rootTmp", content: "debug.rootContent"};
    const MODES = ["tail", "head", "range"];
    const MAX_LINES = 2000;
    const t = (key, params) => QV.t(key, params);
    const h = (...args) => QV.h(...args);

    const browser = {root: "share", subpath: ""};

    // Mode and line count outlive Close; the file, the loaded lines and the panel do not.
    const viewer = {
        file: null,
        mode: "tail",
        lines: 500,
        offset: 0,
        filter: "",
        loaded: [],
        hasMore: false,
        // Raised by every load, Close and leaving the view, so late answers are dropped.
        seq: 0,
        panel: h("div", {class: "debug-viewer", hidden: true}),
        out: null,
    };

    const joinPath = (base, name) => (base ? base + "/" + name : name);
    const components = (subpath) => subpath.split("/").filter((part) => part !== "");

    function rootLabel(root) {
        const key = ROOT_KEYS[root.name];
        return key ? t(key) : String(root.label || root.name || "");
    }

    function go(root, subpath) {
        browser.root = root;
        browser.subpath = subpath;
        QV.reload();
    }

    function listPath(root, subpath) {
        return "/api/debug/list" + QV.query({root, path: subpath});
    }

    async function load(ctx) {
        let roots;
        try {
            const data = await QV.api("GET", "/api/debug/roots");
            roots = Array.isArray(data && data.roots) ? data.roots : [];
        } catch (err) {
            ctx.fail("debug.loadFailed", err);
            return;
        }
        if (!ctx.current()) return;
        if (!roots.some((root) => root.name === browser.root && root.available)) {
            const first = roots.find((root) => root.available);
            if (first) browser.root = first.name;
            browser.subpath = "";
        }
        const root = browser.root;
        let listing = null;
        let failure = null;
        try {
            listing = await QV.api("GET", listPath(root, browser.subpath));
        } catch (err) {
            failure = err;
        }
        if (!ctx.current()) return;
        if (failure && !failure.cancelled) {
            // A folder that went away (or a stale remembered path) falls back to the root.
            browser.subpath = "";
            failure = null;
            try {
                listing = await QV.api("GET", listPath(root, ""));
            } catch (err) {
                failure = err;
            }
            if (!ctx.current()) return;
        }
        ctx.render(draw(roots, root, browser.subpath, listing, failure));
    }

    function draw(roots, root, subpath, listing, failure) {
        const current = roots.find((entry) => entry.name === root) || {name: root};
        const head = h(
            "div",
            {class: "debug-head"},
            h("h2", {class: "debug-title"}, t("debug.title")),
            QV.toolbar(
                QV.button(t("debug.refresh"), () => QV.reload()),
                QV.button(t("debug.back"), () => QV.showView("overview"))
            )
        );
        const tabs = h(
            "div",
            {class: "debug-tabs", role: "tablist"},
            roots.map((entry) =>
                h(
                    "button",
                    {
                        type: "button",
                        class: "debug-tab" + (entry.name === root ? " active" : ""),
                        disabled: !entry.available,
                        dataset: {root: String(entry.name)},
                        on: {click: () => go(entry.name, "")},
                    },
                    rootLabel(entry)
                )
            )
        );
        const parts = components(subpath);
        const crumbs = h(
            "div",
            {class: "debug-crumbs"},
            h("button", {type: "button", class: "debug-link", on: {click: () => go(root, "")}}, rootLabel(current)),
            parts.map((part, i) => [
                h("span", {class: "debug-sep"}, "/"),
                h(
                    "button",
                    {type: "button", class: "debug-link", on: {click: () => go(root, parts.slice(0, i + 1).join("/"))}},
                    part
                ),
            ])
        );
        let body;
        if (failure) {
            // The tabs stay usable, so another root can still be chosen.
            body = h("div", {class: "error-panel"}, t("debug.loadFailed", {message: failure.message}));
        } else {
            const entries = Array.isArray(listing && listing.entries) ? listing.entries : [];
            body = [
                listing && listing.sensitive ? h("div", {class: "debug-sensitive"}, t("debug.sensitive")) : null,
                entries.length
                    ? QV.table(
                          [t("debug.name"), t("debug.type"), t("debug.size"), t("debug.modified"), t("debug.actions")],
                          entries.map((entry) => entryRow(entry, root, subpath, !!listing.sensitive))
                      )
                    : QV.empty(t("debug.empty")),
            ];
        }
        drawViewer();
        return h(
            "div",
            {class: "view", dataset: {view: "debug"}},
            head,
            tabs,
            QV.section(crumbs, body),
            viewer.panel
        );
    }

    function modifiedText(value) {
        if (value === null || value === undefined || value === "") return "-";
        const date = new Date(value);
        return QV.num(isNaN(date.getTime()) ? String(value) : QV.fmtDateTime(date));
    }

    function entryRow(entry, root, subpath, folderSensitive) {
        const name = String(entry.name ?? "");
        const isDir = entry.type === "dir";
        const sensitive = !!entry.sensitive || folderSensitive;
        const path = joinPath(subpath, name);
        const nameCell =
            isDir && !sensitive
                ? h("button", {type: "button", class: "debug-link", on: {click: () => go(root, path)}}, name + "/")
                : h("span", {class: "debug-name"}, isDir ? name + "/" : name);
        let actions;
        if (sensitive) {
            actions = QV.badge(t("debug.sensitiveLabel"), "warn");
        } else if (isDir) {
            actions = h("span", {class: "muted"}, t("debug.dir"));
        } else {
            const save = QV.button(t("debug.download"), () => download(save, root, path, name));
            actions = h(
                "span",
                {class: "debug-actions"},
                save,
                /\.log$/i.test(name) ? QV.button(t("debug.view"), () => openViewer(root, path, name)) : null
            );
        }
        return [
            nameCell,
            t(isDir ? "debug.dir" : "debug.file"),
            isDir ? "-" : QV.num(QV.fmtBytes(Number(entry.size) || 0)),
            modifiedText(entry.modified),
            actions,
        ];
    }

    // Files above the server's per-request cap come back as 413 with their size; they are then
    // fetched as open-ended ranges, each answer capped by the server, and joined here.
    async function download(button, root, path, name) {
        const address = "/api/debug/file" + QV.query({root, path});
        const failed = (code) => QV.toast(t("debug.downloadFailed", {code}), true);
        if (button) button.disabled = true;
        try {
            let response = await QV.fetchAuthorized(address);
            let parts;
            if (response.status === 413 && Number(response.headers.get("X-Content-Length")) > 0) {
                const size = Number(response.headers.get("X-Content-Length"));
                QV.toast(t("debug.downloadChunked", {size: QV.fmtBytes(size)}));
                parts = [];
                let offset = 0;
                while (offset < size) {
                    response = await QV.fetchAuthorized(address, {headers: {Range: "bytes=" + offset + "-"}});
                    if (response.status === 200) {
                        // The whole file after all: earlier parts would only duplicate its start.
                        parts = [await response.blob()];
                        break;
                    }
                    if (response.status !== 206) return failed(response.status);
                    const part = await response.blob();
                    if (part.size === 0) break;
                    parts.push(part);
                    offset += part.size;
                }
            } else if (response.ok) {
                parts = [await response.blob()];
            } else {
                return failed(response.status);
            }
            QV.saveBlob(new Blob(parts, {type: "application/octet-stream"}), name || "download");
        } catch (err) {
            if (!err || !err.cancelled) failed(err && err.message ? err.message : String(err));
        } finally {
            if (button) button.disabled = false;
        }
    }

    function openViewer(root, path, name) {
        const changes = {file: {root, path, name}, filter: ""};
        if (viewer.mode !== "range") changes.offset = 0;
        loadLog(changes);
    }

    function closeViewer() {
        viewer.seq++;
        viewer.file = null;
        viewer.loaded = [];
        viewer.hasMore = false;
        viewer.out = null;
        viewer.panel.replaceChildren();
        viewer.panel.hidden = true;
    }

    // The new settings take effect only with a successful answer; a failure leaves the viewer as it was.
    async function loadLog(changes) {
        const next = {
            file: viewer.file,
            mode: viewer.mode,
            lines: viewer.lines,
            offset: viewer.offset,
            filter: viewer.filter,
            ...changes,
        };
        if (!next.file) return;
        const seq = ++viewer.seq;
        const query = {root: next.file.root, path: next.file.path, mode: next.mode};
        if (next.mode === "range") {
            query.offset = String(next.offset);
            query.limit = String(next.lines);
        } else {
            query.lines = String(next.lines);
        }
        let data;
        try {
            data = await QV.api("GET", "/api/debug/log" + QV.query(query));
        } catch (err) {
            if (seq !== viewer.seq) return;
            QV.toast(err && err.message ? err.message : String(err), true);
            drawViewer();
            return;
        }
        if (seq !== viewer.seq) return;
        Object.assign(viewer, next);
        viewer.loaded = Array.isArray(data && data.lines) ? data.lines.map((line) => String(line)) : [];
        viewer.hasMore = !!(data && data.has_more);
        drawViewer();
    }

    // A count typed by hand: above the maximum is the maximum, anything else invalid is null.
    function parseCount(text, min, max) {
        const value = String(text).trim();
        if (value === "" || !isFinite(Number(value))) return null;
        const n = Number(value);
        if (max !== undefined && n > max) return max;
        return Number.isInteger(n) && n >= min ? n : null;
    }

    function numberField(labelKey, cls, value, min, max, apply) {
        const input = h("input", {
            type: "number",
            class: cls,
            min: String(min),
            value: String(value),
            on: {
                change: () => {
                    const n = parseCount(input.value, min, max);
                    if (n === null) input.value = String(value);
                    else apply(n);
                },
            },
        });
        if (max !== undefined) input.max = String(max);
        return h("label", {class: "debug-field"}, h("span", {}, t(labelKey)), input);
    }

    function drawViewer() {
        const panel = viewer.panel;
        if (!viewer.file) {
            panel.replaceChildren();
            panel.hidden = true;
            return;
        }
        const mode = h(
            "select",
            {class: "debug-mode", on: {change: () => loadLog({mode: mode.value})}},
            MODES.map((m) => h("option", {value: m}, t("debug." + m)))
        );
        mode.value = viewer.mode;
        const lines = numberField("debug.lines", "debug-lines", viewer.lines, 1, MAX_LINES, (n) => loadLog({lines: n}));
        let paging;
        if (viewer.mode === "range") {
            const prev = QV.button(t("debug.prev"), () => loadLog({offset: Math.max(0, viewer.offset - viewer.lines)}));
            prev.disabled = viewer.offset <= 0;
            // Lines the server cut for its byte budget are not skipped: advance by what came back.
            const next = QV.button(t("debug.next"), () =>
                loadLog({offset: viewer.offset + (viewer.loaded.length || viewer.lines)})
            );
            next.disabled = !viewer.hasMore;
            paging = [
                numberField("debug.page", "debug-offset", viewer.offset, 0, undefined, (n) => loadLog({offset: n})),
                prev,
                next,
            ];
        } else {
            paging = h("span", {class: "debug-mode-name"}, t("debug." + viewer.mode));
        }
        const filter = h("input", {
            type: "search",
            class: "debug-filter",
            placeholder: t("debug.searchPlaceholder"),
            value: viewer.filter,
            on: {
                input: () => {
                    viewer.filter = filter.value;
                    drawLines();
                },
            },
        });
        viewer.out = h("div", {class: "debug-log-out"});
        panel.replaceChildren(
            QV.section(
                [t("debug.viewerTitle"), h("span", {class: "debug-viewer-file"}, viewer.file.path)],
                QV.toolbar(
                    QV.button(t("debug.refreshLog"), () => loadLog({})),
                    QV.button(t("common.close"), closeViewer)
                ),
                QV.toolbar(
                    mode,
                    lines,
                    paging,
                    h("label", {class: "debug-field debug-search"}, h("span", {}, t("debug.search")), filter)
                ),
                viewer.out
            )
        );
        panel.hidden = false;
        drawLines();
    }

    function drawLines() {
        if (!viewer.out) return;
        const needle = viewer.filter.toLowerCase();
        const shown = needle ? viewer.loaded.filter((line) => line.toLowerCase().includes(needle)) : viewer.loaded;
        if (shown.length) {
            viewer.out.replaceChildren(h("pre", {class: "debug-log"}, shown.join("\n")));
        } else {
            viewer.out.replaceChildren(QV.empty(t(viewer.loaded.length ? "debug.noMatch" : "debug.noMore")));
        }
    }

    QV.registerView("debug", {load, leave: closeViewer, live: false});
})();
