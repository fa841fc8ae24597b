// Live pushes of a session. Engine notifications arrive on the posting
// threads and only add work to a bounded backlog under the push lock; one
// drain at a time, on the process queue, turns the work into messages. A
// backlog keeps one record per connection, so a busy connection costs one
// slot, and prefers closed records: when one had to go anyway, the client
// is owed a full snapshot to learn the final state from.

#include <chrono>
#include <cstdio>
#include <list>
#include <unordered_map>

#include "NotificationCenter.h"
#include "QVComPacket.h"
#include "QVComServerSession.h"
#include "QVDNSManager.h"
#include "QVTunnel.h"
#include "QVTunnelManager.h"
#include "QVTunnelRecord.h"
#include "QVTunnelRecordPushQueue.h"
#include "QVUDPTunnelManager.h"
#include "QVUDPTunnelRecord.h"

using json = nlohmann::json;

namespace {

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string recordKey(int64_t id, const void* object) {
    char text[64];
    if (id != 0)
        std::snprintf(text, sizeof text, "id:%ld", long(id));
    else
        std::snprintf(text, sizeof text, "ptr:%p", object);
    return text;
}

}  // namespace

// One kind's backlog: records by key, oldest first. Records are held as
// the type-erased pointer the notification carried.
struct QVComServerSession::PushBacklog {
    struct Entry {
        std::string key;
        std::shared_ptr<const void> record;
        bool terminal = false;
    };
    std::list<Entry> order;
    std::unordered_map<std::string, std::list<Entry>::iterator> index;

    // The coalescing insert; reports (dropped, droppedTerminal).
    std::pair<bool, bool> insert(Entry entry) {
        if (!entry.record || entry.key.empty()) return {false, false};
        if (auto found = index.find(entry.key); found != index.end()) {
            auto it = found->second;
            if (!entry.terminal && it->terminal) return {false, false};
            *it = std::move(entry);
            order.splice(order.end(), order, it);
            return {false, false};
        }
        bool dropped = false, droppedTerminal = false;
        if (order.size() >= kPushBacklogLimit) {
            auto victim = order.end();
            for (auto it = order.begin(); it != order.end(); ++it)
                if (!it->terminal) {
                    victim = it;
                    break;
                }
            if (victim == order.end() && entry.terminal) victim = order.begin();
            dropped = true;
            if (victim == order.end()) return {true, false};
            droppedTerminal = victim->terminal;
            index.erase(victim->key);
            order.erase(victim);
        }
        auto key = entry.key;
        order.push_back(std::move(entry));
        index[key] = std::prev(order.end());
        return {dropped, droppedTerminal};
    }
    // Every terminal record in order, then the newest live one.
    std::vector<Entry> take() {
        std::vector<Entry> batch;
        std::optional<Entry> live;
        for (auto& entry : order) {
            if (entry.terminal)
                batch.push_back(std::move(entry));
            else
                live = std::move(entry);
        }
        if (live) batch.push_back(std::move(*live));
        clear();
        return batch;
    }
    void clear() {
        order.clear();
        index.clear();
    }
    bool empty() const { return order.empty(); }
};

struct QVComServerSession::PushState {
    std::array<qv::NotificationCenter::Token, 4> observers{};
    bool registered = false;
    double lastTunnelPushTime = 0, lastDNSPushTime = 0, lastUDPPushTime = 0;
    PushBacklog tunnels, udp;
    bool pendingDNSPush = false;
    bool pushDrainScheduled = false;
    bool acceptPushNotifications = false;
    uint64_t pushDrainScheduleCount = 0;
    uint64_t droppedTunnelPushRecords = 0, droppedUDPPushRecords = 0;
    uint64_t tunnelResyncGeneration = 0, tunnelResyncAckedGeneration = 0;
    uint64_t udpResyncGeneration = 0, udpResyncAckedGeneration = 0;
    // Touched only by the drain.
    std::optional<std::vector<std::shared_ptr<QVTunnel>>> tunnelSnapshotCapture;
    uint64_t tunnelSnapshotCursor = 0, tunnelSnapshotAckGeneration = 0;
    bool tunnelSnapshotResetPending = false;
    std::optional<std::vector<std::string>> udpSnapshotCapture;
    uint64_t udpSnapshotCursor = 0, udpSnapshotAckGeneration = 0;
    bool udpSnapshotResetPending = false;
};

