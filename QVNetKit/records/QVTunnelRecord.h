#pragma once
// The record of one relayed TCP connection: identifiers, phase and close
// reason, notices, destination and addresses, how the rule, resolution and
// policy were chosen, byte counters and speeds, and the engine-clock time of
// every phase (-1: not reached). Its inbound side is a QVProxySocketRecord.
//
// The JSON text of `toJSON` is a stored and exchanged format: the record
// database keeps it unchanged, monitoring clients read it, and stored rows
// are decoded again (`createWithJSON`). The inbound part is written flat into
// the same object.
//
// Every property is read and written under the record's lock; the relay
// changes a live record only under its tunnel's lock and publishes copies.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVProxySocketRecord.h"

enum QVTunnelStatus : uint64_t {
    QVTunnelStatusInvalid = 0,
    QVTunnelStatusReading = 1,
    QVTunnelStatusConnecting = 2,
    QVTunnelStatusForwarding = 3,
    QVTunnelStatusClosing = 4,
    QVTunnelStatusClosed = 5,
    QVTunnelStatusUDP = 6,
};

enum QVTunnelCloseReason : uint64_t {
    QVTunnelCloseReasonUnknown = 0,
    QVTunnelCloseReasonManual = 1,
    QVTunnelCloseReasonServer = 2,
    QVTunnelCloseReasonProxy = 3,
    QVTunnelCloseReasonTimeout = 4,
    QVTunnelCloseReasonMemory = 5,
    QVTunnelCloseReasonRejectRule = 6,
    QVTunnelCloseReasonResolveFail = 7,
    QVTunnelCloseReasonIPv6NotEnabled = 8,
    QVTunnelCloseReasonAdapterFail = 9,
    QVTunnelCloseReasonNetworkChanged = 10,
};

// The texts the connection list and the web console show; "" out of range.
const char* QVTunnelStatusLabel(uint64_t status);
const char* QVTunnelCloseReasonLabel(uint64_t reason);

class QVTunnelRecord {
public:
    struct Fields {
        int64_t id_ = 0;
        int64_t endId_ = 0;
        std::shared_ptr<QVProxySocketRecord> proxyRecord;
        uint64_t status = QVTunnelStatusInvalid;
        uint64_t closeReason = QVTunnelCloseReasonUnknown;
        std::string notice;
        std::vector<std::string> ips;
        std::string ipAddr;
        std::string host;
        int64_t port = 0;
        std::string outboundMode;
        std::string ruleInfo;
        std::string policyName;
        std::string ruleMatchSource;
        std::string matchedRuleString;
        std::string matchedRuleType;
        std::string ruleSetSource;
        std::string dnsSource = "unknown";
        bool dnsCacheHit = false;
        std::string selectedPolicyName;
        std::string selectedAdapterName;
        std::string chainPath;
        std::string scriptRuleResult = "none";
        int64_t last_rx = 0;
        int64_t last_tx = 0;
        int64_t rx = 0;
        int64_t tx = 0;
        int64_t rx_speed = 0;
        int64_t tx_speed = 0;
        int64_t rx_max_speed = 0;
        int64_t tx_max_speed = 0;
        double t_start = 0;
        double t_server_ready = -1;
        double t_dns_resolved = -1;
        double t_rule_found = -1;
        double t_proxy_selected = -1;
        double t_proxy_ready = -1;
        double t_close = -1;
        double t_end = -1;
    };

    // A new record; t_start is the engine clock now.
    QVTunnelRecord();
    QVTunnelRecord(const QVTunnelRecord&) = delete;
    QVTunnelRecord& operator=(const QVTunnelRecord&) = delete;

    // Rebuilds a record from its JSON text; null (after the warning "JSON
    // decode fail") when the text is not a JSON object. Missing or mistyped
    // members take their defaults. The inbound part is always present
    // afterwards, with a freshly drawn identifier.
    static std::shared_ptr<QVTunnelRecord> createWithJSON(std::string_view text);

