#include "QVComServerSession.h"

#include <chrono>

#include "NotificationCenter.h"
#include "QVBodyRewriteManager.h"
#include "QVComPacket.h"
#include "QVComServerManager.h"
#include "QVControlServiceStatus.h"
#include "QVDataExtensions.h"
#include "QVRewriteManagers.h"
#include "QVSSLManager.h"

using json = nlohmann::json;

namespace {

// The client compares the greeting's text with its own copy before it
// answers, so a stray peer on the socket never gets as far as a password.
constexpr const char* kGreeting = "e972940b5bffc29f1cc2119526c99a2d";

const std::vector<uint8_t> kTerminatorData(std::begin(QVComPacket::kTerminator),
                                           std::end(QVComPacket::kTerminator));

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string bounded(const std::optional<std::string>& host) {
    return QVLogManager::boundedString(host.value_or(std::string()), 253);
}

// Compares without an early exit, so the time taken says nothing about how
// much of a guess was right.
bool sameSecret(const std::string& a, const std::string& b) {
    const size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= x ^ y;
    }
    return diff == 0;
}

}  // namespace

std::shared_ptr<QVComServerSession> QVComServerSession::initWithLocalSocket(
    std::shared_ptr<GCDStreamSocket> socket, qv::dispatch::QueuePtr processQueue) {
    std::shared_ptr<QVComServerSession> session(new QVComServerSession());
    session->url_ = "local";
    session->password_ = QV_COM_DEFAULT_PASSWORD;
    session->processQueue_ = std::move(processQueue);
    session->registerNotification();
    session->start(std::move(socket));
    return session;
}

std::shared_ptr<QVComServerSession> QVComServerSession::initWithSocket(
    std::shared_ptr<GCDStreamSocket> socket, const std::string& password,
    qv::dispatch::QueuePtr processQueue) {
    std::shared_ptr<QVComServerSession> session(new QVComServerSession());
    if (socket) {
        session->host_ = socket->connectedHost();
        session->port_ = socket->connectedPort();
    }
    session->password_ = password;
    session->processQueue_ = std::move(processQueue);
    session->registerNotification();
    session->start(std::move(socket));
    return session;
}

QVComServerSession::~QVComServerSession() {
    _unregisterPushNotifications();
    std::shared_ptr<GCDStreamSocket> socket;
    {
        std::lock_guard lock(monitor_);
        socket = std::move(currentSocket_);
    }
    if (socket) {
        socket->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        socket->disconnect();
    }
}

void QVComServerSession::start(std::shared_ptr<GCDStreamSocket> socket) {
    if (socket) {
        // Callbacks stay on the queue the listener handed the socket.
        socket->setDelegate(weak_from_this());
        std::lock_guard lock(monitor_);
        currentSocket_ = std::move(socket);
    }
    state_ = kStateGreeted;
    greet();
}

void QVComServerSession::greet() {
    if (url_) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Receive New COM[Local].");
    } else {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Receive New COM[%s:%ld].", bounded(host_).c_str(),
                     long(port_));
    }
    QVComPacket greeting;
    greeting.setMessage(std::string(kGreeting));
    _sendRawMessage(greeting.toData(), kTagPasswordRequest);
}

std::shared_ptr<GCDStreamSocket> QVComServerSession::currentSocket() const {
    std::lock_guard lock(monitor_);
    return currentSocket_;
}

uint64_t QVComServerSession::state() const { return state_.load(); }

std::string QVComServerSession::peerText() const {
    return bounded(host_) + ":" + std::to_string(port_);
}

void QVComServerSession::readNextPacketWithTimeout(double timeout) {
    auto socket = currentSocket();
    if (!socket || socket->isDisconnected()) return;
    socket->readDataToData(kTerminatorData, timeout, QVComPacket::kMaxFrameLength, 0);
}

double QVComServerSession::socketShouldTimeoutReadWithTag(GCDStreamSocket*, int64_t, double,
                                                          uint64_t) {
    if (url_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "COM[Local] read timeout or packet exceeded %lu bytes",
                     static_cast<unsigned long>(QVComPacket::kMaxFrameLength));
    } else {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "COM remote %s:%ld read timed out or exceeded %lu bytes",
                     bounded(host_).c_str(), long(port_),
                     static_cast<unsigned long>(QVComPacket::kMaxFrameLength));
    }
    return 0;
}

void QVComServerSession::socketDidReadData(GCDStreamSocket*, std::vector<uint8_t> data, int64_t) {
    if (state_ == kStateAuthenticated) {
        processCommunicationList(std::move(data));
        // Reading never waits for command processing.
        readNextPacketWithTimeout(kCommandTimeout);
        return;
    }
    processCommunicationData(data);
}

void QVComServerSession::socketDidWriteDataWithTag(GCDStreamSocket*, int64_t tag) {
    switch (tag) {
        case kTagPasswordRequest:
            readNextPacketWithTimeout(kHandshakeTimeout);
            break;
        case kTagAuthenticated:
            readNextPacketWithTimeout(kCommandTimeout);
            break;
        case kTagResponse:
            currentProcessing_ = false;
            // A ping answered before authentication would otherwise leave the
            // connection with no read and no deadline at all.
            if (state_ != kStateAuthenticated) readNextPacketWithTimeout(kHandshakeTimeout);
            processCommunicationList(std::nullopt);
            break;
        case kTagClose:
            closeCurrentSocket();
            break;
        case kTagPush:
            _completePendingPushWrite();
            break;
        default:
            break;
    }
}

