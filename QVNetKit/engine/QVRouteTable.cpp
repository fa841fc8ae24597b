#include "QVRouteTable.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "qv_route_netlink.h"

namespace {

struct Column {
    const char* title;
    std::string (*value)(const QVRouteRecord&);
};

const Column kLongColumns[] = {
    {"Destination", [](const QVRouteRecord& r) { return r.destination(); }},
    {"Gateway", [](const QVRouteRecord& r) { return r.gateway(); }},
    {"Flags", [](const QVRouteRecord& r) { return r.flags(); }},
    {"Refs", [](const QVRouteRecord& r) { return std::to_string(r.refs()); }},
    {"Use", [](const QVRouteRecord& r) { return std::to_string(r.use()); }},
    {"Mtu", [](const QVRouteRecord& r) { return std::to_string(r.mtu()); }},
    {"Netif", [](const QVRouteRecord& r) { return r.netif().value_or(""); }},
    {"Expire", [](const QVRouteRecord& r) { return std::to_string(r.expire()); }},
};
// Destination, Gateway, Flags, Mtu, Netif.
constexpr std::array<size_t, 5> kShortColumns = {0, 1, 2, 5, 6};

std::string routeCount(size_t n) { return std::to_string(n) + " records\n"; }

}  // namespace

std::optional<std::vector<std::shared_ptr<QVRouteRecord>>> QVRouteTable::allRoutesWithType(
    uint64_t type) {
    auto messages = qv_route_netlink_dump(AF_UNSPEC);
    if (!messages) return std::nullopt;
    std::vector<std::shared_ptr<QVRouteRecord>> routes;
    for (const auto& message : *messages) {
        auto record = QVRouteRecord::createWithRtm(message);
        if (!record) continue;
        const rt_msghdr2& h = record->m_rtm();
        if (!(h.rtm_addrs & QV_RTA_DST)) continue;
        if ((h.rtm_flags & QV_RTF_WASCLONED) && (h.rtm_parentflags & QV_RTF_PRCLONING)) continue;
        if (type != QVRouteTypeAll) {
            const uint8_t family = record->rti_info()[0][1];
            if (family == AF_INET && type != QVRouteTypeIPv4) continue;
            if (family == AF_INET6 && type != QVRouteTypeIPv6) continue;
        }
        routes.push_back(std::move(record));
    }
    return routes;
}

std::string QVRouteTable::formatRoutes(const std::vector<std::shared_ptr<QVRouteRecord>>& routes,
                                       bool shortForm) {
    std::vector<const Column*> columns;
    if (shortForm) {
        for (size_t i : kShortColumns) columns.push_back(&kLongColumns[i]);
    } else {
        for (const auto& c : kLongColumns) columns.push_back(&c);
    }
    std::vector<std::vector<std::string>> cells(routes.size());
    std::vector<size_t> widths;
    for (const Column* c : columns) widths.push_back(std::string_view(c->title).size());
    for (size_t row = 0; row < routes.size(); ++row) {
        for (size_t col = 0; col < columns.size(); ++col) {
            cells[row].push_back(columns[col]->value(*routes[row]));
            widths[col] = std::max(widths[col], cells[row].back().size());
        }
    }
    for (auto& w : widths) w += 3;
    auto pad = [](std::string& out, const std::string& text, size_t width) {
        out += text;
        out.append(width > text.size() ? width - text.size() : 0, ' ');
    };
    std::string out;
    for (size_t col = 0; col < columns.size(); ++col) pad(out, columns[col]->title, widths[col]);
    out += '\n';
    for (const auto& row : cells) {
        for (size_t col = 0; col < columns.size(); ++col) pad(out, row[col], widths[col]);
        out += '\n';
    }
    return out;
}

std::string QVRouteTable::formatRouteTableWithType(uint64_t type) {
    const auto routes =
        allRoutesWithType(type).value_or(std::vector<std::shared_ptr<QVRouteRecord>>{});
    return routeCount(routes.size()) + formatRoutes(routes, false);
}

std::string QVRouteTable::formatLessRouteTableWithType(uint64_t type) {
    const auto routes =
        allRoutesWithType(type).value_or(std::vector<std::shared_ptr<QVRouteRecord>>{});
    const char* prefix = type == QVRouteTypeIPv4   ? "Internet - "
                         : type == QVRouteTypeIPv6 ? "Internet6 - "
                                                   : "";
    return prefix + routeCount(routes.size()) + formatRoutes(routes, true);
}