void QVComServerSession::registerNotification() {
    std::lock_guard monitor(monitor_);
    {
        std::lock_guard lock(pushLock_);
        if (!push_) push_ = std::make_shared<PushState>();
        if (push_->registered) return;
        push_->registered = true;
        push_->acceptPushNotifications = true;
    }
    auto& center = qv::NotificationCenter::defaultCenter();
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    auto observe = [&](const char* name, auto call) {
        return center.addObserver(name, nullptr, [weak, call](const qv::Notification& n) {
            if (auto self = weak.lock()) call(*self, n);
        });
    };
    std::array<qv::NotificationCenter::Token, 4> tokens{
        observe(QVTunnelRecordUpdateNotification,
                [](QVComServerSession& s, const qv::Notification& n) {
                    s._enqueueTunnelPushRecord(n.object);
                }),
        observe(QVDNSRecordUpdateNotification,
                [](QVComServerSession& s, const qv::Notification&) { s._enqueueDNSPush(); }),
        observe(QVUDPTunnelRecordUpdateNotification,
                [](QVComServerSession& s, const qv::Notification& n) {
                    s._enqueueUDPPushRecord(n.object);
                }),
        observe(QVTunnelRecordSnapshotDroppedNotification,
                [](QVComServerSession& s, const qv::Notification&) {
                    s._handleUpstreamTerminalLoss();
                }),
    };
    std::lock_guard lock(pushLock_);
    push_->observers = tokens;
}

void QVComServerSession::_unregisterPushNotifications() {
    std::array<qv::NotificationCenter::Token, 4> tokens{};
    {
        std::lock_guard monitor(monitor_);
        std::lock_guard lock(pushLock_);
        if (!push_) return;
        push_->acceptPushNotifications = false;
        push_->tunnels.clear();
        push_->udp.clear();
        push_->pendingDNSPush = false;
        tokens = push_->observers;
        push_->observers = {};
    }
    // Outside both locks: removal waits for an observer call in progress,
    // and that call takes the push lock.
    for (auto token : tokens)
        if (token) qv::NotificationCenter::defaultCenter().removeObserver(token);
}

void QVComServerSession::_enqueueTunnelPushRecord(const std::any& object) {
    const auto* record = std::any_cast<std::shared_ptr<QVTunnelRecord>>(&object);
    if (!record || !*record) return;
    const auto fields = (*record)->snapshot();
    PushBacklog::Entry entry{recordKey(fields.id_, record->get()), *record,
                             fields.status == QVTunnelStatusClosed};
    bool reserved = false;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(pushLock_);
        if (!push_ || !push_->acceptPushNotifications) return;
        auto [wasDropped, droppedTerminal] = push_->tunnels.insert(std::move(entry));
        if (wasDropped) dropped = ++push_->droppedTunnelPushRecords;
        if (droppedTerminal && autoPushTunnel_) ++push_->tunnelResyncGeneration;
        reserved = _reservePushDrainIfNeededLocked();
    }
    if (dropped == 1 || (dropped != 0 && dropped % 100 == 0))
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "COM tunnel push backlog reached %lu; dropped/coalesced %lu record(s).",
                     static_cast<unsigned long>(kPushBacklogLimit),
                     static_cast<unsigned long>(dropped));
    if (reserved) _dispatchPushDrain();
}

void QVComServerSession::_enqueueUDPPushRecord(const std::any& object) {
    std::shared_ptr<const QVUDPTunnelRecord> record;
    if (const auto* r = std::any_cast<std::shared_ptr<const QVUDPTunnelRecord>>(&object))
        record = *r;
    else if (const auto* m = std::any_cast<std::shared_ptr<QVUDPTunnelRecord>>(&object))
        record = *m;
    if (!record) return;
    PushBacklog::Entry entry{recordKey(record->id_, record.get()), record,
                             record->status != QVUDPTunnelRecord::StatusPending};
    bool reserved = false;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(pushLock_);
        if (!push_ || !push_->acceptPushNotifications) return;
        auto [wasDropped, droppedTerminal] = push_->udp.insert(std::move(entry));
        if (wasDropped) dropped = ++push_->droppedUDPPushRecords;
        if (droppedTerminal && autoPushUDP_) ++push_->udpResyncGeneration;
        reserved = _reservePushDrainIfNeededLocked();
    }
    if (dropped == 1 || (dropped != 0 && dropped % 100 == 0))
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "COM UDP push backlog reached %lu; dropped/coalesced %lu record(s).",
                     static_cast<unsigned long>(kPushBacklogLimit),
                     static_cast<unsigned long>(dropped));
    if (reserved) _dispatchPushDrain();
}

