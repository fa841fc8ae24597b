#include "QVRejectAdapterSocket.h"

#include <string_view>

#include "QVConnectSession.h"
#include "QVEngineState.h"
#include "QVHTTPHeader.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRejectAdapterFactory.h"
#include "QVRule.h"
#include "http_head.h"

namespace {

constexpr size_t kRequestScanLimit = 512;
// A synthetic mode without a request closes after this many seconds.
constexpr int64_t kSyntheticCloseDelay = 3;

// The method of an HTTP/1 request at the start of `data`: 3 to 10 upper-case
// ASCII letters and a space, with " HTTP/1." within the first 512 bytes.
// Nothing when `data` is no such request.
std::optional<std::string_view> http1RequestMethod(const std::vector<uint8_t>& data) {
    if (data.size() < 16) return std::nullopt;
    std::string_view head(reinterpret_cast<const char*>(data.data()),
                          std::min(data.size(), kRequestScanLimit));
    size_t letters = 0;
    while (letters < head.size() && head[letters] >= 'A' && head[letters] <= 'Z') ++letters;
    if (letters < 3 || letters > 10 || letters >= head.size() || head[letters] != ' ')
        return std::nullopt;
    if (head.find(" HTTP/1.") == std::string_view::npos) return std::nullopt;
    return head.substr(0, letters);
}

// The host and the rule come from outside; the page must show them, not run them.
std::string escapedHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string sessionHost(const std::shared_ptr<QVConnectSession>& session) {
    return session ? session->host() : std::string();
}

long sessionPort(const std::shared_ptr<QVConnectSession>& session) {
    return session ? long(session->port) : 0;
}

}  // namespace

std::shared_ptr<QVRejectAdapterSocket> QVRejectAdapterSocket::initWithRejectMode(int64_t mode) {
    auto socket = std::make_shared<QVRejectAdapterSocket>();
    socket->setRejectMode(mode);
    return socket;
}

std::shared_ptr<QVRejectAdapterSocket> QVRejectAdapterSocket::initWithDelay(int64_t seconds) {
    auto socket = std::make_shared<QVRejectAdapterSocket>();
    socket->setDelay(seconds);
    return socket;
}

void QVRejectAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    setSession(session);
    const int64_t mode = rejectMode();
    if ((mode == 0 || mode == 3) && session) {
        escalatedToDrop_ =
            QVRejectAdapterFactory::recordRejectionAndCheckEscalationForHost(session->host());
    }
    if (auto owner = delegate()) owner->didConnectWith(this);
}

void QVRejectAdapterSocket::startAdapter() {
    setChoosed(true);
    if (effectiveMode() == 1) {
        auto current = session();
        QVLOG_SOURCE(*this, QVLogLevelTrace, "REJECT-DROP holding %s:%ld",
                     sessionHost(current).c_str(), sessionPort(current));
        return;
    }
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    const bool synthetic = isSyntheticMode();
    if (synthetic) {
        QVQueueManager::executeOnQueueAsynchronizedly([weak] {
            auto self = std::static_pointer_cast<QVRejectAdapterSocket>(weak.lock());
            if (!self || self->isCancelled() || self->responded_) return;
            if (auto owner = self->delegate()) owner->didBecomeReadyToForwardWith(self.get());
        });
    }
    QVQueueManager::executeOnInstanceQueueAfter(QVQueueManager::getQueue(),
                                                synthetic ? kSyntheticCloseDelay : delay(), [weak] {
                                                    if (auto self = weak.lock()) self->disconnect();
                                                });
}

void QVRejectAdapterSocket::write(std::vector<uint8_t> data) {
    if (isCancelled() || responded_ || data.empty() || !isSyntheticMode()) return;
    auto current = session();
    const std::string socketName = name();
    auto method = http1RequestMethod(data);
    if (!method) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "%s payload for %s:%ld is not an HTTP/1 request; closing", socketName.c_str(),
                     sessionHost(current).c_str(), sessionPort(current));
        disconnect();
        return;
    }
    auto response = QVRejectAdapterFactory::syntheticHTTPResponseForMode(effectiveMode());
    if (!response) {
        disconnect();
        return;
    }
    std::vector<uint8_t> adjusted =
        http_strip_length_fields_for_bodyless_status(*response, *method);
    if (responded_.exchange(true) || closed_.exchange(true)) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "%s answering %s:%ld with a synthetic %lu-byte response",
                 socketName.c_str(), sessionHost(current).c_str(), sessionPort(current),
                 static_cast<unsigned long>(adjusted.size()));
    deliver(std::move(adjusted));
    setStatus(QVAdapterSocketStatusDisconnected);
    if (auto owner = delegate()) owner->didDisconnectWith(this, std::nullopt);
}

void QVRejectAdapterSocket::disconnect() { close(); }

void QVRejectAdapterSocket::forceDisconnect() { close(); }

void QVRejectAdapterSocket::close() {
    if (isCancelled() || closed_.exchange(true)) return;
    if (effectiveMode() != 1) writeRejectResponseIfHTTP();
    setStatus(QVAdapterSocketStatusDisconnected);
    if (auto owner = delegate()) owner->didDisconnectWith(this, std::nullopt);
}

void QVRejectAdapterSocket::writeRejectResponseIfHTTP() {
    if (!fromHTTP() || responded_.exchange(true)) return;
    auto current = session();
    std::string method;
    if (current && current->HTTPheader) method = current->HTTPheader->method;
    std::vector<uint8_t> reply;
    if (QVEngineState::shared().showErrorPageForReject()) {
        std::string ruleInfo;
        if (current && current->applyRule) ruleInfo = current->applyRule->ruleInfo();
        const std::string content = "The requested URL could not be retrieved:<br/><br/><b>" +
                                    escapedHTML(sessionHost(current)) +
                                    "</b><br/><br/><br/>Reject rule applied:<br/><br/><b>" +
                                    escapedHTML(ruleInfo) + "</b>";
        reply =
            QVNetworkUtils::HTTPHeaderErrorPageTitle("The request was rejected by rule", content);
    } else {
        reply = QVNetworkUtils::HTTPHeaderConnectForbidden();
    }
    deliver(http_strip_length_fields_for_bodyless_status(reply, method));
}

void QVRejectAdapterSocket::deliver(std::vector<uint8_t> response) {
    if (auto owner = delegate()) owner->didRead(std::move(response), this);
}