void QVComServerSession::socketDidDisconnect(GCDStreamSocket*,
                                             const std::optional<QVError>& error) {
    const std::string summary = QVLogManager::errorSummary(error, 160);
    if (url_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "COM local session closed");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "COM local close error: %s", summary.c_str());
    } else {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "COM remote session %s:%ld closed",
                     bounded(host_).c_str(), long(port_));
        QVLOG_SOURCE(*this, QVLogLevelTrace, "COM remote close endpoint=%s:%ld error=%s",
                     bounded(host_).c_str(), long(port_), summary.c_str());
    }
    closeCurrentSocket();
}

void QVComServerSession::processCommunicationList(std::optional<Bytes> frame) {
    std::optional<Bytes> next;
    if (!currentProcessing_) {
        if (!receivePackets_.empty()) {
            next = std::move(receivePackets_.front());
            receivePackets_.pop_front();
            if (frame) receivePackets_.push_back(std::move(*frame));
        } else {
            next = std::move(frame);
        }
        if (!next) return;
        currentProcessing_ = true;
        std::weak_ptr<QVComServerSession> weak = weak_from_this();
        auto work = [weak, bytes = std::move(*next)] {
            if (auto self = weak.lock()) self->processCommunicationData(bytes);
        };
        if (processQueue_)
            processQueue_->async(std::move(work));
        else
            work();
        return;
    }
    if (!frame) return;
    // A client that floods commands loses what it queued, not the session.
    if (receivePackets_.size() >= kMaxWaitingFrames) receivePackets_.clear();
    receivePackets_.push_back(std::move(*frame));
}

void QVComServerSession::processCommunicationData(const Bytes& frame) {
    auto request = QVComPacket::initWithData(frame);
    if (!request) {
        closeCurrentSocket();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning, "COM packet received id=%ld command=%ld payload=%s",
                 long(request->id_()), long(request->cmd()), HEXDebug(frame).c_str());
    QVComPacket answer(request->id_());
    if (request->version() > 1.0f) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Communication version not match received=%.1f expected=%.1f",
                     double(request->version()), 1.0);
        answer.setCode(QVComPacket::kCodeVersionMismatch);
        answer.setMessage(std::string("Version Not Match"));
        _sendRawMessage(answer.toData(), kTagClose);
        return;
    }
    if (request->code() == QVComPacket::kCodePing) {
        answer.setCode(QVComPacket::kCodePong);
        sendResponse(answer);
        return;
    }
    switch (state_.load()) {
        case kStateAuthenticated:
            answer.setCmd(request->cmd());
            runCommand(*request, answer);
            break;
        case kStateWaitingPassword:
            checkPassword(*request, answer);
            break;
        default:
            answer.setCode(QVComPacket::kCodePasswordRequest);
            state_ = kStateWaitingPassword;
            _sendRawMessage(answer.toData(), kTagPasswordRequest);
            break;
    }
}

void QVComServerSession::checkPassword(const QVComPacket& request, QVComPacket& answer) {
    std::optional<std::string> given;
    if (auto d = request.data()) {
        if (auto it = d->find("password"); it != d->end() && it->is_string())
            given = it->get<std::string>();
    }
    const bool passed = given && (password_.empty() || sameSecret(*given, password_));
    if (!passed) {
        answer.setCode(QVComPacket::kCodePasswordMismatch);
        answer.setMessage(std::string("Password Not Match"));
        _sendRawMessage(answer.toData(), kTagClose);
        if (url_) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "COM[Local] password verify fail.");
        } else {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "COM remote password verify fail %s:%ld",
                         bounded(host_).c_str(), long(port_));
            QVLOG_SOURCE(*this, QVLogLevelTrace, "COM[%s:%ld] password verify fail.",
                         bounded(host_).c_str(), long(port_));
        }
        return;
    }
    answer.setData(runningInformation());
    answer.setCmd(1);
    answer.setCode(QVComPacket::kCodeSuccess);
    state_ = kStateAuthenticated;
    _sendRawMessage(answer.toData(), kTagAuthenticated);
    if (!url_) {
        json object = {{"host", host_.value_or(std::string())}, {"port", port_}};
        qv::dispatch::Queue::main()->async([object = std::move(object)] {
            qv::NotificationCenter::defaultCenter().post("qv_new_dashboard_connect", object);
        });
    }
    sendResponse(answer);
}