void QVComServerSession::_enqueueDNSPush() {
    bool reserved = false;
    {
        std::lock_guard lock(pushLock_);
        if (!push_ || !push_->acceptPushNotifications) return;
        push_->pendingDNSPush = true;
        reserved = _reservePushDrainIfNeededLocked();
    }
    if (reserved) _dispatchPushDrain();
}

void QVComServerSession::_handleUpstreamTerminalLoss() {
    bool reserved = false;
    {
        std::lock_guard lock(pushLock_);
        if (!push_ || !push_->acceptPushNotifications || !autoPushTunnel_) return;
        ++push_->tunnelResyncGeneration;
        reserved = _reservePushDrainIfNeededLocked();
    }
    if (reserved) _dispatchPushDrain();
}

void QVComServerSession::pushAllTunnelFromNotification() {
    if (autoPushTunnel_) _requestResync(false);
}

void QVComServerSession::_requestResync(bool udp) {
    bool reserved = false;
    {
        std::lock_guard lock(pushLock_);
        if (!push_) return;
        ++(udp ? push_->udpResyncGeneration : push_->tunnelResyncGeneration);
        reserved = _reservePushDrainIfNeededLocked();
    }
    if (reserved) _dispatchPushDrain();
}

uint64_t QVComServerSession::droppedTunnelPushRecords() const {
    std::lock_guard lock(pushLock_);
    return push_ ? push_->droppedTunnelPushRecords : 0;
}

uint64_t QVComServerSession::pushDrainScheduleCount() const {
    std::lock_guard lock(pushLock_);
    return push_ ? push_->pushDrainScheduleCount : 0;
}

bool QVComServerSession::pushDrainScheduled() const {
    std::lock_guard lock(pushLock_);
    return push_ && push_->pushDrainScheduled;
}

bool QVComServerSession::_hasPendingPushNotificationsLocked() const {
    const auto& p = *push_;
    const bool tunnelResync =
        autoPushTunnel_ && p.tunnelResyncGeneration > p.tunnelResyncAckedGeneration;
    const bool udpResync = autoPushUDP_ && p.udpResyncGeneration > p.udpResyncAckedGeneration;
    return tunnelResync || udpResync || !p.tunnels.empty() || !p.udp.empty() || p.pendingDNSPush;
}

bool QVComServerSession::_reservePushDrainIfNeededLocked() {
    if (!push_ || push_->pushDrainScheduled || !_hasPendingPushNotificationsLocked()) return false;
    push_->pushDrainScheduled = true;
    ++push_->pushDrainScheduleCount;
    return true;
}

void QVComServerSession::_dispatchPushDrain() {
    if (!processQueue_) {
        std::lock_guard lock(pushLock_);
        push_->pushDrainScheduled = false;
        return;
    }
    std::weak_ptr<QVComServerSession> weak = weak_from_this();
    processQueue_->async([weak] {
        if (auto self = weak.lock()) self->_drainPendingPushNotifications();
    });
}

