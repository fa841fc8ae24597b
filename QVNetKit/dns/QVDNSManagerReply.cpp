// Replies: the answers the resolver builds itself (host lines, address
// lists, the empty answer) and the one routing step every reply leaves
// through: to a local DNS server client, to a pending lookup of the engine
// or a raw packet, nowhere (a cache refresh), or back into the upstream path
// when it stands for an upstream's answer.

#include "QVDNSManager.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSRecord.h"
#include "QVHost.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVSystemNetwork.h"

namespace {

// Header of a local answer: response, RD and RA, no error, one question.
QVDNSBytes localReplyHeader(const std::array<uint8_t, 2>& id, size_t answers) {
    return {id[0], id[1], 0x81, 0x80, 0, 1, uint8_t(answers >> 8), uint8_t(answers), 0, 0, 0, 0};
}

void setAnswerCount(QVDNSBytes& reply, size_t count) {
    reply[6] = uint8_t(count >> 8);
    reply[7] = uint8_t(count);
}

// One record pointing at the question's name, class IN, TTL 3600.
void appendAnswer(QVDNSBytes& reply, uint16_t type, std::span<const uint8_t> rdata) {
    const uint8_t fixed[] = {
        0xC0, 0x0C, uint8_t(type >> 8),         uint8_t(type),        0, 1, 0, 0,
        0x0E, 0x10, uint8_t(rdata.size() >> 8), uint8_t(rdata.size())};
    reply.insert(reply.end(), std::begin(fixed), std::end(fixed));
    reply.insert(reply.end(), rdata.begin(), rdata.end());
}

// The address record of `ip` (A or AAAA by its family); false when it has
// no address bytes.
bool appendAddressAnswer(QVDNSBytes& reply, const std::string& ip, bool* isIPv6) {
    *isIPv6 = QVNetworkUtils::isIPv6(ip);
    auto bytes = *isIPv6 ? QVNetworkUtils::dataOfIPv6(ip) : QVNetworkUtils::dataOfIPv4(ip);
    if (!bytes || bytes->empty()) return false;
    appendAnswer(reply, *isIPv6 ? QVDNSTypeAAAA : QVDNSTypeA, *bytes);
    return true;
}

}  // namespace

void QVDNSManager::_sendNoIPv6RecordDNSResponseToHost(const std::string& host, int64_t port,
                                                      const QVDNSQuestion& question,
                                                      const std::array<uint8_t, 2>& id) {
    QVDNSBytes reply = localReplyHeader(id, 0);
    question.appendEchoData(reply);
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Send no-IPv6 DNS response qtype=%ld",
                 long(question.qtype));
    _sendData(reply, host, port, 0, 0);
}

void QVDNSManager::_sendLocalDNSResponseToHost(const std::string& host, int64_t port,
                                               const QVDNSQuestion& question,
                                               const QVHost& localHost,
                                               const std::array<uint8_t, 2>& id) {
    QVDNSBytes reply = localReplyHeader(id, 1);
    question.appendEchoData(reply);
    if (localHost.type == QVHostTypeAlias) {
        const std::string& target = localHost.function;
        if (question.qtype != QVDNSTypeCNAME) {
            auto record = _getRecordOfDomain(target);
            if (record && !record->ips.empty())
                return _sendLocalDNSResponseToHost(host, port, question, record->ips, id,
                                                   QVDNSFromLocalRecord);
            _updateRecordOfDomain(target);
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "Local DNS alias not resolved yet, answering with CNAME domain=%s",
                         QVLogManager::boundedString(question.qname, 253).c_str());
        }
        appendAnswer(reply, QVDNSTypeCNAME, _buildDataOfDomain(target));
    } else {
        std::vector<std::string> list;
        if (question.qtype == QVDNSTypeA)
            list = localHost.addressesOfFamilyIPv6(false);
        else if (question.qtype == QVDNSTypeAAAA)
            list = localHost.addressesOfFamilyIPv6(true);
        else if (!localHost.addresses.empty())
            list = localHost.addresses;
        else if (!localHost.function.empty())
            list = {localHost.function};
        size_t written = 0;
        for (const auto& ip : list) {
            bool v6 = false;
            if (appendAddressAnswer(reply, ip, &v6)) {
                ++written;
            } else {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Local DNS: empty RDATA for %s (%s); skipping that address",
                             question.qname.c_str(), v6 ? "AAAA" : "A");
            }
        }
        if (written != 1) setAnswerCount(reply, written);
        if (written == 0 && !list.empty())
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Local DNS: no usable address for %s (qtype %ld); returning NODATA",
                         question.qname.c_str(), long(question.qtype));
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Send DNS response with host rule qtype=%ld",
                 long(question.qtype));
    _sendData(reply, host, port, 0, 0);
}