    // Every property copied; the inbound record is duplicated with its
    // identifier. Takes no lock of the caller's.
    std::shared_ptr<QVTunnelRecord> copy() const;
    Fields snapshot() const;

    // The pretty-printed JSON form.
    std::optional<std::string> toJSON() const;
    // The one-line summary of log lines.
    std::string toDescription() const;
    // "address:port" of the outbound address, none when there is none.
    std::optional<std::string> ipDescription() const;
    // Adds a notice after a blank line; empty text changes nothing.
    void appendNotice(std::string_view text);

    static int64_t logSection();  // "Tunnel"

    QV_RECORD_PROPERTY(int64_t, id_, setId_)
    QV_RECORD_PROPERTY(int64_t, endId_, setEndId_)
    QV_RECORD_PROPERTY(std::shared_ptr<QVProxySocketRecord>, proxyRecord, setProxyRecord)
    QV_RECORD_PROPERTY(uint64_t, status, setStatus)
    QV_RECORD_PROPERTY(uint64_t, closeReason, setCloseReason)
    QV_RECORD_PROPERTY(std::string, notice, setNotice)
    QV_RECORD_PROPERTY(std::vector<std::string>, ips, setIps)
    QV_RECORD_PROPERTY(std::string, ipAddr, setIpAddr)
    QV_RECORD_PROPERTY(std::string, host, setHost)
    QV_RECORD_PROPERTY(int64_t, port, setPort)
    QV_RECORD_PROPERTY(std::string, outboundMode, setOutboundMode)
    QV_RECORD_PROPERTY(std::string, ruleInfo, setRuleInfo)
    QV_RECORD_PROPERTY(std::string, policyName, setPolicyName)
    QV_RECORD_PROPERTY(std::string, ruleMatchSource, setRuleMatchSource)
    QV_RECORD_PROPERTY(std::string, matchedRuleString, setMatchedRuleString)
    QV_RECORD_PROPERTY(std::string, matchedRuleType, setMatchedRuleType)
    QV_RECORD_PROPERTY(std::string, ruleSetSource, setRuleSetSource)
    QV_RECORD_PROPERTY(std::string, dnsSource, setDnsSource)
    QV_RECORD_PROPERTY(bool, dnsCacheHit, setDnsCacheHit)
    QV_RECORD_PROPERTY(std::string, selectedPolicyName, setSelectedPolicyName)
    QV_RECORD_PROPERTY(std::string, selectedAdapterName, setSelectedAdapterName)
    QV_RECORD_PROPERTY(std::string, chainPath, setChainPath)
    QV_RECORD_PROPERTY(std::string, scriptRuleResult, setScriptRuleResult)
    QV_RECORD_PROPERTY(int64_t, last_rx, setLast_rx)
    QV_RECORD_PROPERTY(int64_t, last_tx, setLast_tx)
    QV_RECORD_PROPERTY(int64_t, rx, setRx)
    QV_RECORD_PROPERTY(int64_t, tx, setTx)
    QV_RECORD_PROPERTY(int64_t, rx_speed, setRx_speed)
    QV_RECORD_PROPERTY(int64_t, tx_speed, setTx_speed)
    QV_RECORD_PROPERTY(int64_t, rx_max_speed, setRx_max_speed)
    QV_RECORD_PROPERTY(int64_t, tx_max_speed, setTx_max_speed)
    QV_RECORD_PROPERTY(double, t_start, setT_start)
    QV_RECORD_PROPERTY(double, t_server_ready, setT_server_ready)
    QV_RECORD_PROPERTY(double, t_dns_resolved, setT_dns_resolved)
    QV_RECORD_PROPERTY(double, t_rule_found, setT_rule_found)
    QV_RECORD_PROPERTY(double, t_proxy_selected, setT_proxy_selected)
    QV_RECORD_PROPERTY(double, t_proxy_ready, setT_proxy_ready)
    QV_RECORD_PROPERTY(double, t_close, setT_close)
    QV_RECORD_PROPERTY(double, t_end, setT_end)

private:
    explicit QVTunnelRecord(Fields fields);

    mutable std::mutex lock_;
    Fields fields_;
};
