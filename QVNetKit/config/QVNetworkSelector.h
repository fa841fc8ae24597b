#pragma once
// One network selector of an SSID or subnet policy group: a Wi-Fi SSID, a
// BSSID, a network type or a router address. Header-only, so the group lines
// of the configuration can read selectors without linking the engine.

#include <fnmatch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "QVNetworkIdentity.h"
#include "QVStringExtensions.h"

// Selector kinds.
enum : uint64_t {
    QVNetworkSelectorKindSSID = 0,
    QVNetworkSelectorKindBSSID = 1,
    QVNetworkSelectorKindNetworkType = 2,
    QVNetworkSelectorKindRouter = 3,
    QVNetworkSelectorKindUnsupported = 4,  // never matches
};

class QVNetworkSelector {
public:
    uint64_t kind = QVNetworkSelectorKindSSID;
    std::string text;       // canonical text; the dictionary key of an SSID-group entry
    std::string value;      // what is compared with the current network; empty when unsupported
    bool prefixed = false;  // an SSID written with "ssid:"

    // Equal kinds and texts.
    friend bool operator==(const QVNetworkSelector& a, const QVNetworkSelector& b) {
        return a.kind == b.kind && a.text == b.text;
    }
    size_t hash() const { return std::hash<std::string>()(text) ^ size_t(kind); }
    const std::string& description() const { return text; }

    // nullptr for a text that is empty after trimming spaces, and for two
    // double quotes with nothing between them.
    static std::shared_ptr<QVNetworkSelector> selectorWithString(std::string_view input) {
        std::string_view t = trimSpaces(input);
        if (t.empty()) return nullptr;
        std::string lower(t);
        for (auto& c : lower) c = qv::detail::asciiLower(c);
        auto s = std::make_shared<QVNetworkSelector>();
        if (t.size() > 1 && t.front() == '"' && t.back() == '"') {
            if (t.size() == 2) return nullptr;
            s->kind = QVNetworkSelectorKindSSID;
            s->text = s->value = std::string(t.substr(1, t.size() - 2));
            return s;
        }
        auto unsupported = [&] {
            s->kind = QVNetworkSelectorKindUnsupported;
            s->text = std::string(t);
            s->value.clear();
            return s;
        };
        if (lower.starts_with("ssid:") && t.size() > 5) {
            s->kind = QVNetworkSelectorKindSSID;
            s->value = std::string(t.substr(5));
            s->prefixed = true;
            s->text = std::string(t);
            return s;
        }
        if (lower.starts_with("bssid:") && t.size() > 6) {
            s->kind = QVNetworkSelectorKindBSSID;
            s->value = upper(t.substr(6));
            s->text = "BSSID:" + s->value;
            return s;
        }
        if (lower.starts_with("type:") && t.size() > 5) {
            std::string rest = upper(t.substr(5));
            if (QVNetworkIdentity::kindForTypeName(rest) == QVNetworkKindUnknown)
                return unsupported();
            s->kind = QVNetworkSelectorKindNetworkType;
            s->value = rest;
            s->text = "TYPE:" + rest;
            return s;
        }
        if (lower.starts_with("router:") && t.size() >= 8) {
            std::string rest(trimSpaces(t.substr(7)));
            if (!isValidIPAddress(rest)) return unsupported();
            s->kind = QVNetworkSelectorKindRouter;
            s->value = rest;
            s->text = "ROUTER:" + rest;
            return s;
        }
        if (lower == "default" || lower.starts_with("mccmnc:") || upperLettersThenColon(t))
            return unsupported();
        s->kind = QVNetworkSelectorKindSSID;
        s->text = s->value = std::string(t);
        return s;
    }

    // A plain SSID selector; never null.
    static std::shared_ptr<QVNetworkSelector> selectorWithSSID(std::string_view SSID) {
        auto s = std::make_shared<QVNetworkSelector>();
        s->text = s->value = std::string(SSID);
        return s;
    }

    // Whether the network `identity` is one this selector names.
    bool matchesIdentity(const QVNetworkIdentity& identity) const {
        switch (kind) {
            case QVNetworkSelectorKindSSID:
                return identity.onWifi() && textMatches(value, identity.SSID(), false);
            case QVNetworkSelectorKindBSSID:
                return identity.onWifi() && textMatches(value, identity.BSSID(), true);
            case QVNetworkSelectorKindNetworkType:
                return identity.kind() != QVNetworkKindUnknown &&
                       identity.kind() == QVNetworkIdentity::kindForTypeName(value);
            case QVNetworkSelectorKindRouter:
                return !identity.routerIP().empty() && identity.routerIP() == value;
            default:
                return false;
        }
    }
    bool matchesIdentity(const QVNetworkIdentity* identity) const {
        return identity && matchesIdentity(*identity);
    }

private:
    // Plain equality, or a shell-style wildcard match of the whole subject
    // when the pattern holds "*" or "?" (backslash, slash and a leading dot
    // are ordinary characters).
    static bool textMatches(const std::string& pattern, const std::string& subject,
                            bool caseInsensitive) {
        if (pattern.empty() || subject.empty()) return false;
        if (pattern.find_first_of("*?") == std::string::npos) {
            if (!caseInsensitive) return pattern == subject;
            return upper(pattern) == upper(subject);
        }
        const int flags = FNM_NOESCAPE | (caseInsensitive ? FNM_CASEFOLD : 0);
        return fnmatch(pattern.c_str(), subject.c_str(), flags) == 0;
    }
    static std::string_view trimSpaces(std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return t;
    }
    static std::string upper(std::string_view t) {
        std::string out(t);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return out;
    }
    // "XYZ:..." with the ":" at index 2 to 8 and only A-Z before it.
    static bool upperLettersThenColon(std::string_view t) {
        size_t colon = t.find(':');
        if (colon == std::string_view::npos || colon < 2 || colon > 8) return false;
        for (size_t i = 0; i < colon; ++i)
            if (t[i] < 'A' || t[i] > 'Z') return false;
        return true;
    }
};
