#include "QVInboundAdmission.h"

#include <sys/resource.h>

#include <algorithm>

#include "Dispatch.h"
#include "QVTunnelManager.h"

QVInboundAdmission::Limits QVInboundAdmission::limitsFor(size_t descriptors, size_t tunnels) {
    const size_t byDescriptors =
        descriptors > 2 * kDescriptorMargin ? (descriptors - kDescriptorMargin) / 2 : descriptors / 4;
    const size_t budget = std::max<size_t>(std::min(byDescriptors, tunnels), 16);
    return Limits{std::min(kHandshakesPerSource, budget / 2), budget,
                  std::max<size_t>(budget / kReserveDivisor, 1), kLightSource, kQuietSeconds};
}

size_t QVInboundAdmission::raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    // An unlimited hard limit still leaves the kernel's per-process ceiling.
    constexpr rlim_t kCeiling = 1 << 20;
    return static_cast<size_t>(std::min<rlim_t>(files.rlim_cur, kCeiling));
}

const std::shared_ptr<QVInboundAdmission>& QVInboundAdmission::shared() {
    // The tunnel registry starts reclaiming at its soft limit
    // without regard to sources; staying below it keeps that for the TUN
    // side and leaves the listeners' fairness to this class.
    static const auto* instance = new std::shared_ptr<QVInboundAdmission>(
        std::make_shared<QVInboundAdmission>(limitsFor(raiseDescriptorLimit(),
                            QVTunnelManager::kSoftLimit - QVTunnelManager::kSoftLimit / 8)));
    return *instance;
}

QVInboundAdmission::QVInboundAdmission(Limits limits) : limits_(limits) {}

void QVInboundAdmission::refreshHandshakes(Source& source) {
    for (auto entry = source.entries.begin(); entry != source.entries.end();) {
        auto next = std::next(entry);
        if (entry->handshake) {
            const Stage stage = entry->handle->stage();
            if (stage == Stage::Gone) {
                tickets_.erase(entry->ticket);
                --source.handshakes;
                --total_;
                source.entries.erase(entry);
            } else if (stage == Stage::Held) {
                entry->handshake = false;
                --source.handshakes;
            }
        }
        entry = next;
    }
}

void QVInboundAdmission::erase(std::unordered_map<std::string, Source>::iterator source,
                               std::list<Entry>::iterator entry) {
    if (entry->handshake) --source->second.handshakes;
    tickets_.erase(entry->ticket);
    source->second.entries.erase(entry);
    --total_;
    if (source->second.entries.empty()) sources_.erase(source);
}

std::shared_ptr<QVInboundAdmission::Handle> QVInboundAdmission::shedOne(const std::string& except,
                                                                        size_t newcomer) {
    auto heaviest = sources_.end();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (it->first == except) continue;
        if (heaviest == sources_.end() ||
            it->second.entries.size() > heaviest->second.entries.size())
            heaviest = it;
    }
    // Only a source heavier than the newcomer would be after admission
    // gives up a place; equals keep theirs.
    if (heaviest == sources_.end() || heaviest->second.entries.size() <= newcomer + 1)
        return nullptr;
    auto& entries = heaviest->second.entries;
    auto victim = entries.end();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->handshake) continue;
        const Stage stage = it->handle->stage();
        if (stage == Stage::Held) {
            it->handshake = false;
            --heaviest->second.handshakes;
            continue;
        }
        victim = std::prev(it.base());
        break;
    }
    if (victim == entries.end()) victim = std::prev(entries.end());
    auto handle = victim->handle;
    erase(heaviest, victim);
    return handle;
}