void QVDNSManager::_sendLocalDNSResponseToHost(const std::string& host, int64_t port,
                                               const QVDNSQuestion& question,
                                               const std::vector<std::string>& ips,
                                               const std::array<uint8_t, 2>& id,
                                               const std::string& fromService) {
    std::vector<const std::string*> kept;
    if (question.qtype == QVDNSTypeA || question.qtype == QVDNSTypeAAAA) {
        const bool wantV6 = question.qtype == QVDNSTypeAAAA;
        for (const auto& ip : ips)
            if (wantV6 ? QVNetworkUtils::isIPv6(ip) : QVNetworkUtils::isIPv4(ip))
                kept.push_back(&ip);
    }
    QVDNSBytes reply = localReplyHeader(id, kept.size());
    question.appendEchoData(reply);
    size_t written = 0;
    for (const auto* ip : kept) {
        bool v6 = false;
        if (appendAddressAnswer(reply, *ip, &v6))
            ++written;
        else
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Local DNS ips: empty RDATA for %s (%s); skipping RR",
                         question.qname.c_str(), v6 ? "AAAA" : "A");
    }
    if (written != kept.size()) setAnswerCount(reply, written);
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Send DNS response with local result qtype=%ld",
                 long(question.qtype));
    _sendData(reply, host, port, fromService, -2, 0, 0);
}

void QVDNSManager::_sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                             double timeout, int64_t tag) {
    _sendData(data, host, port, "", -1, timeout, tag);
}

void QVDNSManager::_sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                             const std::string& fromHost, int64_t fromPort, double, int64_t) {
    if (fromPort != -1 && !fromHost.empty() && fromHost != QVDNSFromLocalRecord &&
        fromHost != QVDNSFromLocalTimeout && fromHost != QVDNSFromScript) {
        auto response = QVDNSObject::initWithData(data);
        if (!response) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Ignoring malformed synthesized DNS response from %s", fromHost.c_str());
            return;
        }
        const std::string label = fromPort == -2 ? fromHost
                                                 : qv_dns_upstream_source_label(
                                                       QVDNSTransportUDP, fromHost, fromPort, "");
        _processUpstreamResponseData(data, label,
                                     std::to_string(response->id_num()) + "\t" + label);
        return;
    }
    if (host == QVDNSNoReturnMark) return;
    if (host == QVDNSLocalBlockMark || host == QVDNSLocalDataBlockMark) {
        std::weak_ptr<QVDNSManager> weak = weak_from_this();
        localBlockQueue_->async(
            [weak, mark = host, port, bytes = QVDNSBytes(data.begin(), data.end())]() mutable {
                if (auto self = weak.lock())
                    self->deliverToLocalRequest(mark, port, std::move(bytes));
            });
        return;
    }
    std::shared_ptr<QVDNSLocalListener> socket;
    {
        std::lock_guard lock(serverLock_);
        socket = dnsSocket_;
    }
    // A reply is one datagram handed to the kernel at once: no send time-out.
    QVError error;
    if (socket && !socket->send(data, host, uint16_t(port), &error))
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Local DNS UDP response send failed: %s",
                     QVLogManager::errorSummary(error, 160).c_str());
}

// ---- Pending lookups: replies and endings -----------------------------------------------------

std::string QVDNSManager::localRequestKey(const char* mark, int64_t number) const {
    return std::string(mark) + ":" + std::to_string(number);
}

void QVDNSManager::failLocalRequest(const std::shared_ptr<QVLocalDNSRequest>& request,
                                    const std::string& key, bool withHeldAddresses) {
    auto complete = request->completeBlock;
    auto held = withHeldAddresses ? request->heldIPs : std::vector<std::string>{};
    if (!_removeLocalDNSRequest(request, key)) return;
    if (complete) {
        QVQueueManager::executeOnQueueAsynchronizedly(
            [complete, held = std::move(held)] { complete(!held.empty(), false, held, nullptr); });
    } else {
        _completeRawRequest(request, true);
    }
}

