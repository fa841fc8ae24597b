// DNS, policies, rules, diagnostics, config and logs views. Everything the
// engine sends here may be hostile text (rule lines, DNS names, hosts, log
// messages); it only ever reaches the page as text nodes through QV.h.
(() => {
    const h = (...args) => QV.h(...args);
    const t = (key, params) => QV.t(key, params);
    const num = (value) => QV.num(value);
    const toastError = (key, err) => QV.toast(t(key, {message: err && err.message}), true);

    // A translated text whose placeholders take nodes: each value is put in
    // as a marker, then the text is cut at the markers, so live numbers can
    // sit in a QV.num span inside a sentence of any language.
    function fill(key, params) {
        const markers = {};
        const values = [];
        for (const name of Object.keys(params)) {
            markers[name] = "\u0000" + values.length + "\u0000";
            values.push(params[name]);
        }
        return QV.t(key, markers)
            .split(/\u0000(\d+)\u0000/)
            .map((piece, i) => (i % 2 ? values[Number(piece)] : piece))
            .filter((piece) => piece !== "");
    }

    const present = (v) => v !== undefined && v !== null && v !== "";
    const first = (obj, ...keys) => {
        for (const key of keys) if (obj && present(obj[key])) return obj[key];
        return undefined;
    };
    const textOf = (v) => (present(v) ? String(v) : "-");
    const list = (v) => (Array.isArray(v) ? v : []);
    const mono = (text) => h("span", {class: "mono", dir: "ltr"}, text);
    // The engine unescapes the request path once and the route's own piece
    // once more; encoding twice keeps "%" and "/" inside a name intact.
    const pathPiece = (name) => encodeURIComponent(encodeURIComponent(String(name)));

    function view(name, ...children) {
        return h("div", {class: "view", dataset: {view: name}}, ...children);
    }

    function input(placeholder, extra) {
        return h("input", Object.assign({type: "text", placeholder, spellcheck: "false"}, extra));
    }

    // ---- DNS ----------------------------------------------------------------

    const HOST_TYPES = {2: "DNS", 3: "DoT", 4: "DoH"};

    function hostType(type) {
        if (type === 0) return t("dns.type.normal");
        if (type === 1) return t("dns.type.alias");
        if (HOST_TYPES[type]) return HOST_TYPES[type];
        return t("dns.typeNumber", {type: textOf(type)});
    }

    function hostTable(titleKey, hosts) {
        const rows = hosts.map((host) => [
            mono(textOf(host.domain)),
            hostType(host.type),
            mono(list(host.ips).join(", ") || "-"),
            mono(textOf(first(host, "doh", "dns"))),
            textOf(host.comment),
        ]);
        return QV.section(
            fill(titleKey, {count: num(hosts.length)}),
            QV.table(
                [t("dns.domain"), t("connections.type"), t("dns.ipAddresses"), t("dns.server"),
                    t("dns.comment")],
                rows));
    }

    function clearDNSCache() {
        QV.api("DELETE", "/api/dns/cache").then(() => {
            QV.toast(t("dns.cacheCleared"));
            QV.reload();
        }, (err) => toastError("dns.clearFailed", err));
    }

    function drawDNS(data) {
        const records = list(data.records);
        const configured = list(data.host_config);
        const hostFile = list(data.host_file);
        const parts = [QV.toolbar(
            QV.button(t("dns.clearCache"), clearDNSCache),
            h("span", {class: "muted"},
                fill("dns.summary", {
                    records: num(records.length),
                    configured: num(configured.length),
                    hosts: num(hostFile.length),
                })))];
        if (!records.length && !configured.length && !hostFile.length) {
            parts.push(QV.empty(t("dns.empty")));
            return view("dns", parts);
        }
        if (records.length) {
            parts.push(QV.section(
                fill("dns.recordsTitle", {count: num(records.length)}),
                QV.table(
                    [t("dns.domain"), t("dns.ipAddresses"), t("dns.server"), "TTL"],
                    records.map((r) => [
                        mono(textOf(r.domain)),
                        mono(list(r.ips).join(", ") || "-"),
                        mono(textOf(r.dns)),
                        num(QV.fmtDuration(r.ttl)),
                    ]))));
        }
        if (configured.length) parts.push(hostTable("dns.hostConfigTitle", configured));
        if (hostFile.length) parts.push(hostTable("dns.hostFileTitle", hostFile));
        return view("dns", parts);
    }

    QV.registerView("dns", {
        load(ctx) {
            return QV.api("GET", "/api/dns").then((data) => ctx.render(drawDNS(data || {})),
                (err) => ctx.fail("error.loadDNS", err));
        },
    });

    // ---- Policies -----------------------------------------------------------

    const hasLatency = (seconds) => typeof seconds === "number" && seconds >= 0;
    const latencyBadge = (seconds) => (hasLatency(seconds) ? QV.fmtLatencyBadge(seconds) : null);

    function modeLabel(mode) {
        if (mode === 0) return t("mode.rule");
        if (mode === 1) return t("mode.direct");
        if (mode === 2) return t("mode.global");
        return t("common.unknown");
    }

    function modeDescription(mode) {
        if (mode === 0) return t("policy.rulesMode");
        if (mode === 2) return t("policy.globalMode");
        return t("policy.directMode");
    }

    function selectPolicy(group, policy) {
        QV.api("PUT", "/api/policies/" + pathPiece(group), {policy}).then(() => {
            QV.toast(t("policy.selected", {group, policy}));
            QV.reload();
        }, (err) => toastError("policy.selectFailed", err));
    }

    function groupRows(group) {
        const members = list(group.items);
        const name = String(group.name || "");
        const picker = h("select", {},
            members.map((m, i) => {
                const label = hasLatency(m.ping)
                    ? `${m.name} (${Math.round(m.ping * 1000)} ms)` : String(m.name);
                const option = h("option", {value: String(m.name)}, label);
                if (i === group.selected_index) option.selected = true;
                return option;
            }));
        picker.disabled = !members.length;
        const selected = members[group.selected_index];
        const rows = [[
            mono(name),
            h("span", {}, textOf(group.selected), " ", latencyBadge(selected && selected.ping)),
            picker,
            QV.button(t("common.apply"), () => {
                if (picker.value) selectPolicy(name, picker.value);
            }, "primary"),
        ]];
        if (members.some((m) => present(m.server))) {
            rows.push([h("div", {class: "chips"}, members.map((m, i) => h("span",
                {class: i === group.selected_index ? "chip selected" : "chip"},
                String(m.name),
                present(m.server) ? [" → ", mono(`${m.server}:${m.port}`)] : null,
                " ", latencyBadge(m.ping),
                m.udp ? QV.badge("UDP", "info") : null)))]);
        }
        return rows;
    }

    function drawPolicies(data) {
        const mode = data.outbound_mode;
        const groups = list(data.selectable_groups).filter((g) => g && g.hidden !== true);
        const parts = [QV.cards(
            QV.card(t("policy.outboundMode"), modeLabel(mode),
                fill("policy.modeDescription",
                    {mode: num(textOf(mode)), description: modeDescription(mode)})),
            QV.card(t("policy.globalPolicy"),
                present(data.select_policy_factory) ? mono(String(data.select_policy_factory))
                    : t("common.none"),
                t("policy.globalPolicySub")))];
        if (!groups.length) {
            parts.push(QV.empty(t("policy.noGroups")));
        } else {
            const table = QV.table(
                [t("policy.group"), t("policy.current"), t("policy.switchTo"), ""],
                groups.flatMap(groupRows));
            // A chip row spans the table: its single cell takes all columns.
            for (const chips of table.querySelectorAll("td > .chips")) chips.parentNode.colSpan = 4;
            parts.push(QV.section(t("policy.groups"), table));
        }
        return view("policies", parts);
    }

    QV.registerView("policies", {
        load(ctx) {
            return QV.api("GET", "/api/policies").then((data) => ctx.render(drawPolicies(data || {})),
                (err) => ctx.fail("error.loadPolicies", err));
        },
    });

    // ---- Rules --------------------------------------------------------------

    const FAMILIES = [
        ["url-rewrite", "rules.family.urlRewrite"],
        ["header-rewrite", "rules.family.headerRewrite"],
        ["body-rewrite", "rules.family.bodyRewrite"],
        ["mock", "rules.family.mock"],
    ];

    function familyLabel(kind) {
        const found = FAMILIES.find(([name]) => name === kind);
        return found ? t(found[1]) : textOf(kind);
    }

    function wallTime(seconds) {
        return typeof seconds === "number" && seconds > 0
            ? num(QV.fmtDateTime(new Date(seconds * 1000))) : "-";
    }

    function addRule(family, field) {
        const line = field.value.trim();
        if (!line) return;
        QV.api("POST", "/api/rewrites/" + pathPiece(family), {rule: line}).then(() => {
            QV.toast(t("rules.added"));
            field.value = "";
            QV.reload();
        }, (err) => toastError("rules.addFailed", err));
    }

    function addHost(field) {
        const host = field.value.trim();
        if (!host) return;
        QV.api("POST", "/api/mitm/hosts", {host}).then(() => {
            field.value = "";
            QV.reload();
        }, (err) => toastError("rules.addFailed", err));
    }

    function removeThen(path) {
        QV.api("DELETE", path).then(() => QV.reload(),
            (err) => toastError("rules.removeFailed", err));
    }

    // An input that adds its line on Enter as well as through the button.
    function adder(placeholder, add) {
        const field = input(placeholder, {
            dir: "ltr",
            on: {keydown: (e) => { if (e.key === "Enter") add(field); }},
        });
        return [field, QV.button(t("common.add"), () => add(field), "primary")];
    }

    function providerSection(providers) {
        const failing = providers.filter((p) => present(p.last_error));
        const ordered = failing.concat(providers.filter((p) => !present(p.last_error)));
        const badge = failing.length
            ? QV.badge(fill("rules.providersFailing",
                {count: num(failing.length), total: num(providers.length)}), "err")
            : QV.badge(fill("rules.providersLoaded", {count: num(providers.length)}), "ok");
        const rows = ordered.map((p) => [
            mono(textOf(p.name)),
            p.inline ? t("rules.providerInline")
                : [p.type, p.behavior, p.format].filter(present).join(" | ") || "-",
            num(Number(p.rule_count) || 0),
            present(p.last_error) ? h("span", {class: "err-text"}, String(p.last_error))
                : p.last_updated > 0 ? wallTime(p.last_updated)
                    : t("rules.providerNeverUpdated"),
        ]);
        return QV.section([t("rules.providers"), " ", badge],
            rows.length ? QV.table([t("rules.providerName"), t("rules.providerKind"),
                t("rules.providerRules"), t("rules.providerState")], rows)
                : QV.empty(t("common.none")));
    }

    function hitSection(data) {
        const hits = list(data.rewrite_hits);
        const parts = [];
        if (!hits.length) {
            parts.push(QV.empty(t("rules.noHits")));
        } else {
            parts.push(QV.table(
                [t("rules.providerKind"), t("rules.rule"), t("diagnostics.count"), t("rules.lastHit")],
                hits.map((hit) => [familyLabel(hit.kind), mono(textOf(hit.rule)),
                    num(Number(hit.count) || 0), wallTime(hit.last_time)])));
        }
        if (Number(data.rewrite_hit_dropped_rules) > 0) {
            parts.push(h("p", {class: "hint"},
                fill("rules.hitsDropped", {count: num(data.rewrite_hit_dropped_rules)})));
        }
        return QV.section([t("rules.rewrites"), " ",
            QV.badge(fill("rules.hitTotal", {count: num(Number(data.rewrite_hit_total) || 0)}),
                "info")], parts);
    }

    function familyBlock(family, labelKey, entries) {
        const base = "/api/rewrites/" + pathPiece(family);
        return h("div", {class: "family"},
            h("h4", {}, t(labelKey), " ", QV.badge(num(entries.length), "muted")),
            QV.toolbar(
                adder(t("rules.addPlaceholder"), (field) => addRule(family, field)),
                entries.length
                    ? QV.button(t("rules.clearFamily"), () => removeThen(base), "danger") : null),
            entries.length
                ? QV.table(["ID", t("rules.rule"), ""], entries.map((entry) => [
                    num(textOf(entry.id)),
                    mono(textOf(entry.rule)),
                    QV.button(t("common.remove"),
                        () => removeThen(base + "/" + encodeURIComponent(String(entry.id))),
                        "danger"),
                ]))
                : QV.empty(t("rules.noneInFamily")));
    }

    function hostSection(hosts) {
        return QV.section([t("rules.mitmHosts"), " ", QV.badge(num(hosts.length), "muted")],
            QV.toolbar(
                adder(t("rules.hostPlaceholder"), addHost),
                hosts.length
                    ? QV.button(t("rules.clearFamily"), () => removeThen("/api/mitm/hosts"),
                        "danger") : null),
            hosts.length
                ? QV.table([t("connections.host"), ""], hosts.map((host) => [
                    mono(String(host)),
                    QV.button(t("common.remove"),
                        () => removeThen("/api/mitm/hosts/" + pathPiece(host)), "danger"),
                ]))
                : QV.empty(t("rules.noneInFamily")));
    }

    function drawRules(rules, providers, rewrites) {
        const lines = list(rules.rules);
        const families = (rewrites && typeof rewrites.families === "object" && rewrites.families) || {};
        return view("rules",
            QV.section(fill("rules.count", {count: num(lines.length)}),
                lines.length
                    ? QV.table(["#", t("rules.rule")],
                        lines.map((line, i) => [num(i + 1), mono(String(line))]))
                    : QV.empty(t("rules.empty"))),
            providerSection(list(providers && providers.providers)),
            hitSection(rules),
            QV.section(t("rules.rewriteRules"),
                FAMILIES.map(([family, key]) => familyBlock(family, key, list(families[family])))),
            hostSection(list(rewrites && rewrites.mitm_hosts)));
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
            const providers = await QV.api("GET", "/api/rules/providers").catch(() => ({}));
            const rewrites = await QV.api("GET", "/api/rewrites").catch(() => ({}));
            ctx.render(drawRules(rules, providers || {}, rewrites || {}));
        },
    });

    // ---- Diagnostics --------------------------------------------------------

    // The probe output outlives a redraw of the view (a language change, the
    // probe kind arriving from /version) until the next probe.
    let probeOutput = "";
    let probeBox = null;

    const EVENT_NAMES = {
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

    function eventName(event) {
        const name = first(event, "type_name", "scenario");
        if (name === "exit_ip_changed") {
            return t(QV.state.egressProbeKind === "network_address"
                ? "events.networkAddressChanged" : "events.exitIPChanged");
        }
        return Object.prototype.hasOwnProperty.call(EVENT_NAMES, name)
            ? t(EVENT_NAMES[name]) : textOf(name);
    }

    function showProbe(text) {
        probeOutput = text;
        if (probeBox) probeBox.textContent = text;
    }

    function runProbe(path, body) {
        showProbe(t("diagnostics.running"));
        QV.api("POST", path, body).then(
            (data) => showProbe(JSON.stringify(data === undefined ? null : data, null, 2)),
            (err) => showProbe(String(err && err.message)));
    }

    function probeSection() {
        const host = input(t("diagnostics.hostPlaceholder"), {dir: "ltr"});
        const port = input(t("diagnostics.portPlaceholder"), {type: "number", min: "1", max: "65535"});
        const domain = input(t("diagnostics.domainPlaceholder"), {dir: "ltr"});
        const policy = input(t("diagnostics.policyPlaceholder"));
        const need = (field, key) => {
            const value = field.value.trim();
            if (!value) QV.toast(t(key), true);
            return value;
        };
        probeBox = h("pre", {class: "output", dir: "ltr"}, probeOutput);
        const networkAddress = QV.state.egressProbeKind === "network_address";
        return QV.section(t("diagnostics.actions"),
            QV.toolbar(host, port, QV.button(t("diagnostics.ping"), () => {
                const value = need(host, "diagnostics.needHost");
                if (!value) return;
                const body = {host: value};
                if (port.value.trim()) body.port = port.value.trim();
                runProbe("/api/diagnostics/ping", body);
            })),
            QV.toolbar(domain, QV.button(t("diagnostics.dns"), () => {
                const value = need(domain, "diagnostics.needDomain");
                if (value) runProbe("/api/diagnostics/dns-query", {domain: value});
            })),
            QV.toolbar(policy, QV.button(t("diagnostics.urlTest"), () => {
                const value = need(policy, "diagnostics.needPolicy");
                if (value) runProbe("/api/diagnostics/url-test/" + pathPiece(value), {});
            })),
            QV.toolbar(
                QV.button(t(networkAddress ? "diagnostics.networkAddress" : "diagnostics.egress"),
                    () => runProbe("/api/diagnostics/egress-probe", {})),
                QV.button(t("diagnostics.internetTest"),
                    () => runProbe("/api/diagnostics/internet-test", {}))),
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

    function healthCards(health) {
        const tunnels = health.tunnels || {};
        const memory = Number(health.memory_mb);
        const cpu = Number(health.cpu_percent);
        return QV.cards(
            QV.card(t("diagnostics.memory"),
                Number.isFinite(memory) ? num(memory.toFixed(1) + " MB") : "-"),
            QV.card(t("diagnostics.cpu"), Number.isFinite(cpu) ? num(Math.round(cpu) + "%") : "-"),
            QV.card(t("diagnostics.uptime"), num(QV.fmtDuration(health.uptime))),
            QV.card(t("diagnostics.liveTunnels"), num(textOf(tunnels.live))),
            QV.card(t("diagnostics.superseded"), num(textOf(tunnels.superseded))),
            QV.card(t("diagnostics.generation"), num(textOf(health.engineGeneration))));
    }

    function exitSection(lastExit) {
        const kind = lastExit && lastExit.kind;
        const badge = !kind || kind === "clean" ? QV.badge(t("diagnostics.exitClean"), "ok")
            : kind === "suspected_memory" ? QV.badge(t("diagnostics.exitMemory"), "err")
                : QV.badge(t("diagnostics.exitUnclean"), "err");
        const run = lastExit && lastExit.previous_run;
        let detail = null;
        if (run && typeof run === "object") {
            const peak = Number(run.peak_footprint_mb);
            detail = h("span", {class: "hint"}, " ", fill("diagnostics.exitDetail", {
                run: num(present(run.run_id) ? String(run.run_id) : "?"),
                uptime: num(String(Math.round(Number(run.uptime) || 0))),
                peak: num(Number.isFinite(peak) ? peak.toFixed(1) : "?"),
            }));
        }
        return QV.section(t("diagnostics.lastExit"), h("div", {}, badge, detail));
    }

    function rejectionSection(rejections) {
        const keys = Object.keys(rejections || {}).sort();
        return QV.section(t("diagnostics.rejections"), keys.length
            ? QV.table([t("diagnostics.resource"), t("diagnostics.reason"), t("diagnostics.count")],
                keys.map((key) => {
                    const slash = key.indexOf("/");
                    return [
                        mono(slash < 0 ? key : key.slice(0, slash)),
                        mono(slash < 0 ? "" : key.slice(slash + 1)),
                        num(textOf(rejections[key])),
                    ];
                }))
            : QV.empty(t("diagnostics.noRejections")));
    }

    function eventSection(events) {
        const newest = list(events).slice()
            .sort((a, b) => (Number(b && b.time) || 0) - (Number(a && a.time) || 0));
        return QV.section(t("diagnostics.events"), newest.length
            ? QV.table([t("diagnostics.time"), t("diagnostics.event"), t("diagnostics.detail")],
                newest.map((event) => [
                    num(QV.fmtClock((Number(event.time) || 0) * 1000)),
                    eventName(event),
                    h("code", {class: "json", dir: "ltr"},
                        JSON.stringify(event.user_info === undefined ? {} : event.user_info)),
                ]))
            : QV.empty(t("diagnostics.noEvents")));
    }

    function tailscaleSection(ts) {
        const state = ts && ts.state;
        if (!present(state) || state === "idle") {
            return QV.section("Tailscale", QV.empty(t("diagnostics.tailscaleIdle")));
        }
        const rtt = Number(ts.homeDERPRTTMillis);
        const peers = Array.isArray(ts.peers) ? ts.peers.length : ts.peers;
        const error = first(ts, "lastError", "error");
        return QV.section("Tailscale",
            QV.cards(
                QV.card(t("diagnostics.tsState"), String(state)),
                QV.card(t("diagnostics.tsDERP"),
                    present(ts.homeDERPRTTMillis) && rtt >= 0 ? num(Math.round(rtt) + " ms") : "-"),
                QV.card(t("diagnostics.tsExit"), mono(textOf(ts.exitNode))),
                QV.card(t("diagnostics.tsPeers"), num(textOf(peers)))),
            present(error) ? h("p", {class: "notice err"}, String(error)) : null);
    }

    QV.registerView("diagnostics", {
        load(ctx) {
            const settled = (p) => p.then((value) => value || {}, () => null);
            return Promise.all([
                settled(QV.api("GET", "/api/health")),
                settled(QV.api("GET", "/api/events")),
                settled(QV.api("GET", "/api/tailscale")),
            ]).then(([health, events, tailscale]) => {
                ctx.render(view("diagnostics",
                    health ? healthCards(health) : null,
                    supportSection(),
                    health ? exitSection(health.last_exit) : null,
                    health ? rejectionSection(health.rejections) : null,
                    probeSection(),
                    events ? eventSection(events.events) : null,
                    tailscale ? tailscaleSection(tailscale) : null));
            });
        },
    });

    // ---- Config -------------------------------------------------------------

    function drawConfig(text) {
        const area = h("textarea", {class: "config-editor", spellcheck: "false", dir: "ltr",
            autocomplete: "off", autocapitalize: "off"});
        area.value = text;
        const lines = text.split("\n").length;
        const reload = () => QV.api("PUT", "/api/config", {configuration: area.value})
            .then(() => QV.toast(t("config.reloaded")),
                (err) => toastError("config.reloadFailed", err));
        return view("config",
            QV.toolbar(
                h("span", {class: "muted"},
                    fill("config.meta", {lines: num(lines), size: num(QV.fmtBytes(text.length))})),
                QV.button(t("common.reload"), reload, "primary")),
            area);
    }

    QV.registerView("config", {
        load(ctx) {
            return QV.api("GET", "/api/config").then(
                (data) => ctx.render(drawConfig(String((data && data.configuration) || ""))),
                (err) => ctx.fail("error.loadConfig", err));
        },
    });

    // ---- Logs ---------------------------------------------------------------

    // Lines kept on screen in one visit; the oldest go first.
    const LOG_LINE_LIMIT = 5000;
    const LEVELS = ["FTL", "WRN", "NTF", "INF", "VER", "DVR", "DVG"];

    const logs = {
        timer: null,
        visit: 0,
        inFlight: false,
        newest: null,
        paused: false,
        startTime: 0,
        entries: [],
        area: null,
        count: null,
        pauseButton: null,
    };

    function entrySeconds(entry) {
        if (typeof entry.wall_time === "number") return entry.wall_time;
        const stamp = Number(entry.timestamp) || 0;
        return stamp > 1e9 ? stamp : logs.startTime + stamp;
    }

    function logLine(entry) {
        const level = present(entry.level) ? String(entry.level) : "?";
        const tone = LEVELS.includes(level) ? level : "VER";
        const time = num(QV.fmtClock(entrySeconds(entry) * 1000));
        time.classList.add("log-time");
        return h("div", {class: "log-line"},
            time,
            h("span", {class: "lvl lvl-" + tone}, level),
            present(entry.section) ? h("span", {class: "log-section"}, `[${entry.section}]`) : null,
            h("span", {class: "log-message"}, String(entry.message === undefined ? "" : entry.message)));
    }

    function showCount() {
        if (!logs.count) return;
        logs.count.replaceChildren(...fill("logs.entries", {count: num(logs.entries.length)}));
    }

    function showPaused() {
        if (logs.pauseButton) logs.pauseButton.textContent = t(logs.paused ? "logs.resume" : "logs.pause");
    }

    function scrollToEnd() {
        if (!logs.paused && logs.area) logs.area.scrollTop = logs.area.scrollHeight;
    }

    function addEntries(entries, replace) {
        if (replace) {
            logs.entries = [];
            if (logs.area) logs.area.replaceChildren();
        }
        const fresh = [];
        for (const entry of entries) {
            if (!entry || typeof entry !== "object") continue;
            const stamp = Number(entry.timestamp);
            if (logs.newest !== null && !(stamp > logs.newest)) continue;
            fresh.push(entry);
        }
        for (const entry of fresh) {
            const stamp = Number(entry.timestamp);
            if (Number.isFinite(stamp) && (logs.newest === null || stamp > logs.newest)) {
                logs.newest = stamp;
            }
        }
        const kept = fresh.slice(-LOG_LINE_LIMIT);
        logs.entries.push(...kept);
        if (logs.area) logs.area.append(...kept.map(logLine));
        const excess = logs.entries.length - LOG_LINE_LIMIT;
        if (excess > 0) {
            logs.entries.splice(0, excess);
            if (logs.area) {
                for (let i = 0; i < excess && logs.area.firstChild; i++) logs.area.firstChild.remove();
            }
        }
        showCount();
        scrollToEnd();
    }

    function poll() {
        if (logs.inFlight) return Promise.resolve();
        const visit = logs.visit;
        const since = logs.newest;
        logs.inFlight = true;
        const path = "/api/logs" + (since !== null ? QV.query({since: String(since)}) : "");
        return QV.api("GET", path).then((data) => {
            if (visit !== logs.visit || QV.state.view !== "logs" || !data) return;
            const start = Number(data.service_start_time);
            if (Number.isFinite(start) && start > 0) logs.startTime = start;
            addEntries(list(data.entries), since === null);
        }, () => {}).finally(() => {
            if (visit === logs.visit) logs.inFlight = false;
        });
    }

    function stopPolling() {
        if (logs.timer !== null) clearInterval(logs.timer);
        logs.timer = null;
    }

    function drawLogs() {
        logs.area = h("div", {class: "log-lines", dir: "ltr", on: {scroll: () => {
            const area = logs.area;
            const gap = area.scrollHeight - area.scrollTop - area.clientHeight;
            if (gap > 30 && !logs.paused) {
                logs.paused = true;
                showPaused();
            }
        }}}, logs.entries.map(logLine));
        logs.count = h("span", {class: "muted"});
        logs.pauseButton = QV.button("", () => {
            logs.paused = !logs.paused;
            showPaused();
            scrollToEnd();
        });
        showPaused();
        showCount();
        return view("logs",
            QV.toolbar(
                QV.button(t("common.clear"), () => {
                    // A poll under way asked from the forgotten timestamp;
                    // its answer is dropped and the next poll asks for all.
                    logs.visit += 1;
                    logs.inFlight = false;
                    logs.entries = [];
                    logs.newest = null;
                    logs.area.replaceChildren();
                    showCount();
                }),
                logs.pauseButton,
                logs.count),
            logs.area);
    }

    QV.registerView("logs", {
        load(ctx) {
            if (ctx.initial || logs.timer === null) {
                stopPolling();
                logs.visit += 1;
                logs.inFlight = false;
                logs.newest = null;
                logs.paused = false;
                logs.entries = [];
            }
            ctx.render(drawLogs());
            scrollToEnd();
            if (logs.timer === null) {
                logs.timer = setInterval(poll, 2000);
                return poll();
            }
            return Promise.resolve();
        },
        leave() {
            stopPolling();
            logs.visit += 1;
            logs.inFlight = false;
            logs.area = logs.count = logs.pauseButton = null;
        },
    });
})();