void QVComServerSession::_drainPendingPushNotifications() {
    std::vector<PushBacklog::Entry> tunnelBatch, udpBatch;
    bool tunnelResync = false, udpResync = false, dns = false;
    {
        std::lock_guard lock(pushLock_);
        auto& p = *push_;
        if (pushWritesClosed_) {
            p.pushDrainScheduled = false;
            return;
        }
        tunnelResync = autoPushTunnel_ && p.tunnelResyncGeneration > p.tunnelResyncAckedGeneration;
        udpResync = autoPushUDP_ && p.udpResyncGeneration > p.udpResyncAckedGeneration;
        if (!autoPushTunnel_) p.tunnelSnapshotCapture.reset(), p.tunnelSnapshotCursor = 0;
        if (!autoPushUDP_) p.udpSnapshotCapture.reset(), p.udpSnapshotCursor = 0;
        if (p.tunnelSnapshotCapture) {
        } else if (tunnelResync) {
            p.tunnels.clear();
        } else {
            tunnelBatch = p.tunnels.take();
        }
        if (p.udpSnapshotCapture) {
        } else if (udpResync) {
            p.udp.clear();
        } else {
            udpBatch = p.udp.take();
        }
        dns = p.pendingDNSPush;
        p.pendingDNSPush = false;
    }

    // How far this pass got: a refusal leaves the rest for a later drain.
    size_t tunnelSent = 0, udpSent = 0;
    bool dnsDone = !dns;
    bool finished = false;
    do {
        if (push_->tunnelSnapshotCapture || tunnelResync) {
            if (!_advanceTunnelResyncSnapshot()) break;
        }
        if (push_->udpSnapshotCapture || udpResync) {
            if (!_advanceUDPResyncSnapshot()) break;
        }
        for (; tunnelSent < tunnelBatch.size(); ++tunnelSent) {
            auto record = std::static_pointer_cast<QVTunnelRecord>(
                std::const_pointer_cast<void>(tunnelBatch[tunnelSent].record));
            if (!pushTunnelRecord(record)) break;
        }
        if (tunnelSent < tunnelBatch.size()) break;
        if (dns && !pushDNSRecordFromNotification()) break;
        dnsDone = true;
        for (; udpSent < udpBatch.size(); ++udpSent) {
            auto record =
                std::static_pointer_cast<const QVUDPTunnelRecord>(udpBatch[udpSent].record);
            if (!pushUDPTunnelRecord(record)) break;
        }
        finished = udpSent == udpBatch.size();
    } while (false);

    bool again = false;
    {
        std::lock_guard lock(pushLock_);
        auto& p = *push_;
        for (size_t i = tunnelSent; i < tunnelBatch.size(); ++i) {
            auto [dropped, droppedTerminal] = p.tunnels.insert(std::move(tunnelBatch[i]));
            if (dropped) ++p.droppedTunnelPushRecords;
            if (droppedTerminal && autoPushTunnel_) ++p.tunnelResyncGeneration;
        }
        for (size_t i = udpSent; i < udpBatch.size(); ++i) {
            auto [dropped, droppedTerminal] = p.udp.insert(std::move(udpBatch[i]));
            if (dropped) ++p.droppedUDPPushRecords;
            if (droppedTerminal && autoPushUDP_) ++p.udpResyncGeneration;
        }
        if (!dnsDone) p.pendingDNSPush = true;
        if (finished && !pushWritesClosed_ && _hasPendingPushNotificationsLocked()) {
            ++p.pushDrainScheduleCount;
            again = true;
        } else {
            p.pushDrainScheduled = false;
        }
    }
    if (again) _dispatchPushDrain();
}

bool QVComServerSession::pushTunnelRecord(const std::shared_ptr<QVTunnelRecord>& record) {
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[COM-PUSH] tunnel notify received auto=%d hasObject=%d state=%ld socket=%d "
                 "channel=%d",
                 int(autoPushTunnel_.load()), int(record != nullptr), long(state_.load()),
                 int(currentSocket() != nullptr), 0);
    if (!record || !autoPushTunnel_) return true;
    const auto fields = record->snapshot();
    const double now = wallNow();
    if (fields.status != QVTunnelStatusClosed) {
        const double delta = now - push_->lastTunnelPushTime;
        if (delta < kRecordPushInterval) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "[COM-PUSH] tunnel notify throttled id=%ld delta=%0.3f", long(fields.id_),
                         delta);
            return true;
        }
    }
    push_->lastTunnelPushTime = now;
    const std::string text = record->toJSON().value_or("");
    QVComPacket message;
    message.setCmd(51);
    message.setData(json{{"tunnel_info", text}});
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "[COM-PUSH] tunnel send begin id=%ld status=%ld jsonLen=%lu", long(fields.id_),
                 long(fields.status), static_cast<unsigned long>(text.size()));
    const bool admitted = sendPush(message, fields.status == QVTunnelStatusClosed);
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[COM-PUSH] tunnel send end id=%ld status=%ld admitted=%d",
                 long(fields.id_), long(fields.status), int(admitted));
    return admitted;
}

bool QVComServerSession::pushDNSRecordFromNotification() {
    if (!autoPushDNS_) return true;
    const double now = wallNow();
    if (now - push_->lastDNSPushTime < kDNSPushInterval) return true;
    QVComPacket message;
    message.setCmd(52);
    message.setData(dnsInfo());
    const bool admitted = sendPush(message, false);
    if (admitted) push_->lastDNSPushTime = now;
    return admitted;
}

bool QVComServerSession::pushUDPTunnelRecord(
    const std::shared_ptr<const QVUDPTunnelRecord>& record) {
    if (!record || !autoPushUDP_) return true;
    const double now = wallNow();
    const bool terminal = record->status != QVUDPTunnelRecord::StatusPending;
    if (!terminal && now - push_->lastUDPPushTime < kRecordPushInterval) return true;
    push_->lastUDPPushTime = now;
    json list = json::array();
    if (auto text = record->toJSON()) {
        json parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) list.push_back(std::move(parsed));
    }
    QVComPacket message;
    message.setCmd(54);
    message.setData(json{{"tunnels", std::move(list)}});
    return sendPush(message, terminal);
}