bool QVInboundAdmission::sweep(double now) {
    if (now - lastSweep_ < 1.0) return false;
    lastSweep_ = now;
    for (auto source = sources_.begin(); source != sources_.end();) {
        auto& entries = source->second.entries;
        for (auto entry = entries.begin(); entry != entries.end();) {
            auto next = std::next(entry);
            if (entry->handle->stage() == Stage::Gone) {
                if (entry->handshake) --source->second.handshakes;
                tickets_.erase(entry->ticket);
                entries.erase(entry);
                --total_;
            }
            entry = next;
        }
        source = entries.empty() ? sources_.erase(source) : std::next(source);
    }
    return true;
}

bool QVInboundAdmission::noteEpisode(double now) {
    const bool started = !episode_ || now - lastEpisodeEvent_ > limits_.quietSeconds;
    episode_ = true;
    lastEpisodeEvent_ = now;
    return started;
}

QVInboundAdmission::Decision QVInboundAdmission::admit(const std::string& source,
                                                       std::shared_ptr<Handle> handle,
                                                       double now) {
    std::lock_guard guard(lock_);
    settleReleases();
    return admitLocked(source, std::move(handle), now);
}

QVInboundAdmission::Decision QVInboundAdmission::admitLocked(const std::string& source,
                                                             std::shared_ptr<Handle> handle,
                                                             double now) {
    Decision decision;
    auto& from = sources_[source];
    if (from.handshakes >= limits_.handshakesPerSource) refreshHandshakes(from);
    const size_t held = from.entries.size();
    auto refuse = [&](Verdict verdict) {
        if (from.entries.empty()) sources_.erase(source);
        decision.verdict = verdict;
        decision.episodeStarted = noteEpisode(now);
        decision.total = total_;
        decision.fromSource = held;
        return decision;
    };
    if (from.handshakes >= limits_.handshakesPerSource) return refuse(Verdict::RefusedHandshakes);
    // A sweep may remove `from` itself: start over after one.
    if (total_ + limits_.reserve >= limits_.budget && sweep(now))
        return admitLocked(source, std::move(handle), now);
    if (total_ + limits_.reserve >= limits_.budget && held >= limits_.lightSource)
        return refuse(Verdict::RefusedReserve);
    if (total_ >= limits_.budget) {
        auto victim = shedOne(source, held);
        if (!victim) return refuse(Verdict::RefusedFull);
        decision.shed.push_back(std::move(victim));
        decision.episodeStarted = noteEpisode(now);
    }
    // `sources_` may have rehashed in shedOne, but references to elements
    // stay valid and `source` was skipped there.
    const uint64_t ticket = nextTicket_++;
    from.entries.push_back(Entry{ticket, std::move(handle), true});
    ++from.handshakes;
    ++total_;
    tickets_[ticket] = Where{source, std::prev(from.entries.end())};
    decision.ticket = ticket;
    decision.total = total_;
    decision.fromSource = from.entries.size();
    return decision;
}

void QVInboundAdmission::release(uint64_t ticket) {
    bool first;
    {
        std::lock_guard guard(releasedLock_);
        first = released_.empty();
        released_.push_back(ticket);
    }
    // A pass is pending whenever the list is not empty: one per batch.
    if (!first) return;
    auto weak = weak_from_this();
    if (weak.expired()) return;
    qv::dispatch::Queue::global()->async([weak] {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            self->settleReleases();
        }
    });
}

void QVInboundAdmission::settleReleases() {
    std::vector<uint64_t> released;
    {
        std::lock_guard guard(releasedLock_);
        released.swap(released_);
    }
    for (uint64_t ticket : released) {
        auto where = tickets_.find(ticket);
        if (where == tickets_.end()) continue;
        auto source = sources_.find(where->second.source);
        if (source == sources_.end()) {
            tickets_.erase(where);
            continue;
        }
        erase(source, where->second.entry);
    }
}

size_t QVInboundAdmission::count() {
    std::lock_guard guard(lock_);
    settleReleases();
    return total_;
}

size_t QVInboundAdmission::countFrom(const std::string& source) {
    std::lock_guard guard(lock_);
    settleReleases();
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second.entries.size();
}
