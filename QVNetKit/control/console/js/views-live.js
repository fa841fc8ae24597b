// The three views the frame refreshes every second: overview, traffic and connections.
(() => {
    const { h, t } = QV;
    const SVG_NS = "http://www.w3.org/2000/svg";
    const HISTORY_LIMIT = 60;
    const FIRST_SEEN_LIMIT = 5000;
    const BODY_TEXT_LIMIT = 65536;

    function present(value) {
        return value !== undefined && value !== null && value !== "";
    }

    function firstPresent(object, keys) {
        if (!object || typeof object !== "object") return undefined;
        for (const key of keys) {
            if (present(object[key])) return object[key];
        }
        return undefined;
    }

    function numberOr(value, fallback) {
        const n = Number(value);
        return value !== null && value !== "" && Number.isFinite(n) ? n : fallback;
    }

    // A translated sentence holding one live value: the text stays text and the value becomes
    // a number span, so it keeps its reading order in right-to-left languages.
    function sentence(key, name, value) {
        const marker = "\u0000";
        const parts = t(key, { [name]: marker }).split(marker);
        return parts.flatMap((part, i) => (i ? [QV.num(value), part] : [part]));
    }

    function modeLabel(mode) {
        if (mode === 0) return t("mode.rule");
        if (mode === 1) return t("mode.direct");
        if (mode === 2) return t("mode.global");
        return t("common.unknown");
    }

    async function setMode(mode) {
        try {
            await QV.api("PUT", "/api/mode", { mode });
            QV.toast(t("policy.modeChanged", { mode: modeLabel(mode) }));
            if (QV.state.view === "overview" || QV.state.view === "policies") QV.reload();
        } catch (err) {
            QV.toast(t("policy.modeChangeFailed", { message: err.message }), true);
        }
    }

    // ---- overview ----

    function endpoint(host, port) {
        const p = numberOr(port, 0);
        if (p <= 0) return t("common.disabled");
        return QV.num((present(host) ? host : "") + ":" + p);
    }

    function connectionCount(status) {
        const recording = status.recording && typeof status.recording === "object" ? status.recording : {};
        for (const value of [recording.currentCount, recording.current_count, status.connection_count]) {
            if (present(value)) return value;
        }
        return Array.isArray(status.connections) ? status.connections.length : 0;
    }

    function uptimeSeconds(startTime) {
        const start = numberOr(startTime, 0);
        if (start <= 0) return null;
        return Math.max(0, Date.now() / 1000 - start);
    }

    function pathText(value) {
        if (Array.isArray(value)) return value.map((v) => String(v)).join("\n");
        if (value && typeof value === "object") return JSON.stringify(value);
        return present(value) ? String(value) : "-";
    }

    function featureBadges(status) {
        const list = [status.mitm ? QV.badge("MITM", "ok") : QV.badge(t("feature.mitmOff"), "muted")];
        if (status.record_traffic) list.push(QV.badge(t("feature.recordTraffic"), "info"));
        if (status.tun_active) list.push(QV.badge("TUN", "info"));
        if (status.ipv6) list.push(QV.badge("IPv6", "info"));
        if (status.network_framework) list.push(QV.badge("NetFW", "info"));
        if (status.optimistic_dns) list.push(QV.badge("OptDNS", "info"));
        if (status.external_access) {
            list.push(QV.badge(["Ext:", QV.num(status.external_access_port)], "warn"));
        }
        return h("div", { class: "badges" }, list);
    }

    function modeButtons(current) {
        return h(
            "div",
            { class: "mode-buttons" },
            [
                [0, "mode.rule"],
                [2, "mode.global"],
                [1, "mode.direct"],
            ].map(([mode, key]) => {
                const btn = QV.button(t(key), () => setMode(mode));
                if (current === mode) btn.classList.add("active");
                btn.dataset.mode = String(mode);
                return btn;
            })
        );
    }

    async function loadOverview(ctx) {
        const [status, traffic] = await Promise.all([
            QV.api("GET", "/api/status"),
            QV.api("GET", "/api/traffic"),
        ]);
        const s = status && typeof status === "object" ? status : {};
        const tr = traffic && typeof traffic === "object" ? traffic : {};
        const uptime = uptimeSeconds(s.service_start_time);
        const running = !!s.running;
        const memory = numberOr(s.memory_mb, 0);
        const runId = present(s.run_id) ? String(s.run_id).slice(0, 8) : "-";
        const localPort = numberOr(s.local_http_port, 0);

        const banner = h(
            "div",
            { class: running ? "banner" : "banner stopped" },
            h("span", null, t(running ? "overview.running" : "overview.stopped")),
            running
                ? h("span", { class: "sub" }, sentence("overview.uptimePrefix", "uptime", QV.fmtDuration(uptime)))
                : null
        );

        const addresses = Array.isArray(s.local_address) ? s.local_address : [];
        const paths = s.paths && typeof s.paths === "object" ? s.paths : {};
        const pathRows = Object.keys(paths)
            .sort()
            .map((key) => [key, QV.num(pathText(paths[key]))]);

        ctx.render(
            h(
                "div",
                { class: "view", dataset: { view: "overview" } },
                banner,
                QV.cards(
                    QV.card(t("overview.uptime"), QV.num(QV.fmtDuration(uptime))),
                    QV.card(t("nav.connections"), QV.num(connectionCount(s))),
                    QV.card(t("policy.outboundMode"), modeButtons(numberOr(s.outbound_mode, -1))),
                    QV.card(t("overview.memory"), memory > 0 ? QV.num(Math.round(memory) + " MB") : "-"),
                    QV.card(t("overview.runId"), runId === "-" ? runId : QV.num(runId))
                ),
                QV.cards(
                    QV.card(t("overview.httpProxy"), endpoint(s.http_interface, s.http_port)),
                    QV.card(t("overview.socksProxy"), endpoint(s.socks_interface, s.socks_port)),
                    QV.card(t("overview.localHTTP"), localPort > 0 ? QV.num(localPort) : t("common.notAvailable")),
                    QV.card(t("traffic.rxTotal"), QV.num(QV.fmtBytes(tr.rx_total))),
                    QV.card(t("traffic.txTotal"), QV.num(QV.fmtBytes(tr.tx_total))),
                    QV.card(t("traffic.rxSpeed"), QV.num(QV.fmtSpeed(tr.rx_speed))),
                    QV.card(t("traffic.txSpeed"), QV.num(QV.fmtSpeed(tr.tx_speed)))
                ),
                featureBadges(s),
                QV.section(
                    t("overview.localAddresses"),
                    addresses.length
                        ? h("div", { class: "badges" }, addresses.map((a) => QV.badge(QV.num(a), "muted")))
                        : QV.empty(t("common.none"))
                ),
                QV.section(
                    t("overview.paths"),
                    pathRows.length
                        ? QV.table([t("overview.key"), t("overview.path")], pathRows)
                        : QV.empty(t("ui.noData"))
                )
            )
        );
    }

    QV.registerView("overview", { load: loadOverview, live: true });

    // ---- traffic ----

    const history = [];

    function niceMax(value) {
        if (!(value > 0)) return 1;
        let power = Math.pow(10, Math.floor(Math.log10(value)));
        for (;;) {
            for (const step of [1, 2, 5, 10]) {
                if (step * power >= value) return step * power;
            }
            power *= 10;
        }
    }

    function svg(tag, attrs, ...children) {
        const el = document.createElementNS(SVG_NS, tag);
        for (const [key, value] of Object.entries(attrs || {})) {
            if (value !== undefined && value !== null) el.setAttribute(key, String(value));
        }
        for (const child of children.flat()) {
            if (child === null || child === undefined || child === false) continue;
            el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
        }
        return el;
    }

    function chartWidth() {
        const content = document.getElementById("content");
        const width = content ? content.clientWidth - 96 : 800;
        return Math.max(280, Math.min(1400, Math.round(width)));
    }

    function speedChart(samples) {
        const width = chartWidth();
        const height = 200;
        const left = 72;
        const right = 12;
        const top = 10;
        const bottom = 24;
        const plotW = width - left - right;
        const plotH = height - top - bottom;
        const peak = Math.max(0, ...samples.map((s) => Math.max(s.down, s.up)));
        const max = niceMax(peak);
        const n = samples.length;
        const x = (i) => left + (n > 1 ? (plotW * i) / (n - 1) : plotW);
        const y = (v) => top + plotH - (plotH * Math.min(Math.max(v, 0), max)) / max;
        const parts = [];

        parts.push(svg("line", { class: "axis", x1: left, y1: top + plotH, x2: left + plotW, y2: top + plotH }));
        for (let i = 1; i <= 4; i++) {
            const value = (max * i) / 4;
            const gy = y(value);
            parts.push(svg("line", { class: "grid", x1: left, y1: gy, x2: left + plotW, y2: gy }));
            parts.push(
                svg("text", { x: left - 6, y: gy + 4, "text-anchor": "end" }, QV.fmtBytes(value))
            );
        }

        const series = (key, areaClass, lineClass) => {
            const points = samples.map((s, i) => x(i).toFixed(1) + "," + y(s[key]).toFixed(1));
            const base = (top + plotH).toFixed(1);
            const area =
                "M" + x(0).toFixed(1) + "," + base + " L" + points.join(" L") + " L" + x(n - 1).toFixed(1) + "," + base + " Z";
            parts.push(svg("path", { class: areaClass, d: area }));
            parts.push(svg("polyline", { class: lineClass, points: points.join(" ") }));
        };
        series("down", "area-down", "line-down");
        series("up", "area-up", "line-up");

        const labelled = new Set();
        for (let k = 0; k < 5; k++) {
            const index = Math.round(((n - 1) * k) / 4);
            if (labelled.has(index)) continue;
            labelled.add(index);
            const age = n - 1 - index;
            const anchor = index === 0 ? "start" : index === n - 1 ? "end" : "middle";
            parts.push(
                svg(
                    "text",
                    { x: x(index), y: height - 6, "text-anchor": anchor },
                    age === 0 ? t("time.now") : t("time.secondsAgoShort", { value: age })
                )
            );
        }

        return svg(
            "svg",
            {
                viewBox: "0 0 " + width + " " + height,
                width: "100%",
                height,
                preserveAspectRatio: "none",
                role: "img",
                "aria-label": t("traffic.speedHistory"),
            },
            parts
        );
    }

    function share(part, total) {
        return total > 0 ? ((part * 100) / total).toFixed(1) + "%" : "0.0%";
    }

    function adapterTable(traffic) {
        const received = traffic.pr && typeof traffic.pr === "object" ? traffic.pr : {};
        const sent = traffic.pt && typeof traffic.pt === "object" ? traffic.pt : {};
        const names = Array.from(new Set([...Object.keys(received), ...Object.keys(sent)]));
        if (!names.length) return QV.empty(t("traffic.noAdapterData"));
        const rows = names.map((name) => {
            const down = Math.max(0, numberOr(received[name], 0));
            const up = Math.max(0, numberOr(sent[name], 0));
            return { name, down, up, total: down + up };
        });
        rows.sort((a, b) => b.total - a.total || a.name.localeCompare(b.name));
        const sum = rows.reduce(
            (acc, r) => ({ down: acc.down + r.down, up: acc.up + r.up, total: acc.total + r.total }),
            { down: 0, up: 0, total: 0 }
        );
        const cell = (value, total) => [
            QV.num(QV.fmtBytes(value)),
            h("span", { class: "share" }, QV.num(share(value, total))),
        ];
        const body = rows.map((r) => [
            r.name === "" ? t("common.unknown") : r.name,
            cell(r.down, sum.down),
            cell(r.up, sum.up),
            cell(r.total, sum.total),
        ]);
        const totalRow = h(
            "tr",
            { class: "total" },
            h("td", null, t("common.total")),
            h("td", null, QV.num(QV.fmtBytes(sum.down))),
            h("td", null, QV.num(QV.fmtBytes(sum.up))),
            h("td", null, QV.num(QV.fmtBytes(sum.total)))
        );
        body.push(totalRow);
        return QV.table(
            [t("traffic.adapter"), t("traffic.download"), t("traffic.upload"), t("common.total")],
            body
        );
    }

    async function loadTraffic(ctx) {
        const data = await QV.api("GET", "/api/traffic");
        const traffic = data && typeof data === "object" ? data : {};
        const down = Math.max(0, numberOr(traffic.rx_speed, 0));
        const up = Math.max(0, numberOr(traffic.tx_speed, 0));
        history.push({ down, up });
        while (history.length > HISTORY_LIMIT) history.shift();
        if (!ctx.current()) return;

        const legend = h(
            "div",
            { class: "legend" },
            h("span", null, h("span", { class: "swatch down" }), t("traffic.download")),
            h("span", null, h("span", { class: "swatch up" }), t("traffic.upload"))
        );
        ctx.render(
            h(
                "div",
                { class: "view", dataset: { view: "traffic" } },
                QV.cards(
                    QV.card(t("traffic.downloadSpeed"), QV.num(QV.fmtSpeed(down)), QV.badge(t("common.live"), "ok")),
                    QV.card(t("traffic.uploadSpeed"), QV.num(QV.fmtSpeed(up)), QV.badge(t("common.live"), "ok"))
                ),
                QV.section(
                    t("traffic.speedHistory"),
                    h("div", { class: "chart num" }, history.length >= 2 ? speedChart(history) : null),
                    legend
                ),
                QV.section(t("traffic.adapterTraffic"), adapterTable(traffic))
            )
        );
    }

    QV.registerView("traffic", { load: loadTraffic, live: true });

    // ---- connections ----

    const conn = {
        tab: "current",
        expandedId: null,
        expandSerial: 0,
        bodies: null, // { request: {...}, response: {...} } of the expanded row only
        firstSeen: new Map(),
        lastList: null,
        lastCtx: null,
    };

    function connectionId(c) {
        return present(c.id) ? String(c.id) : "";
    }

    function noteFirstSeen(id, now) {
        if (!id || conn.firstSeen.has(id)) return;
        conn.firstSeen.set(id, now);
        // The page may stay open for days; the oldest entries go first.
        while (conn.firstSeen.size > FIRST_SEEN_LIMIT) {
            conn.firstSeen.delete(conn.firstSeen.keys().next().value);
        }
    }

    function typeLabel(c) {
        const raw = firstPresent(c, ["type", "proxyType", "scheme"]);
        if (raw === undefined) return "-";
        const key = String(raw).toLowerCase();
        if (key === "1" || key === "http") return "HTTP";
        if (key === "2" || key === "https") return "HTTPS";
        if (key === "3" || key === "socks" || key === "sock" || key === "socks5") return "SOCKS5";
        if (key === "4" || key === "tcp") return "TCP";
        if (key === "5" || key === "udp") return "UDP";
        return String(raw);
    }

    const CLOSE_REASONS = [
        "unknown",
        "manual",
        "server",
        "proxy",
        "timeout",
        "memory",
        "rejectRule",
        "resolveFail",
        "ipv6NotEnabled",
        "adapterFail",
        "networkChanged",
    ];

    function closeReasonLabel(value) {
        if (!present(value)) return "-";
        const n = Number(value);
        if (Number.isInteger(n) && n >= 0 && n < CLOSE_REASONS.length) {
            return t("connections.closeReason." + CLOSE_REASONS[n]);
        }
        return String(value);
    }

    const FAMILY_KEYS = {
        "url-rewrite": "rules.family.urlRewrite",
        "header-rewrite": "rules.family.headerRewrite",
        "body-rewrite": "rules.family.bodyRewrite",
        mock: "rules.family.mock",
    };

    function familyLabel(kind) {
        if (!present(kind)) return "-";
        return FAMILY_KEYS[kind] ? t(FAMILY_KEYS[kind]) : String(kind);
    }

    function text(value) {
        return present(value) ? String(value) : "-";
    }

    function decodeBody(data) {
        if (typeof data !== "string") return null;
        let binary;
        try {
            binary = atob(data);
        } catch (e) {
            return null;
        }
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        let decoded;
        try {
            decoded = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
        } catch (e) {
            return null;
        }
        return { count: bytes.length, text: decoded.slice(0, BODY_TEXT_LIMIT) };
    }

    function fetchBody(id, which, serial) {
        QV.api("GET", "/api/connections/" + encodeURIComponent(id) + "/" + which)
            .then(
                (data) => {
                    const body = decodeBody(data && data.data);
                    return body ? { state: "done", count: body.count, text: body.text } : { state: "undecodable" };
                },
                (err) => ({ state: "error", message: err.message })
            )
            .then((result) => {
                if (serial !== conn.expandSerial || conn.expandedId !== id || !conn.bodies) return;
                conn.bodies[which] = result;
                redrawConnections();
            });
    }

    function toggleInspect(id) {
        conn.expandSerial++;
        if (conn.expandedId === id) {
            conn.expandedId = null;
            conn.bodies = null;
        } else {
            conn.expandedId = id;
            conn.bodies = { request: { state: "loading" }, response: { state: "loading" } };
            fetchBody(id, "request", conn.expandSerial);
            fetchBody(id, "response", conn.expandSerial);
        }
        redrawConnections();
    }

    function collapse() {
        conn.expandSerial++;
        conn.expandedId = null;
        conn.bodies = null;
    }

    async function closeConnection(id) {
        try {
            await QV.api("DELETE", "/api/connections/" + encodeURIComponent(id));
            QV.toast(t("connections.closed", { id }));
            QV.reload();
        } catch (err) {
            QV.toast(t("connections.closeFailed", { message: err.message }), true);
        }
    }

    async function exportHAR() {
        try {
            const name = await QV.download(
                "GET",
                "/api/connections/export" + QV.query({ format: "har", bodies: 1, source: conn.tab }),
                undefined,
                "connections.har"
            );
            QV.toast(t("connections.exported", { name }));
        } catch (err) {
            QV.toast(t("connections.exportFailed", { message: err.message }), true);
        }
    }

    function bodyBlock(titleKey, body) {
        let content;
        if (!body || body.state === "loading") {
            content = h("div", { class: "muted" }, t("connections.detail.loading"));
        } else if (body.state === "undecodable") {
            content = h("div", { class: "muted" }, t("connections.detail.undecodable"));
        } else if (body.state === "error") {
            content = h("div", { class: "notice err" }, body.message);
        } else {
            content = [
                h("div", { class: "muted" }, sentence("connections.detail.bytes", "count", body.count)),
                h("pre", { class: "body", dataset: { body: titleKey } }, body.text),
            ];
        }
        return h("div", null, h("h3", { class: "detail-title" }, t(titleKey)), content);
    }

    function rewritesBlock(c) {
        const hits = Array.isArray(c.rewriteHits) ? c.rewriteHits : [];
        const total = numberOr(c.rewriteHitCount, hits.length);
        if (!hits.length && total <= 0) return null;
        const rows = hits.map((hit) => {
            const x = hit && typeof hit === "object" ? hit : {};
            let action = text(x.action);
            if (x.direction === "request") action += " / " + t("connections.detail.request");
            else if (x.direction === "response") action += " / " + t("connections.detail.response");
            return [familyLabel(x.kind), action, text(x.rule)];
        });
        const title = [t("connections.detail.rewrites")];
        if (total > hits.length) {
            title.push(QV.badge(t("connections.detail.rewritesMore", { count: total - hits.length }), "warn"));
        }
        return h(
            "div",
            null,
            h("h3", { class: "detail-title" }, title),
            rows.length
                ? QV.table(
                      [
                          t("connections.detail.rewriteKind"),
                          t("connections.detail.rewriteAction"),
                          t("connections.detail.rewriteRule"),
                      ],
                      rows
                  )
                : null
        );
    }

    function detailRow(c, columns) {
        const info = QV.table(null, [
            [t("connections.detail.rule"), text(firstPresent(c, ["matchedRuleString", "ruleInfo"]))],
            [t("connections.detail.ruleSource"), text(firstPresent(c, ["ruleMatchSource", "ruleSetSource"]))],
            [t("connections.detail.policy"), text(firstPresent(c, ["selectedPolicyName", "policyName"]))],
            [t("connections.detail.adapter"), text(c.selectedAdapterName)],
            [t("connections.detail.chain"), text(c.chainPath)],
            [t("connections.detail.dns"), text(c.dnsSource)],
            [t("connections.detail.process"), text(firstPresent(c, ["process", "processName"]))],
            [t("connections.detail.close"), closeReasonLabel(c.closeReason)],
            [t("connections.detail.notice"), text(c.notice)],
        ]);
        info.classList.add("kv");
        const bodies = conn.bodies || {};
        return h(
            "tr",
            { class: "detail" },
            h(
                "td",
                { colspan: columns },
                h(
                    "div",
                    { class: "detail" },
                    info,
                    rewritesBlock(c),
                    h(
                        "div",
                        { class: "detail-grid" },
                        bodyBlock("connections.detail.request", bodies.request),
                        bodyBlock("connections.detail.response", bodies.response)
                    )
                )
            )
        );
    }

    function connectionsView(data) {
        const list = Array.isArray(data.connections) ? data.connections : [];
        const isHistory = conn.tab === "history";
        const now = Date.now();
        const headers = [
            "ID",
            t("connections.host"),
            t("connections.port"),
            t("connections.type"),
            t("connections.policy"),
            t("rules.rule"),
            t("connections.duration"),
            t("connections.rx"),
            t("connections.tx"),
            "",
        ];
        const rows = [];
        let expandedSeen = false;
        for (const raw of list) {
            const c = raw && typeof raw === "object" ? raw : {};
            const id = connectionId(c);
            noteFirstSeen(id, now);
            const since = id && conn.firstSeen.has(id) ? (now - conn.firstSeen.get(id)) / 1000 : null;
            const expanded = id !== "" && id === conn.expandedId;
            const port = firstPresent(c, ["port"]);
            const actions = [
                QV.button(t("connections.inspect"), () => toggleInspect(id)),
                isHistory ? null : QV.button(t("common.close"), () => closeConnection(id), "danger"),
            ];
            const row = h(
                "tr",
                { class: expanded ? "expanded" : null, dataset: { id } },
                [
                    QV.num(id),
                    text(firstPresent(c, ["host", "domain", "server", "address", "hostname"])),
                    port === undefined ? "-" : QV.num(port),
                    typeLabel(c),
                    text(firstPresent(c, ["policyName", "policy", "outboundMode", "proxy"])),
                    text(firstPresent(c, ["ruleInfo", "rule", "matchRule"])),
                    QV.num(QV.fmtDuration(since)),
                    QV.num(QV.fmtBytes(firstPresent(c, ["rx", "rxTotal", "received"]))),
                    QV.num(QV.fmtBytes(firstPresent(c, ["tx", "txTotal", "sent"]))),
                    actions,
                ].map((cell, i) => h("td", { class: i === 9 ? "actions" : null }, cell))
            );
            rows.push(row);
            if (expanded) {
                expandedSeen = true;
                rows.push(detailRow(c, headers.length));
            }
        }
        // A row that left the list takes its bodies with it.
        if (conn.expandedId !== null && !expandedSeen) collapse();

        const tabs = h(
            "div",
            { class: "tabs" },
            [
                ["current", "connections.tabCurrent"],
                ["history", "connections.tabHistory"],
            ].map(([name, key]) =>
                h(
                    "button",
                    {
                        type: "button",
                        class: conn.tab === name ? "tab active" : "tab",
                        dataset: { tab: name },
                        on: { click: () => switchTab(name) },
                    },
                    t(key)
                )
            )
        );
        const count = present(data.total) ? data.total : list.length;
        const countText = sentence(isHistory ? "connections.recordedCount" : "connections.activeCount", "count", count);
        const exportButton = QV.button(t("connections.export"), exportHAR);
        exportButton.title = t("connections.exportHint");
        return h(
            "div",
            { class: "view", dataset: { view: "connections" } },
            tabs,
            QV.toolbar(h("span", { class: "count" }, countText), h("span", { class: "spacer" }), exportButton),
            list.length
                ? QV.section(null, QV.table(headers, rows))
                : QV.empty(t(isHistory ? "connections.emptyHistory" : "connections.empty"))
        );
    }

    function renderConnections(ctx, data) {
        const content = document.getElementById("content");
        // Keep the reading position inside the shown bodies across the one-second redraws.
        const scrolls = {};
        for (const pre of content.querySelectorAll("pre.body")) scrolls[pre.dataset.body] = pre.scrollTop;
        if (!ctx.render(connectionsView(data))) return;
        for (const pre of content.querySelectorAll("pre.body")) {
            if (scrolls[pre.dataset.body]) pre.scrollTop = scrolls[pre.dataset.body];
        }
    }

    function redrawConnections() {
        if (conn.lastCtx && conn.lastList && conn.lastCtx.current()) {
            renderConnections(conn.lastCtx, conn.lastList);
        }
    }

    function switchTab(name) {
        if (conn.tab === name) return;
        conn.tab = name;
        collapse();
        conn.lastList = null;
        QV.reload();
    }

    async function loadConnections(ctx) {
        const tab = conn.tab;
        const data = await QV.api(
            "GET",
            tab === "history" ? "/api/connections/history" + QV.query({ limit: 200 }) : "/api/connections"
        );
        if (!ctx.current() || tab !== conn.tab) return;
        conn.lastCtx = ctx;
        conn.lastList = data && typeof data === "object" ? data : {};
        renderConnections(ctx, conn.lastList);
    }

    QV.registerView("connections", {
        load: loadConnections,
        leave() {
            collapse();
            conn.lastCtx = null;
            conn.lastList = null;
        },
        live: true,
    });
})();