void QVDNSManager::deliverToLocalRequest(const std::string& mark, int64_t number,
                                         QVDNSBytes reply) {
    std::string key;
    bool late = false;
    auto request = findLocalRequest(mark + ":" + std::to_string(number), &key, &late);
    if (!request) return;
    // A reply to a question asked before the latest retry still counts when
    // it is an answer (a slow upstream, or the empty answer that waited for a
    // dead one); a failure is left to the retry in flight.
    if (late && (reply.size() < 4 || ((reply[3] & 0x0F) != 0 && (reply[3] & 0x0F) != 3))) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "Local DNS response received domain=%s source=%s:%ld remaining=%ld",
                 QVLogManager::redactedString(request->domain, 96).c_str(), mark.c_str(),
                 long(number), long(request->requestCount));
    if (request->requestCount > 0) --request->requestCount;
    if (request->dataBlock) {
        auto block = request->dataBlock;
        if (_removeLocalDNSRequest(request, key))
            QVQueueManager::executeOnQueueAsynchronizedly(
                [block, reply = std::move(reply)]() mutable { block(std::move(reply)); });
        return;
    }
    if (!request->completeBlock) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Local DNS block not found for domain %s",
                     QVLogManager::redactedString(request->domain, 96).c_str());
        _removeLocalDNSRequest(request, key);
        return;
    }
    auto answer = QVDNSObject::initWithData(reply);
    std::vector<std::string> X;
    const uint64_t type = request->recordType;
    if (answer) {
        for (const auto& a : answer->answers) {
            if (!a.data) continue;
            const bool accepted = (a.atype == QVDNSTypeA && type != QVDNSRecordTypeIPv6) ||
                                  (a.atype == QVDNSTypeAAAA && type != QVDNSRecordTypeIPv4);
            if (accepted) X.push_back(*a.data);
        }
        const int64_t qtype = answer->questions.empty() ? 0 : answer->questions.front().qtype;
        if (qtype == QVDNSTypeA || qtype == QVDNSTypeAAAA)
            request->answeredQuestionTypes.insert(qtype);
    }
    bool otherFamilyAwaited = false;
    for (const auto& m : request->DNSObjects) {
        const auto* q = m->firstQuestion();
        if (q && (q->qtype == QVDNSTypeA || q->qtype == QVDNSTypeAAAA) &&
            !request->answeredQuestionTypes.count(q->qtype))
            otherFamilyAwaited = true;
    }
    const bool awaited = otherFamilyAwaited || request->requestCount > 0;
    auto complete = request->completeBlock;
    if (answer && answer->anCount > 0 && !answer->answers.empty() && !X.empty()) {
        if ((type == 0 || type == QVDNSRecordTypeAny) && awaited) {
            const bool v4 = QVSystemNetwork::IPv4Available(), v6 = QVSystemNetwork::IPv6Available();
            bool dialable = v4 == v6;
            for (const auto& ip : X)
                if ((v4 && QVNetworkUtils::isIPv4(ip)) || (v6 && QVNetworkUtils::isIPv6(ip)))
                    dialable = true;
            if (!dialable) {
                QVLOG_SOURCE(*this, QVLogLevelInfo,
                             "Local DNS holding %lu undialable answer(s) for %s, waiting for the "
                             "other family",
                             static_cast<unsigned long>(X.size()),
                             QVLogManager::redactedString(request->domain, 96).c_str());
                request->heldIPs = X;
                return;
            }
        }
        if (!_removeLocalDNSRequest(request, key)) return;
        std::weak_ptr<QVDNSManager> weak = weak_from_this();
        QVDNSUsedAddressReporter reporter = [weak,
                                             domain = request->domain](const std::string& ip) {
            if (auto self = weak.lock()) self->_updateDomain(domain, ip);
        };
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS result source=upstream cacheHit=0 count=%lu",
                     static_cast<unsigned long>(X.size()));
        QVQueueManager::executeOnQueueAsynchronizedly(
            [complete, X = std::move(X), reporter] { complete(true, false, X, reporter); });
        return;
    }
    if (awaited) return;
    if (!request->heldIPs.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS result source=upstream-held cacheHit=0 count=%lu",
                     static_cast<unsigned long>(request->heldIPs.size()));
        failLocalRequest(request, key, true);
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Local DNS returned no answer for domain %s",
                 QVLogManager::redactedString(request->domain, 96).c_str());
    QVLOG_SOURCE(*this, QVLogLevelTrace, "DNS result source=unknown cacheHit=0 count=0");
    failLocalRequest(request, key, false);
}