std::vector<std::string> QVComServerSession::_snapshotPageFrom(
    const std::vector<std::string>& items, uint64_t& cursor, bool& hasMore) {
    const uint64_t budget = _snapshotPageBudget();
    std::vector<std::string> page;
    uint64_t used = 2;
    hasMore = false;
    for (; cursor < items.size(); ++cursor) {
        const std::string& text = items[cursor];
        if (text.empty()) continue;
        auto cost = listEntryCost(text);
        const uint64_t separator = page.empty() ? 0 : 1;
        const bool fits = cost && *cost + separator <= budget && used + separator + *cost <= budget;
        if (!fits) {
            if (!page.empty()) {
                hasMore = true;
                return page;
            }
            continue;  // too large even alone: left out of this snapshot
        }
        used += *cost + separator;
        page.push_back(text);
    }
    return page;
}

namespace {

// A tunnel snapshot item's text, taken when its page is cut.
std::vector<std::string> tunnelTexts(const std::vector<std::shared_ptr<QVTunnel>>& tunnels) {
    std::vector<std::string> texts;
    texts.reserve(tunnels.size());
    for (const auto& tunnel : tunnels) {
        std::string text;
        if (tunnel && tunnel->record()) text = tunnel->record()->copy()->toJSON().value_or("");
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

bool QVComServerSession::_advanceTunnelResyncSnapshot() {
    auto& p = *push_;
    if (!p.tunnelSnapshotCapture) {
        {
            std::lock_guard lock(pushLock_);
            p.tunnelSnapshotAckGeneration = p.tunnelResyncGeneration;
        }
        p.tunnelSnapshotCapture = QVTunnelManager::sharedInstance().tunnels();
        p.tunnelSnapshotCursor = 0;
        p.tunnelSnapshotResetPending = true;
    }
    for (;;) {
        const uint64_t before = p.tunnelSnapshotCursor;
        bool hasMore = false;
        // Texts are read from the cursor on, as the page is cut.
        std::vector<std::shared_ptr<QVTunnel>> rest(
            p.tunnelSnapshotCapture->begin() + std::ptrdiff_t(before),
            p.tunnelSnapshotCapture->end());
        uint64_t cursor = 0;
        auto page = _snapshotPageFrom(tunnelTexts(rest), cursor, hasMore);
        p.tunnelSnapshotCursor = before + cursor;
        QVComPacket message;
        message.setCmd(53);
        message.setData(json{
            {"tunnels", page}, {"reset", p.tunnelSnapshotResetPending}, {"has_more", hasMore}});
        if (!sendPush(message, false)) {
            p.tunnelSnapshotCursor = before;
            return false;
        }
        p.tunnelSnapshotResetPending = false;
        if (!hasMore) {
            p.tunnelSnapshotCapture.reset();
            p.tunnelSnapshotCursor = 0;
            std::lock_guard lock(pushLock_);
            p.tunnelResyncAckedGeneration =
                std::max(p.tunnelResyncAckedGeneration, p.tunnelSnapshotAckGeneration);
            return true;
        }
    }
}

bool QVComServerSession::_advanceUDPResyncSnapshot() {
    auto& p = *push_;
    if (!p.udpSnapshotCapture) {
        {
            std::lock_guard lock(pushLock_);
            p.udpSnapshotAckGeneration = p.udpResyncGeneration;
        }
        const auto& relay = QVUDPTunnelManager::sharedInstance();
        p.udpSnapshotCapture =
            relay ? relay->currentUDPTunnelRecordJSONs() : std::vector<std::string>();
        p.udpSnapshotCursor = 0;
        p.udpSnapshotResetPending = true;
    }
    for (;;) {
        const uint64_t before = p.udpSnapshotCursor;
        bool hasMore = false;
        auto page = _snapshotPageFrom(*p.udpSnapshotCapture, p.udpSnapshotCursor, hasMore);
        QVComPacket message;
        message.setCmd(55);
        message.setData(
            json{{"tunnels", page}, {"reset", p.udpSnapshotResetPending}, {"has_more", hasMore}});
        if (!sendPush(message, false)) {
            p.udpSnapshotCursor = before;
            return false;
        }
        p.udpSnapshotResetPending = false;
        if (!hasMore) {
            p.udpSnapshotCapture.reset();
            p.udpSnapshotCursor = 0;
            std::lock_guard lock(pushLock_);
            p.udpResyncAckedGeneration =
                std::max(p.udpResyncAckedGeneration, p.udpSnapshotAckGeneration);
            return true;
        }
    }
}
