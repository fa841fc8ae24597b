// DNS, policies, rules, diagnostics, config and logs. Rule lines, DNS names, hosts, log
// messages and event details come from outside and only ever become text nodes.
(() => {
    const h = (...args) => QV.h(...args);
    const t = (key, params) => QV.t(key, params);
    const num = (value) => QV.num(value);
    const toastError = (key, err) => QV.toast(t(key, {message: err && err.message}), true);
    const present = (v) => v !== undefined && v !== null && v !== "";
    const textOf = (v) => (present(v) ? String(v) : "-");
    const list = (v) => (Array.isArray(v) ? v : []);
    const first = (obj, ...keys) => keys.map((k) => obj && obj[k]).find(present);
    const mono = (text) => h("span", {class: "mono", dir: "ltr"}, text);
    // A numbered table keeps its number column as narrow as the numbers.
    const numbered = (table) => (table.classList.add("numbered"), table);
    // Free text takes its direction from its own letters, so a stray bracket
    // stays in place on a right-to-left page.
    const plain = (text) => h("span", {dir: "auto"}, text);
    const view = (name, ...children) => h("div", {class: "view", dataset: {view: name}}, children);
    const input = (placeholder, extra) =>
        h("input", Object.assign({type: "text", placeholder, spellcheck: "false"}, extra));
    // The engine unescapes the path once and the route's piece once more;
    // encoding twice keeps a "%" or "/" inside a name.
    const pathPiece = (name) => encodeURIComponent(encodeURIComponent(String(name)));

    // A translated text whose placeholders take nodes, so a live number sits
    // in its QV.num span inside a sentence of any language.
    function fill(key, params) {
        const names = Object.keys(params);
        const markers = {};
        names.forEach((name, i) => { markers[name] = "\u0000" + i + "\u0000"; });
        return t(key, markers).split(/\u0000(\d+)\u0000/)
            .map((piece, i) => (i % 2 ? params[names[Number(piece)]] : piece))
            .filter((piece) => piece !== "");
    }

    // Runs an action; success toasts (when given) and reloads the view.
    function act(method, path, body, okText, failKey, after) {
        return QV.api(method, path, body).then(() => {
            if (okText) QV.toast(okText);
            if (after) after();
            QV.reload();
        }, (err) => toastError(failKey, err));
    }

    function simpleView(name, path, errorKey, draw) {
        QV.registerView(name, {
            load: (ctx) => QV.api("GET", path).then((data) => ctx.render(draw(data || {})),
                (err) => ctx.fail(errorKey, err)),
        });
    }

    // ---- DNS ----

    function hostType(type) {
        const names = [t("dns.type.normal"), t("dns.type.alias"), "DNS", "DoT", "DoH"];
        return names[type] || t("dns.typeNumber", {type: textOf(type)});
    }

    const addresses = (entry) => mono(list(entry.ips).join(", ") || "-");

    function hostTable(titleKey, hosts) {
        return QV.section(fill(titleKey, {count: num(hosts.length)}), QV.table(
            [t("dns.domain"), t("connections.type"), t("dns.ipAddresses"), t("dns.server"),
                t("dns.comment")],
            hosts.map((host) => [mono(textOf(host.domain)), hostType(host.type), addresses(host),
                mono(textOf(first(host, "doh", "dns"))), plain(textOf(host.comment))])));
    }

    simpleView("dns", "/api/dns", "error.loadDNS", (data) => {
        const records = list(data.records);
        const configured = list(data.host_config);
        const hostFile = list(data.host_file);
        const clear = () => act("DELETE", "/api/dns/cache", undefined, t("dns.cacheCleared"),
            "dns.clearFailed");
        return view("dns",
            QV.toolbar(QV.button(t("dns.clearCache"), clear), h("span", {class: "muted"},
                fill("dns.summary", {records: num(records.length),
                    configured: num(configured.length), hosts: num(hostFile.length)}))),
            records.length || configured.length || hostFile.length ? null
                : QV.empty(t("dns.empty")),
            records.length ? QV.section(fill("dns.recordsTitle", {count: num(records.length)}),
                QV.table([t("dns.domain"), t("dns.ipAddresses"), t("dns.server"), "TTL"],
                    records.map((r) => [mono(textOf(r.domain)), addresses(r), mono(textOf(r.dns)),
                        num(QV.fmtDuration(r.ttl))]))) : null,
            configured.length ? hostTable("dns.hostConfigTitle", configured) : null,
            hostFile.length ? hostTable("dns.hostFileTitle", hostFile) : null);
    });

    // ---- Policies ----

    const hasLatency = (s) => typeof s === "number" && s >= 0;

    function groupRows(group) {
        const members = list(group.items);
        const name = String(group.name || "");
        const index = group.selected_index;
        const picker = h("select", {disabled: !members.length}, members.map((m, i) => h("option",
            {value: String(m.name), selected: i === index},
            hasLatency(m.ping) ? `${m.name} (${Math.round(m.ping * 1000)} ms)` : String(m.name))));
        const rows = [[mono(name),
            h("span", {}, textOf(group.selected), " ",
                QV.fmtLatencyBadge(members[index] && members[index].ping)),
            picker,
            QV.button(t("common.apply"), () => {
                const policy = picker.value;
                if (policy) act("PUT", "/api/policies/" + pathPiece(name), {policy},
                    t("policy.selected", {group: name, policy}), "policy.selectFailed");
            }, "primary")]];
        if (members.some((m) => present(m.server))) {
            rows.push([h("div", {class: "chips"}, members.map((m, i) => h("span",
                {class: i === index ? "chip selected" : "chip"}, String(m.name),
                present(m.server) ? [" → ", mono(`${m.server}:${m.port}`)] : null,
                QV.fmtLatencyBadge(m.ping), m.udp ? QV.badge("UDP", "info") : null)))]);
        }
        return rows;
    }

    simpleView("policies", "/api/policies", "error.loadPolicies", (data) => {
        const mode = data.outbound_mode;
        const groups = list(data.selectable_groups).filter((g) => g && g.hidden !== true);
        const modeName = {0: "mode.rule", 1: "mode.direct", 2: "mode.global"}[mode];
        let table = null;
        if (groups.length) {
            table = QV.table([t("policy.group"), t("policy.current"), t("policy.switchTo"), ""],
                groups.flatMap(groupRows));
            // A chip row has one cell, spanning the table.
            for (const chips of table.querySelectorAll("td > .chips")) chips.parentNode.colSpan = 4;
        }
        return view("policies",
            QV.cards(
                QV.card(t("policy.outboundMode"), t(modeName || "common.unknown"),
                    fill("policy.modeDescription", {mode: num(textOf(mode)), description: t(
                        mode === 0 ? "policy.rulesMode"
                            : mode === 2 ? "policy.globalMode" : "policy.directMode")})),
                QV.card(t("policy.globalPolicy"), present(data.select_policy_factory)
                    ? mono(String(data.select_policy_factory)) : t("common.none"),
                t("policy.globalPolicySub"))),
            table ? QV.section(t("policy.groups"), table) : QV.empty(t("policy.noGroups")));
    });

    // ---- Rules ----

    const FAMILIES = {
        "url-rewrite": "rules.family.urlRewrite",
        "header-rewrite": "rules.family.headerRewrite",
        "body-rewrite": "rules.family.bodyRewrite",
        "mock": "rules.family.mock",
    };

    const familyLabel = (kind) => (FAMILIES[kind] ? t(FAMILIES[kind]) : textOf(kind));
    const wallTime = (seconds) => (typeof seconds === "number" && seconds > 0
        ? num(QV.fmtDateTime(new Date(seconds * 1000))) : "-");
    const remove = (path) => act("DELETE", path, undefined, null, "rules.removeFailed");
    const countBadge = (n) => QV.badge(num(n), "muted");

    // An input with Add; Enter adds as well. `send` gets the trimmed line and
    // a function that empties the input.
    function adder(placeholder, send) {
        const add = () => {
            const line = field.value.trim();
            if (line) send(line, () => { field.value = ""; });
        };
        const field = input(placeholder, {dir: "ltr",
            on: {keydown: (e) => { if (e.key === "Enter") add(); }}});
        return [field, QV.button(t("common.add"), add, "primary")];
    }

    // Add, Clear (when there is something to clear) and the list or "None".
    function editor(placeholder, send, clearPath, headers, rows) {
        return [
            QV.toolbar(adder(placeholder, send), rows.length
                ? QV.button(t("rules.clearFamily"), () => remove(clearPath), "danger") : null),
            rows.length ? QV.table(headers, rows) : QV.empty(t("rules.noneInFamily")),
        ];
    }

    function providerSection(providers) {
        const failing = providers.filter((p) => present(p.last_error));
        const rows = failing.concat(providers.filter((p) => !present(p.last_error))).map((p) => [
            mono(textOf(p.name)),
            p.inline ? t("rules.providerInline")
                : [p.type, p.behavior, p.format].filter(present).join(" | ") || "-",
            num(Number(p.rule_count) || 0),
            present(p.last_error) ? h("span", {class: "err-text", dir: "auto"}, String(p.last_error))
                : p.last_updated > 0 ? wallTime(p.last_updated) : t("rules.providerNeverUpdated"),
        ]);
        return QV.section([t("rules.providers"), " ", failing.length
            ? QV.badge(fill("rules.providersFailing",
                {count: num(failing.length), total: num(providers.length)}), "err")
            : QV.badge(fill("rules.providersLoaded", {count: num(providers.length)}), "ok")],
        rows.length ? QV.table([t("rules.providerName"), t("rules.providerKind"),
            t("rules.providerRules"), t("rules.providerState")], rows) : QV.empty(t("common.none")));
    }

    function hitSection(data) {
        const hits = list(data.rewrite_hits);
        const dropped = Number(data.rewrite_hit_dropped_rules) || 0;
        return QV.section([t("rules.rewrites"), " ", QV.badge(fill("rules.hitTotal",
            {count: num(Number(data.rewrite_hit_total) || 0)}), "info")],
        hits.length ? QV.table(
            [t("rules.providerKind"), t("rules.rule"), t("diagnostics.count"), t("rules.lastHit")],
            hits.map((hit) => [familyLabel(hit.kind), mono(textOf(hit.rule)),
                num(Number(hit.count) || 0), wallTime(hit.last_time)]))
            : QV.empty(t("rules.noHits")),
        dropped > 0 ? h("p", {class: "hint"}, fill("rules.hitsDropped", {count: num(dropped)}))
            : null);
    }

    function familyBlock(family, entries) {
        const base = "/api/rewrites/" + pathPiece(family);
        const send = (rule, done) => act("POST", base, {rule}, t("rules.added"),
            "rules.addFailed", done);
        return h("div", {class: "family"},
            h("h4", {}, familyLabel(family), " ", countBadge(entries.length)),
            editor(t("rules.addPlaceholder"), send, base, ["ID", t("rules.rule"), ""],
                entries.map((e) => [num(textOf(e.id)), mono(textOf(e.rule)),
                    QV.button(t("common.remove"),
                        () => remove(base + "/" + encodeURIComponent(String(e.id))), "danger")])));
    }

    function drawRules(rules, providers, rewrites) {
        const lines = list(rules.rules);
        const families = rewrites.families || {};
        const hosts = list(rewrites.mitm_hosts);
        const addHost = (host, done) => act("POST", "/api/mitm/hosts", {host}, null,
            "rules.addFailed", done);
        return view("rules",
            QV.section(fill("rules.count", {count: num(lines.length)}), lines.length
                ? numbered(QV.table(["#", t("rules.rule")],
                    lines.map((line, i) => [num(i + 1), mono(String(line))])))
                : QV.empty(t("rules.empty"))),
            providerSection(list(providers.providers)),
            hitSection(rules),
            QV.section(t("rules.rewriteRules"),
                Object.keys(FAMILIES).map((f) => familyBlock(f, list(families[f])))),
            QV.section([t("rules.mitmHosts"), " ", countBadge(hosts.length)],
                editor(t("rules.hostPlaceholder"), addHost, "/api/mitm/hosts",
                    [t("connections.host"), ""], hosts.map((host) => [mono(String(host)),
                        QV.button(t("common.remove"),
                            () => remove("/api/mitm/hosts/" + pathPiece(host)), "danger")]))));
    }

    QV.registerView("rules", {
        async load(ctx) {
            let rules;
            try {
                rules = (await QV.api("GET", "/api/rules")) || {};
            } catch (err) {
                ctx.fail("error.loadRules", err);
                return;
            }
            const quiet = (path) => QV.api("GET", path).then((d) => d || {}, () => ({}));
            const providers = await quiet("/api/rules/providers");
            ctx.render(drawRules(rules, providers, await quiet("/api/rewrites")));
        },
    });

    // ---- Diagnostics ----

    // The probe output outlives a redraw of the view until the next probe.
    let probeOutput = "";
    let probeBox = null;

    const EVENTS = {
        mass_connection_failure: "events.massConnectionFailure",
        service_unavailable: "events.serviceUnavailable",
        traffic_surge: "events.trafficSurge",
        config_auto_update_failed: "events.configUpdateFailed",
        policy_group_switch: "events.policyGroupPrimaryChanged",
        tailscale_home_derp_changed: "events.tailscaleHomeDERPChanged",
        tailscale_event: "events.tailscaleEvents",
        path_blackhole: "events.pathBlackhole",
        rule_notification: "events.ruleNotification",
    };

    const networkAddress = () => QV.state.egressProbeKind === "network_address";

    function eventName(event) {
        const name = first(event, "type_name", "scenario");
        if (name === "exit_ip_changed") {
            return t(networkAddress() ? "events.networkAddressChanged" : "events.exitIPChanged");
        }
        return Object.prototype.hasOwnProperty.call(EVENTS, name) ? t(EVENTS[name])
            : plain(textOf(name));
    }

    function showProbe(text) {
        probeOutput = text;
        if (probeBox) {
            probeBox.textContent = text;
            probeBox.hidden = !text;
        }
    }

    function probe(path, body) {
        showProbe(t("diagnostics.running"));
        QV.api("POST", path, body).then((data) => showProbe(JSON.stringify(data ?? null, null, 2)),
            (err) => showProbe(String(err && err.message)));
    }

    // A field, the button that probes with its trimmed value, and any extra fields.
    function probeRow(placeholder, labelKey, needKey, run, extra) {
        const field = input(t(placeholder), {dir: "ltr"});
        return QV.toolbar(field, extra, QV.button(t(labelKey), () => {
            const value = field.value.trim();
            if (value) run(value);
            else QV.toast(t(needKey), true);
        }));
    }

    function probeSection() {
        const port = input(t("diagnostics.portPlaceholder"), {type: "number", min: 1, max: 65535});
        probeBox = h("pre", {class: "output", dir: "ltr", hidden: !probeOutput}, probeOutput);
        return QV.section(t("diagnostics.actions"),
            probeRow("diagnostics.hostPlaceholder", "diagnostics.ping", "diagnostics.needHost",
                (host) => probe("/api/diagnostics/ping",
                    port.value.trim() ? {host, port: port.value.trim()} : {host}), port),
            probeRow("diagnostics.domainPlaceholder", "diagnostics.dns", "diagnostics.needDomain",
                (domain) => probe("/api/diagnostics/dns-query", {domain})),
            probeRow("diagnostics.policyPlaceholder", "diagnostics.urlTest",
                "diagnostics.needPolicy",
                (policy) => probe("/api/diagnostics/url-test/" + pathPiece(policy), {})),
            QV.toolbar(
                QV.button(t(networkAddress() ? "diagnostics.networkAddress" : "diagnostics.egress"),
                    () => probe("/api/diagnostics/egress-probe", {})),
                QV.button(t("diagnostics.internetTest"),
                    () => probe("/api/diagnostics/internet-test", {}))),
            probeBox);
    }

    function supportSection() {
        const button = QV.button(t("diagnostics.bundle"), () => {
            button.disabled = true;
            button.textContent = t("diagnostics.bundleBuilding");
            QV.download("POST", "/api/diagnostics/bundle", {}, "diagnostics.zip")
                .then((name) => QV.toast(t("diagnostics.bundleReady", {name})),
                    (err) => toastError("diagnostics.bundleFailed", err))
                .finally(() => {
                    button.disabled = false;
                    button.textContent = t("diagnostics.bundle");
                });
        }, "primary");
        return QV.section(t("diagnostics.support"), button,
            h("p", {class: "hint"}, t("diagnostics.bundleHint")));
    }

    const fixed = (v, digits, unit, none = "-") =>
        (present(v) && Number.isFinite(Number(v)) ? Number(v).toFixed(digits) + unit : none);

    function healthSections(health) {
        const tunnels = health.tunnels || {};
        const exit = health.last_exit || {};
        const run = exit.previous_run;
        const rejections = health.rejections || {};
        const keys = Object.keys(rejections).sort();
        return [
            QV.cards(
                QV.card(t("diagnostics.memory"), num(fixed(health.memory_mb, 1, " MB"))),
                QV.card(t("diagnostics.cpu"), num(fixed(health.cpu_percent, 0, "%"))),
                QV.card(t("diagnostics.uptime"), num(QV.fmtDuration(health.uptime))),
                QV.card(t("diagnostics.liveTunnels"), num(textOf(tunnels.live))),
                QV.card(t("diagnostics.superseded"), num(textOf(tunnels.superseded))),
                QV.card(t("diagnostics.generation"), num(textOf(health.engineGeneration)))),
            supportSection(),
            QV.section(t("diagnostics.lastExit"), h("div", {},
                !exit.kind || exit.kind === "clean" ? QV.badge(t("diagnostics.exitClean"), "ok")
                    : QV.badge(t(exit.kind === "suspected_memory" ? "diagnostics.exitMemory"
                        : "diagnostics.exitUnclean"), "err"),
                run && typeof run === "object" ? h("span", {class: "hint"}, " ",
                    fill("diagnostics.exitDetail", {
                        run: num(present(run.run_id) ? String(run.run_id) : "?"),
                        uptime: num(Math.round(Number(run.uptime) || 0)),
                        peak: num(fixed(run.peak_footprint_mb, 1, "", "?")),
                    })) : null)),
            QV.section(t("diagnostics.rejections"), keys.length
                ? QV.table([t("diagnostics.resource"), t("diagnostics.reason"),
                    t("diagnostics.count")], keys.map((key) => {
                    const [resource, ...reason] = key.split("/");
                    return [mono(resource), mono(reason.join("/")), num(textOf(rejections[key]))];
                }))
                : QV.empty(t("diagnostics.noRejections"))),
        ];
    }

    function eventSection(events) {
        const time = (e) => Number(e && e.time) || 0;
        const newest = list(events).slice().sort((a, b) => time(b) - time(a));
        return QV.section(t("diagnostics.events"), newest.length
            ? QV.table([t("diagnostics.time"), t("diagnostics.event"), t("diagnostics.detail")],
                newest.map((e) => [num(QV.fmtClock(time(e) * 1000)), eventName(e),
                    h("code", {class: "json", dir: "ltr"}, JSON.stringify(e.user_info ?? {}))]))
            : QV.empty(t("diagnostics.noEvents")));
    }

    function tailscaleSection(ts) {
        const state = ts.state;
        if (!present(state) || state === "idle") {
            return QV.section("Tailscale", QV.empty(t("diagnostics.tailscaleIdle")));
        }
        const rtt = ts.homeDERPRTTMillis;
        const error = first(ts, "lastError", "error");
        return QV.section("Tailscale",
            QV.cards(
                QV.card(t("diagnostics.tsState"), plain(String(state))),
                QV.card(t("diagnostics.tsDERP"),
                    num(Number(rtt) >= 0 && present(rtt) ? Math.round(rtt) + " ms" : "-")),
                QV.card(t("diagnostics.tsExit"), mono(textOf(ts.exitNode))),
                QV.card(t("diagnostics.tsPeers"),
                    num(textOf(Array.isArray(ts.peers) ? ts.peers.length : ts.peers)))),
            present(error) ? h("p", {class: "notice err", dir: "auto"}, String(error)) : null);
    }

    QV.registerView("diagnostics", {
        load(ctx) {
            // A source that fails leaves only its own sections out.
            const quiet = (path) => QV.api("GET", path).then((d) => d || {}, () => null);
            return Promise.all(["/api/health", "/api/events", "/api/tailscale"].map(quiet))
                .then(([health, events, tailscale]) => ctx.render(view("diagnostics",
                    health ? healthSections(health) : supportSection(),
                    probeSection(),
                    events ? eventSection(events.events) : null,
                    tailscale ? tailscaleSection(tailscale) : null)));
        },
    });

    // ---- Config ----

    simpleView("config", "/api/config", "error.loadConfig", (data) => {
        const text = String(data.configuration || "");
        const area = h("textarea", {spellcheck: "false", dir: "ltr", autocomplete: "off",
            autocapitalize: "off"});
        area.value = text;
        const reload = () => QV.api("PUT", "/api/config", {configuration: area.value})
            .then(() => QV.toast(t("config.reloaded")),
                (err) => toastError("config.reloadFailed", err));
        return view("config",
            QV.toolbar(h("span", {class: "muted"}, fill("config.meta",
                {lines: num(text.split("\n").length), size: num(QV.fmtBytes(text.length))})),
            QV.button(t("common.reload"), reload, "primary")),
            area);
    });

    // ---- Logs ----

    // Lines kept on screen in one visit; the oldest go first.
    const LOG_LINE_LIMIT = 5000;
    const LEVELS = ["FTL", "WRN", "NTF", "INF", "VER", "DVR", "DVG"];

    // `visit` changes on every show, leave and Clear, so a poll answer from
    // before any of them is dropped.
    const logs = {timer: null, visit: 0, inFlight: false, newest: null, paused: false,
        startTime: 0, entries: [], area: null, count: null, pauseButton: null};

    function logLine(entry) {
        const level = present(entry.level) ? String(entry.level) : "?";
        const stamp = Number(entry.timestamp) || 0;
        const seconds = typeof entry.wall_time === "number" ? entry.wall_time
            : stamp > 1e9 ? stamp : logs.startTime + stamp;
        const time = num(QV.fmtClock(seconds * 1000));
        time.classList.add("log-time");
        // Blanks between the parts keep a copied line readable.
        return h("div", {class: "log-line"}, time, " ",
            h("span", {class: "lvl lvl-" + (LEVELS.includes(level) ? level : "VER")}, level), " ",
            present(entry.section) ? [h("span", {class: "log-section"}, `[${entry.section}]`), " "]
                : null,
            h("span", {class: "log-message"}, String(entry.message ?? "")));
    }

    function showState() {
        if (logs.count) logs.count.replaceChildren(...fill("logs.entries",
            {count: num(logs.entries.length)}));
        if (logs.pauseButton) {
            logs.pauseButton.textContent = t(logs.paused ? "logs.resume" : "logs.pause");
        }
        if (!logs.paused && logs.area) logs.area.scrollTop = logs.area.scrollHeight;
    }

    function addEntries(entries, replace) {
        if (replace) {
            logs.entries = [];
            logs.area.replaceChildren();
        }
        const newer = entries.filter((e) => e && typeof e === "object" &&
            (logs.newest === null || Number(e.timestamp) > logs.newest));
        for (const e of newer) {
            const stamp = Number(e.timestamp);
            if (Number.isFinite(stamp) && (logs.newest === null || stamp > logs.newest)) {
                logs.newest = stamp;
            }
        }
        const fresh = newer.slice(-LOG_LINE_LIMIT);
        logs.entries.push(...fresh);
        logs.area.append(...fresh.map(logLine));
        const excess = logs.entries.length - LOG_LINE_LIMIT;
        if (excess > 0) {
            logs.entries.splice(0, excess);
            for (let i = 0; i < excess; i++) logs.area.firstChild.remove();
        }
        showState();
    }

    function poll() {
        if (logs.inFlight) return Promise.resolve();
        const visit = logs.visit;
        const since = logs.newest;
        logs.inFlight = true;
        return QV.api("GET", "/api/logs" + (since === null ? "" : QV.query({since: String(since)})))
            .then((data) => {
                if (visit !== logs.visit || !logs.area || !data) return;
                const start = Number(data.service_start_time);
                if (start > 0) logs.startTime = start;
                addEntries(list(data.entries), since === null);
            }, () => {})
            .finally(() => {
                if (visit === logs.visit) logs.inFlight = false;
            });
    }

    function restart() {
        if (logs.timer !== null) clearInterval(logs.timer);
        logs.timer = null;
        logs.visit += 1;
        logs.inFlight = false;
    }

    function drawLogs() {
        const area = h("div", {class: "log-lines", dir: "ltr", on: {scroll: () => {
            if (!logs.paused && area.scrollHeight - area.scrollTop - area.clientHeight > 30) {
                logs.paused = true;
                showState();
            }
        }}}, logs.entries.map(logLine));
        logs.area = area;
        logs.count = h("span", {class: "muted"});
        logs.pauseButton = QV.button("", () => {
            logs.paused = !logs.paused;
            showState();
        });
        const clear = QV.button(t("common.clear"), () => {
            logs.visit += 1;
            logs.inFlight = false;
            logs.entries = [];
            logs.newest = null;
            area.replaceChildren();
            showState();
        });
        return view("logs", QV.toolbar(clear, logs.pauseButton, logs.count), area);
    }

    QV.registerView("logs", {
        load(ctx) {
            const fresh = ctx.initial || logs.timer === null;
            if (fresh) {
                restart();
                Object.assign(logs, {newest: null, paused: false, entries: []});
            }
            ctx.render(drawLogs());
            showState();
            if (!fresh) return Promise.resolve();
            logs.timer = setInterval(poll, 2000);
            return poll();
        },
        leave() {
            restart();
            logs.area = logs.count = logs.pauseButton = null;
        },
    });
})();
