// The three views the frame refreshes every second: overview, traffic and connections.
(() => {
  const { h, t, num } = QV;
  const present = (v) => v !== undefined && v !== null && v !== "";
  const text = (v) => (present(v) ? String(v) : "-");
  const obj = (v) => (v && typeof v === "object" ? v : {});
  const firstPresent = (o, keys) => keys.map((k) => obj(o)[k]).find(present);
  const numberOr = (v, fallback) => (present(v) && Number.isFinite(Number(v)) ? Number(v) : fallback);

  // A translated sentence holding one live value: the text stays text and the value becomes a
  // number span, which keeps its reading order in right-to-left languages.
  function sentence(key, name, value) {
    return t(key, { [name]: "\u0000" }).split("\u0000").flatMap((part, i) => (i ? [num(value), part] : [part]));
  }

  const modeLabel = (mode) => t(["mode.rule", "mode.direct", "mode.global"][mode] || "common.unknown");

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
    return p > 0 ? num((present(host) ? host : "") + ":" + p) : t("common.disabled");
  }

  function connectionCount(s) {
    const rec = obj(s.recording);
    const count = [rec.currentCount, rec.current_count, s.connection_count].find(present);
    return count !== undefined ? count : Array.isArray(s.connections) ? s.connections.length : 0;
  }

  function featureBadges(s) {
    const list = [s.mitm ? QV.badge("MITM", "ok") : QV.badge(t("feature.mitmOff"), "muted")];
    const on = [[s.record_traffic, t("feature.recordTraffic")], [s.tun_active, "TUN"], [s.ipv6, "IPv6"],
      [s.network_framework, "NetFW"], [s.optimistic_dns, "OptDNS"]];
    for (const [flag, label] of on) if (flag) list.push(QV.badge(label, "info"));
    if (s.external_access) list.push(QV.badge(["Ext:", num(s.external_access_port)], "warn"));
    return h("div", { class: "badges" }, list);
  }

  function modeButtons(current) {
    return h("div", { class: "mode-buttons" }, [[0, "mode.rule"], [2, "mode.global"], [1, "mode.direct"]].map(([mode, key]) =>
      h("button", { type: "button", class: current === mode ? "btn active" : "btn", dataset: { mode },
        on: { click: () => setMode(mode) } }, t(key))));
  }

  function pathText(v) {
    if (Array.isArray(v)) return v.join("\n");
    return v && typeof v === "object" ? JSON.stringify(v) : text(v);
  }

  async function loadOverview(ctx) {
    const [status, traffic] = await Promise.all([QV.api("GET", "/api/status"), QV.api("GET", "/api/traffic")]);
    const s = obj(status);
    const tr = obj(traffic);
    const start = numberOr(s.service_start_time, 0);
    const uptime = start > 0 ? Math.max(0, Date.now() / 1000 - start) : null;
    const memory = numberOr(s.memory_mb, 0);
    const localPort = numberOr(s.local_http_port, 0);
    const addresses = Array.isArray(s.local_address) ? s.local_address : [];
    const paths = obj(s.paths);
    const pathRows = Object.keys(paths).sort().map((key) => [key, h("span", { class: "num path" }, pathText(paths[key]))]);
    ctx.render(h("div", { class: "view", dataset: { view: "overview" } },
      h("div", { class: s.running ? "banner" : "banner stopped" },
        h("span", null, t(s.running ? "overview.running" : "overview.stopped")),
        s.running ? h("span", { class: "sub" }, sentence("overview.uptimePrefix", "uptime", QV.fmtDuration(uptime))) : null),
      QV.cards(
        QV.card(t("overview.uptime"), num(QV.fmtDuration(uptime))),
        QV.card(t("nav.connections"), num(connectionCount(s))),
        QV.card(t("policy.outboundMode"), modeButtons(numberOr(s.outbound_mode, -1))),
        QV.card(t("overview.memory"), memory > 0 ? num(Math.round(memory) + " MB") : "-"),
        QV.card(t("overview.runId"), present(s.run_id) ? num(String(s.run_id).slice(0, 8)) : "-")),
      QV.cards(
        QV.card(t("overview.httpProxy"), endpoint(s.http_interface, s.http_port)),
        QV.card(t("overview.socksProxy"), endpoint(s.socks_interface, s.socks_port)),
        QV.card(t("overview.localHTTP"), localPort > 0 ? num(localPort) : t("common.notAvailable")),
        QV.card(t("traffic.rxTotal"), num(QV.fmtBytes(tr.rx_total))),
        QV.card(t("traffic.txTotal"), num(QV.fmtBytes(tr.tx_total))),
        QV.card(t("traffic.rxSpeed"), num(QV.fmtSpeed(tr.rx_speed))),
        QV.card(t("traffic.txSpeed"), num(QV.fmtSpeed(tr.tx_speed)))),
      featureBadges(s),
      QV.section(t("overview.localAddresses"), addresses.length
        ? h("div", { class: "badges" }, addresses.map((a) => QV.badge(num(a), "muted"))) : QV.empty(t("common.none"))),
      QV.section(t("overview.paths"), pathRows.length
        ? QV.table([t("overview.key"), t("overview.path")], pathRows) : QV.empty(t("ui.noData")))));
  }

  QV.registerView("overview", { load: loadOverview, live: true });

  // ---- traffic ----

  const history = [];

  // The chart's top: the peak rounded up to 1, 2, 5 or 10 times a power of ten.
  function niceMax(value) {
    if (!(value > 0)) return 1;
    const power = Math.pow(10, Math.floor(Math.log10(value)));
    return [1, 2, 5, 10, 20].map((step) => step * power).find((m) => m >= value);
  }

  function svg(tag, attrs, ...children) {
    const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, String(value));
    for (const child of children.flat()) el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
    return el;
  }

  function speedChart(samples) {
    const content = document.getElementById("content");
    const width = Math.max(280, Math.min(1400, Math.round(content.clientWidth - 96)));
    const [height, left, right, top, bottom] = [200, 72, 12, 10, 24];
    const plotW = width - left - right;
    const base = top + (height - top - bottom);
    const max = niceMax(Math.max(0, ...samples.map((s) => Math.max(s.down, s.up))));
    const n = samples.length;
    const x = (i) => (left + (plotW * i) / (n - 1)).toFixed(1);
    const y = (v) => (base - ((base - top) * Math.min(Math.max(v, 0), max)) / max).toFixed(1);
    const parts = [svg("line", { class: "axis", x1: left, y1: base, x2: left + plotW, y2: base })];
    for (let i = 1; i <= 4; i++) {
      const value = (max * i) / 4;
      parts.push(svg("line", { class: "grid", x1: left, y1: y(value), x2: left + plotW, y2: y(value) }),
        svg("text", { x: left - 6, y: Number(y(value)) + 4, "text-anchor": "end" }, QV.fmtBytes(value)));
    }
    for (const [key, kind] of [["down", "down"], ["up", "up"]]) {
      const points = samples.map((s, i) => x(i) + "," + y(s[key]));
      parts.push(svg("path", { class: "area-" + kind, d: "M" + x(0) + "," + base + " L" + points.join(" L") + " L" + x(n - 1) + "," + base + " Z" }),
        svg("polyline", { class: "line-" + kind, points: points.join(" ") }));
    }
    const labelled = new Set();
    for (let k = 0; k < 5; k++) {
      const index = Math.round(((n - 1) * k) / 4);
      if (labelled.has(index)) continue;
      labelled.add(index);
      const age = n - 1 - index;
      parts.push(svg("text", { x: x(index), y: height - 6, "text-anchor": index === 0 ? "start" : age === 0 ? "end" : "middle" },
        age === 0 ? t("time.now") : t("time.secondsAgoShort", { value: age })));
    }
    return svg("svg", { viewBox: "0 0 " + width + " " + height, width: "100%", height, preserveAspectRatio: "none",
      role: "img", "aria-label": t("traffic.speedHistory") }, parts);
  }

  function adapterTable(traffic) {
    const received = obj(traffic.pr);
    const sent = obj(traffic.pt);
    const names = [...new Set([...Object.keys(received), ...Object.keys(sent)])];
    if (!names.length) return QV.empty(t("traffic.noAdapterData"));
    const rows = names.map((name) => {
      const down = Math.max(0, numberOr(received[name], 0));
      const up = Math.max(0, numberOr(sent[name], 0));
      return { name, down, up, total: down + up };
    }).sort((a, b) => b.total - a.total || a.name.localeCompare(b.name));
    const sum = { down: 0, up: 0, total: 0 };
    for (const r of rows) for (const k of ["down", "up", "total"]) sum[k] += r[k];
    const share = (v, total) => (total > 0 ? ((v * 100) / total).toFixed(1) : "0.0") + "%";
    const body = rows.map((r) => [r.name === "" ? t("common.unknown") : r.name,
      ...["down", "up", "total"].map((k) => [num(QV.fmtBytes(r[k])), h("span", { class: "share" }, num(share(r[k], sum[k])))])]);
    body.push(h("tr", { class: "total" }, h("td", null, t("common.total")),
      ["down", "up", "total"].map((k) => h("td", null, num(QV.fmtBytes(sum[k]))))));
    return QV.table([t("traffic.adapter"), t("traffic.download"), t("traffic.upload"), t("common.total")], body);
  }

  async function loadTraffic(ctx) {
    const traffic = obj(await QV.api("GET", "/api/traffic"));
    const down = Math.max(0, numberOr(traffic.rx_speed, 0));
    const up = Math.max(0, numberOr(traffic.tx_speed, 0));
    history.push({ down, up });
    while (history.length > 60) history.shift();
    if (!ctx.current()) return;
    ctx.render(h("div", { class: "view", dataset: { view: "traffic" } },
      QV.cards(
        QV.card(t("traffic.downloadSpeed"), num(QV.fmtSpeed(down)), QV.badge(t("common.live"), "ok")),
        QV.card(t("traffic.uploadSpeed"), num(QV.fmtSpeed(up)), QV.badge(t("common.live"), "ok"))),
      QV.section(t("traffic.speedHistory"),
        h("div", { class: "chart num" }, history.length >= 2 ? speedChart(history) : null),
        h("div", { class: "legend" },
          h("span", null, h("span", { class: "swatch down" }), t("traffic.download")),
          h("span", null, h("span", { class: "swatch up" }), t("traffic.upload")))),
      QV.section(t("traffic.adapterTraffic"), adapterTable(traffic))));
  }

  QV.registerView("traffic", { load: loadTraffic, live: true });

  // ---- connections ----

  const conn = { tab: "current", expandedId: null, serial: 0, bodies: null, firstSeen: new Map(), last: null, ctx: null };

  const CLOSE_REASONS = ["unknown", "manual", "server", "proxy", "timeout", "memory", "rejectRule", "resolveFail",
    "ipv6NotEnabled", "adapterFail", "networkChanged"];
  const FAMILY_KEYS = { "url-rewrite": "urlRewrite", "header-rewrite": "headerRewrite", "body-rewrite": "bodyRewrite", mock: "mock" };
  const TYPES = { 1: "HTTP", http: "HTTP", 2: "HTTPS", https: "HTTPS", 3: "SOCKS5", socks: "SOCKS5", sock: "SOCKS5",
    socks5: "SOCKS5", 4: "TCP", tcp: "TCP", 5: "UDP", udp: "UDP" };

  function typeLabel(c) {
    const raw = firstPresent(c, ["type", "proxyType", "scheme"]);
    return raw === undefined ? "-" : TYPES[String(raw).toLowerCase()] || String(raw);
  }

  function closeReasonLabel(v) {
    const reason = present(v) && Number.isInteger(Number(v)) ? CLOSE_REASONS[Number(v)] : undefined;
    return reason ? t("connections.closeReason." + reason) : text(v);
  }

  const familyLabel = (kind) => (FAMILY_KEYS[kind] ? t("rules.family." + FAMILY_KEYS[kind]) : text(kind));

  function decodeBody(data) {
    let binary;
    try {
      binary = typeof data === "string" ? atob(data) : null;
    } catch (e) {
      binary = null;
    }
    if (binary === null) return { state: "undecodable" };
    const bytes = Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
    const decoded = new TextDecoder("utf-8").decode(bytes);
    return { state: "done", count: bytes.length, text: decoded.slice(0, 65536) };
  }

  function fetchBody(id, which, serial) {
    QV.api("GET", "/api/connections/" + encodeURIComponent(id) + "/" + which)
      .then((data) => decodeBody(obj(data).data), (err) => ({ state: "error", message: err.message }))
      .then((result) => {
        if (serial !== conn.serial || !conn.bodies) return;
        conn.bodies[which] = result;
        redraw();
      });
  }

  // Only the expanded row keeps its bodies: each may be up to 2 MiB.
  function collapse() {
    conn.serial++;
    conn.expandedId = conn.bodies = null;
  }

  function toggleInspect(id) {
    const open = conn.expandedId !== id;
    collapse();
    if (open) {
      conn.expandedId = id;
      conn.bodies = { request: { state: "loading" }, response: { state: "loading" } };
      fetchBody(id, "request", conn.serial);
      fetchBody(id, "response", conn.serial);
    }
    redraw();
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
      const path = "/api/connections/export" + QV.query({ format: "har", bodies: 1, source: conn.tab });
      QV.toast(t("connections.exported", { name: await QV.download("GET", path, undefined, "connections.har") }));
    } catch (err) {
      QV.toast(t("connections.exportFailed", { message: err.message }), true);
    }
  }

  function bodyBlock(which, body) {
    const key = "connections.detail." + which;
    let content;
    if (body.state === "done") {
      content = [h("div", { class: "muted" }, sentence("connections.detail.bytes", "count", body.count)),
        h("pre", { class: "body", dataset: { body: which } }, body.text)];
    } else if (body.state === "error") {
      content = h("div", { class: "notice err" }, body.message);
    } else {
      content = h("div", { class: "muted" }, t(body.state === "loading" ? "connections.detail.loading" : "connections.detail.undecodable"));
    }
    return h("div", null, h("h3", { class: "detail-title" }, t(key)), content);
  }

  function rewritesBlock(c) {
    const hits = Array.isArray(c.rewriteHits) ? c.rewriteHits : [];
    const total = numberOr(c.rewriteHitCount, hits.length);
    if (!hits.length && total <= 0) return null;
    const rows = hits.map(obj).map((x) => [familyLabel(x.kind),
      text(x.action) + (x.direction === "request" || x.direction === "response" ? " / " + t("connections.detail." + x.direction) : ""),
      text(x.rule)]);
    return h("div", null,
      h("h3", { class: "detail-title" }, t("connections.detail.rewrites"),
        total > hits.length ? QV.badge(t("connections.detail.rewritesMore", { count: total - hits.length }), "warn") : null),
      rows.length ? QV.table(["rewriteKind", "rewriteAction", "rewriteRule"].map((k) => t("connections.detail." + k)), rows) : null);
  }

  function detailRow(c, columns) {
    const info = QV.table(null, [
      ["rule", firstPresent(c, ["matchedRuleString", "ruleInfo"])],
      ["ruleSource", firstPresent(c, ["ruleMatchSource", "ruleSetSource"])],
      ["policy", firstPresent(c, ["selectedPolicyName", "policyName"])],
      ["adapter", c.selectedAdapterName],
      ["chain", c.chainPath],
      ["dns", c.dnsSource],
      ["process", firstPresent(c, ["process", "processName"])],
    ].map(([k, v]) => [t("connections.detail." + k), text(v)]).concat([
      [t("connections.detail.close"), closeReasonLabel(c.closeReason)],
      [t("connections.detail.notice"), text(c.notice)],
    ]));
    info.classList.add("kv");
    return h("tr", { class: "detail" }, h("td", { colspan: columns }, h("div", { class: "detail" }, info, rewritesBlock(c),
      h("div", { class: "detail-grid" }, bodyBlock("request", conn.bodies.request), bodyBlock("response", conn.bodies.response)))));
  }

  function connectionsView(data) {
    const list = (Array.isArray(data.connections) ? data.connections : []).filter((c) => c && typeof c === "object");
    const isHistory = conn.tab === "history";
    const now = Date.now();
    const headers = ["ID", t("connections.host"), t("connections.port"), t("connections.type"), t("connections.policy"),
      t("rules.rule"), t("connections.duration"), t("connections.rx"), t("connections.tx"), ""];
    const rows = [];
    let expandedShown = false;
    for (const c of list) {
      const id = present(c.id) ? String(c.id) : "";
      // Durations count from the first time this page saw the id; the oldest ids are
      // forgotten first so a page left open for days stays small.
      if (id && !conn.firstSeen.has(id)) {
        conn.firstSeen.set(id, now);
        if (conn.firstSeen.size > 5000) conn.firstSeen.delete(conn.firstSeen.keys().next().value);
      }
      const expanded = id !== "" && id === conn.expandedId;
      const port = firstPresent(c, ["port"]);
      rows.push(h("tr", { class: expanded ? "expanded" : null, dataset: { id } }, [
        num(id),
        text(firstPresent(c, ["host", "domain", "server", "address", "hostname"])),
        port === undefined ? "-" : num(port),
        typeLabel(c),
        text(firstPresent(c, ["policyName", "policy", "outboundMode", "proxy"])),
        text(firstPresent(c, ["ruleInfo", "rule", "matchRule"])),
        num(QV.fmtDuration(id ? (now - conn.firstSeen.get(id)) / 1000 : null)),
        num(QV.fmtBytes(firstPresent(c, ["rx", "rxTotal", "received"]))),
        num(QV.fmtBytes(firstPresent(c, ["tx", "txTotal", "sent"]))),
      ].map((cell) => h("td", null, cell)), h("td", { class: "actions" }, id === "" ? null : [
        QV.button(t("connections.inspect"), () => toggleInspect(id)),
        isHistory ? null : QV.button(t("common.close"), () => closeConnection(id), "danger")])));
      if (expanded && conn.bodies) {
        expandedShown = true;
        rows.push(detailRow(c, headers.length));
      }
    }
    // A row that left the list takes its bodies with it.
    if (conn.expandedId !== null && !expandedShown) collapse();
    const exportButton = QV.button(t("connections.export"), exportHAR);
    exportButton.title = t("connections.exportHint");
    return h("div", { class: "view", dataset: { view: "connections" } },
      h("div", { class: "tabs" }, [["current", "tabCurrent"], ["history", "tabHistory"]].map(([name, key]) =>
        h("button", { type: "button", class: conn.tab === name ? "tab active" : "tab", dataset: { tab: name },
          on: { click: () => switchTab(name) } }, t("connections." + key)))),
      QV.toolbar(h("span", { class: "count" },
        sentence(isHistory ? "connections.recordedCount" : "connections.activeCount", "count", present(data.total) ? data.total : list.length)),
        h("span", { class: "spacer" }), exportButton),
      list.length ? QV.section(null, QV.table(headers, rows))
        : QV.empty(t(isHistory ? "connections.emptyHistory" : "connections.empty")));
  }

  function render(ctx) {
    // Keep the reading position inside the shown bodies across the one-second redraws.
    const content = document.getElementById("content");
    const scrolls = {};
    for (const pre of content.querySelectorAll("pre.body")) scrolls[pre.dataset.body] = pre.scrollTop;
    if (!ctx.render(connectionsView(conn.last))) return;
    for (const pre of content.querySelectorAll("pre.body")) pre.scrollTop = scrolls[pre.dataset.body] || 0;
  }

  // A body answer redraws with the newest list; while a refresh is under way, that one draws it.
  function redraw() {
    if (conn.ctx && conn.last && conn.ctx.current()) render(conn.ctx);
  }

  function switchTab(name) {
    if (conn.tab === name) return;
    conn.tab = name;
    collapse();
    conn.last = null;
    QV.reload();
  }

  async function loadConnections(ctx) {
    const tab = conn.tab;
    const data = await QV.api("GET", tab === "history" ? "/api/connections/history" + QV.query({ limit: 200 }) : "/api/connections");
    if (!ctx.current() || tab !== conn.tab) return;
    conn.ctx = ctx;
    conn.last = obj(data);
    render(ctx);
  }

  QV.registerView("connections", {
    load: loadConnections,
    live: true,
    leave() {
      collapse();
      conn.ctx = conn.last = null;
    },
  });
})();