json QVComServerSession::runningInformation() const {
    const json status = QVControlServiceStatus::statusInfo();
    const json& paths = status.contains("paths") ? status["paths"] : json::object();
    auto path = [&](const char* key) {
        auto it = paths.find(key);
        return it != paths.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto& ssl = QVSSLManager::sharedInstance();
    auto hosts = [](const std::optional<QVSSLManager::Hosts>& list) {
        return list ? json(*list) : json::array();
    };
    json shards = paths.contains("log_shards") ? paths["log_shards"] : json::array();
    return {
        {"geoip", path("geoip")},
        {"mitm", path("mitm")},
        {"log", path("log")},
        {"log_shards", std::move(shards)},
        {"tunnel_db", path("tunnel_db")},
        {"dump_data", path("dump_data")},
        {"icon", path("icon")},
        {"record_traffic", status.value("record_traffic", false)},
        {"mitm_enable", status.value("mitm", false)},
        {"mitm_hosts", hosts(ssl.applyHosts())},
        {"mitm_disabled_hosts", hosts(ssl.disabledHosts())},
        {"mitm_skip_cert_verify", ssl.skipCertVerify()},
        {"mitm_h2", ssl.h2Enabled()},
        {"mitm_auto_quic_block", ssl.autoQUICBlock()},
        {"header_rewrite_count",
         QVHeaderRewriteManager::sharedInstance().currentHeaderRewrites().size()},
        {"body_rewrite_count", QVBodyRewriteManager::sharedInstance().currentBodyRewrites().size()},
        {"mock_rule_count", QVMockManager::sharedInstance().currentMocks().size()},
        {"url_rewrite_rule_count",
         QVURLRewriteManager::sharedInstance().currentURLRewrites().size()},
        {"outbound_mode", status.value("outbound_mode", int64_t(0))},
        {"tunnel_auto_push", autoPushTunnel_.load()},
        {"dns_auto_push", autoPushDNS_.load()},
        {"udp_auto_push", autoPushUDP_.load()},
        {"service_start_time", status.value("service_start_time", 0.0)},
        {"local_address",
         status.contains("local_address") ? status["local_address"] : json::array()},
    };
}

void QVComServerSession::sendResponse(const QVComPacket& packet) {
    _sendRawMessage(packet.toData(), kTagResponse);
}

void QVComServerSession::_sendRawMessage(const std::optional<Bytes>& data, int64_t tag) {
    auto socket = currentSocket();
    const bool connected = socket && !socket->isDisconnected();
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[COM-SEND] raw begin tag=%ld len=%lu channel=%d socket=%d state=%ld", long(tag),
                 static_cast<unsigned long>(data ? data->size() : 0), 0, connected ? 1 : 0,
                 long(state_.load()));
    if (!data) {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-SEND] raw nil data tag=%ld close transport",
                     long(tag));
        closeCurrentSocket();
        return;
    }
    if (!connected) {
        bool quiet = false;
        if (tag == kTagPush) {
            std::lock_guard lock(pushLock_);
            const double now = nowSeconds();
            if (lastClosedPushLogTime_ > 0 && now - lastClosedPushLogTime_ < 5)
                quiet = true;
            else
                lastClosedPushLogTime_ = now;
        }
        if (quiet) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-SEND] raw skipped closed push log tag=%ld",
                         long(tag));
        } else if (url_) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Message not sent to COM[Local] due to socket closed");
        } else if (host_) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Message not sent to COM[%s:%ld] due to socket closed",
                         bounded(host_).c_str(), long(port_));
        } else {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Message not sent to COM[USB] due to connect closed");
        }
    } else {
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-SEND] raw socket write tag=%ld len=%lu",
                     long(tag), static_cast<unsigned long>(data->size()));
        socket->writeData(*data, kWriteTimeout, tag);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-SEND] raw socket write queued tag=%ld len=%lu",
                     long(tag), static_cast<unsigned long>(data->size()));
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-SEND] raw end tag=%ld", long(tag));
}

void QVComServerSession::closeCurrentSocket() {
    // The close report may drop the manager's reference, the last one.
    auto keep = weak_from_this().lock();
    _closePushWriteAdmission();
    std::shared_ptr<GCDStreamSocket> socket;
    {
        std::lock_guard lock(monitor_);
        socket = std::move(currentSocket_);
        currentSocket_.reset();
    }
    if (socket) {
        socket->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        socket->disconnect();
    }
    _notifySessionClosedOnce();
}

void QVComServerSession::stop() {
    _unregisterPushNotifications();
    closeCurrentSocket();
}

void QVComServerSession::_notifySessionClosedOnce() {
    std::shared_ptr<QVComServerSessionDelegate> delegate;
    {
        std::lock_guard lock(monitor_);
        sessionClosed_ = true;
        if (!didNotifySessionClose_) {
            delegate = delegate_.lock();
            if (delegate) didNotifySessionClose_ = true;
        }
    }
    if (delegate) delegate->sessionDidClose(this);
}

void QVComServerSession::setDelegate(std::weak_ptr<QVComServerSessionDelegate> delegate) {
    auto keep = weak_from_this().lock();
    std::shared_ptr<QVComServerSessionDelegate> report;
    {
        std::lock_guard lock(monitor_);
        delegate_ = delegate;
        if (sessionClosed_ && !didNotifySessionClose_) {
            report = delegate.lock();
            if (report) didNotifySessionClose_ = true;
        }
    }
    if (report) report->sessionDidClose(this);
}
