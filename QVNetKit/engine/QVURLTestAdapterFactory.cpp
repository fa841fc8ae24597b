#include "QVURLTestAdapterFactory.h"

#include <algorithm>
#include <chrono>

#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLineText.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

using qv::detail::integerValue;
using qv::detail::splitAll;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

double engineTime() { return QVTimerManager::sharedInstance().time(); }

std::chrono::nanoseconds secondsToDuration(double seconds) {
    return std::chrono::nanoseconds(int64_t(std::max(seconds, 0.0) * 1e9));
}

}  // namespace

std::shared_ptr<QVURLTestAdapterFactory> QVURLTestAdapterFactory::initWithFactorys(
    Factories factories, const std::string& url, int64_t interval, int64_t tolerance,
    int64_t timeout, bool lazy, int64_t maxFailedTimes,
    const std::optional<std::string>& expectedStatus, int64_t idleTimeout) {
    auto group = std::make_shared<QVURLTestAdapterFactory>();
    if (!group->configure(std::move(factories), url, interval, timeout, lazy, maxFailedTimes))
        return nullptr;
    group->tolerance_ = double(float(tolerance) / 1000.0f);
    group->idleTimeout_ = double(idleTimeout);
    group->parseExpectedStatus(expectedStatus);
    group->selectedFactory_ = group->factorys_.front();
    return group;
}

void QVURLTestAdapterFactory::parseExpectedStatus(const std::optional<std::string>& option) {
    const std::string text(trimWhitespaceAndNewlines(option.value_or(std::string())));
    expectedStatusAcceptsAny_ = true;
    if (text.empty() || text == "*") return;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    bool valid = true;
    for (const auto& rawPart : splitAll(text, "/")) {
        const auto part = trimWhitespaceAndNewlines(rawPart);
        if (part.empty()) continue;
        const auto pieces = splitAll(part, "-");
        if (pieces.size() != 1 && pieces.size() != 2) {
            valid = false;
            break;
        }
        const int64_t low = integerValue(pieces.front());
        const int64_t high = integerValue(pieces.back());
        if (low < 100 || high > 599 || high < low) {
            valid = false;
            break;
        }
        ranges.emplace_back(low, high);
    }
    if (!valid || ranges.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "URL-Test expected-status=%s is not a status code, range or list; any reply "
                     "will be accepted",
                     QVLogManager::boundedString(text, 64).c_str());
        return;
    }
    expectedStatusRanges_ = std::move(ranges);
    expectedStatusAcceptsAny_ = false;
}

bool QVURLTestAdapterFactory::responseSatisfiesExpectedStatus(
    const std::vector<uint8_t>& data) const {
    if (expectedStatusAcceptsAny_) return true;
    if (data.empty()) return false;
    // Only ASCII matters below, so the bytes serve for either decoding.
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto end = text.find("\r\n"); end != std::string_view::npos) text = text.substr(0, end);
    const auto fields = splitAll(text, " ");
    if (fields.size() < 2 || fields[0].rfind("HTTP/", 0) != 0) return false;
    const int64_t code = integerValue(fields[1]);
    if (code < 1) return false;
    return std::any_of(expectedStatusRanges_.begin(), expectedStatusRanges_.end(),
                       [code](const auto& r) { return code >= r.first && code <= r.second; });
}

// ---- Members and use ---------------------------------------------------------

std::shared_ptr<QVAdapterFactory> QVURLTestAdapterFactory::selectedFactory() const {
    std::lock_guard lock(mutex_);
    return selectedFactory_;
}

std::shared_ptr<QVAdapterFactory> QVURLTestAdapterFactory::memberForRequest() {
    ensureTestStarted();
    lastActivityTime_ = engineTime();
    return selectedFactory();
}

std::shared_ptr<QVAdapterFactory> QVURLTestAdapterFactory::applyFactoryForSessionHost(
    const std::string&) {
    return memberForRequest();
}

std::string QVURLTestAdapterFactory::probeURLForFactory(
    const std::shared_ptr<QVAdapterFactory>& member) const {
    return member && !member->latencyTestURL.empty() ? member->latencyTestURL : url_;
}

// ---- Rounds ---------------------------------------------------------------------

void QVURLTestAdapterFactory::startRound(double now) {
    testCompleted_ = false;
    lastTestTime_ = now;
    ++round_;
    challenger_.reset();
    respondedNames_.clear();
    dropProbes();
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test start");
    openProbes();
}

void QVURLTestAdapterFactory::roundStep(double now) {
    if (idleTimeout_ > 0 && now - lastActivityTime_.load() > idleTimeout_) return;
    if (now >= lastTestTime_ + interval_) startRound(now);
    if (now < lastTestTime_ + timeout_ || testCompleted_) return;
    if (challenger_) {
        settleRound(challenger_, challengerLatency_);
        return;
    }
    testCompleted_ = true;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test timeout");
    for (const auto& member : factorys_)
        if (!respondedNames_.count(member->name)) recordFailureForFactory(member->name);
    dropProbes();
}

void QVURLTestAdapterFactory::handleAnswer(const std::shared_ptr<QVAdapterSocket>& adapter,
                                           std::vector<uint8_t> data, double time) {
    if (testCompleted_) return;
    auto probe = findProbe(adapter);
    if (probe == testedAdapters_.end()) return;
    if (!responseSatisfiesExpectedStatus(data)) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test %s answered with an unexpected status",
                     adapter->name().c_str());
        dropProbe(probe);
        return;
    }
    const auto member = probe->member;
    respondedNames_.insert(member->name);
    recordSuccess(member->name);
    const double latency = time - lastTestTime_;
    const auto winner = selectedFactory();
    if (challenger_) {
        if (member != winner) return;
        if (latency <= challengerLatency_ + tolerance_) {
            QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test no winner due to tolerance");
            settleRound(winner, latency);
        } else {
            settleRound(challenger_, challengerLatency_);
        }
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test complete");
    if (member == winner || winnerLatency_ < 0) {
        settleRound(member, latency);
        return;
    }
    challenger_ = member;
    challengerLatency_ = latency;
    const double deadline = lastTestTime_ + std::min(latency + tolerance_, timeout_);
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->after(secondsToDuration(deadline - engineTime()), [weak, round = round_] {
        auto self = std::static_pointer_cast<QVURLTestAdapterFactory>(weak.lock());
        if (!self || self->round_ != round || self->testCompleted_ || !self->challenger_) return;
        self->settleRound(self->challenger_, self->challengerLatency_);
    });
}

void QVURLTestAdapterFactory::settleRound(std::shared_ptr<QVAdapterFactory> newWinner,
                                          double latency) {
    testCompleted_ = true;
    challenger_.reset();
    winnerLatency_ = latency;
    std::shared_ptr<QVAdapterFactory> previous;
    {
        std::lock_guard lock(mutex_);
        previous = selectedFactory_;
        if (previous->name != newWinner->name) selectedFactory_ = newWinner;
    }
    if (previous->name != newWinner->name) {
        postPrimaryAdapterChange("url-test", previous, newWinner);
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "URL-Test winner: %s", newWinner->name.c_str());
    }
    dropProbes();
}

// ---- Answers ----------------------------------------------------------------------

void QVURLTestAdapterFactory::didRead(std::vector<uint8_t> data, QVSocketProtocol* from) {
    const double time = engineTime();
    onTestQueue([adapter = weakAdapter(from), data = std::move(data),
                 time](QVProbingGroupAdapterFactory& group) mutable {
        if (auto probe = adapter.lock())
            static_cast<QVURLTestAdapterFactory&>(group).handleAnswer(probe, std::move(data), time);
    });
}
