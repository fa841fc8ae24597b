#pragma once
// Per-source admission for the local listeners. Every accepted client is
// counted under its source address until its leg is gone, so that one
// address flooding the listeners cannot lock out the others:
// - a source may have at most `handshakesPerSource` connections that have
//   not finished their request; a further one from it is refused;
// - the last `reserve` places of the budget go only to light sources (those
//   holding fewer than `lightSource` connections), so a new client still
//   gets in while a heavy one holds the rest;
// - when even the reserve is taken, a light newcomer takes the place of the
//   newest idle connection (one still in its handshake, else the newest of
//   all) of the heaviest source.
// Refusals and sheds open an episode that is logged once; it ends after
// `quietSeconds` without one.
//
// Safe from any thread. Connections are seen through `Handle`s, asked for
// their stage only under the lock and shed by the caller after it.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class QVInboundAdmission : public std::enable_shared_from_this<QVInboundAdmission> {
public:
    enum class Stage { Handshake, Held, Gone };

    class Handle {
    public:
        virtual ~Handle() = default;
        virtual Stage stage() const = 0;
        virtual void shed() = 0;
    };

    struct Limits {
        size_t handshakesPerSource;
        size_t budget;
        size_t reserve;
        size_t lightSource;
        double quietSeconds;
    };

    enum class Verdict { Admitted, RefusedHandshakes, RefusedReserve, RefusedFull };

    struct Decision {
        Verdict verdict = Verdict::Admitted;
        uint64_t ticket = 0;
        // Connections the caller must close to make room.
        std::vector<std::shared_ptr<Handle>> shed;
        // The first refusal or shed of an episode: log it.
        bool episodeStarted = false;
        // The totals at the decision, for that log line.
        size_t total = 0;
        size_t fromSource = 0;
    };

    // Connections of one source still reading their request.
    static constexpr size_t kHandshakesPerSource = 256;
    // A listener connection costs its own descriptor and the outbound one;
    // this many stay for the resolver, the database, logs and UDP.
    static constexpr size_t kDescriptorMargin = 512;
    // Of the budget, one part in this many is the reserve.
    static constexpr size_t kReserveDivisor = 8;
    static constexpr size_t kLightSource = 16;
    static constexpr double kQuietSeconds = 10.0;

    // The engine's limits for a descriptor limit of `descriptors` and the
    // tunnel registry's soft limit `tunnels`.
    static Limits limitsFor(size_t descriptors, size_t tunnels);
    // Raises the soft descriptor limit to the hard one; answers the soft
    // limit in force afterwards.
    static size_t raiseDescriptorLimit();
    // The listeners' instance, made on first use (which raises the
    // descriptor limit).
    static const std::shared_ptr<QVInboundAdmission>& shared();

    explicit QVInboundAdmission(Limits limits);

    Decision admit(const std::string& source, std::shared_ptr<Handle> handle, double now);
    // The connection is gone; an unknown or shed ticket is ignored. Only
    // noted here, since a leg may be destroyed while its handle is asked for
    // its stage under the lock; the next call that reads the counts settles
    // it, and so does a pass on the worker pool when the instance is owned
    // by a shared_ptr, so entries do not outlive a flood that no new client
    // follows.
    void release(uint64_t ticket);

    size_t count();
    size_t countFrom(const std::string& source);
    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        uint64_t ticket;
        std::shared_ptr<Handle> handle;
        bool handshake = true;
    };
    struct Source {
        std::list<Entry> entries;  // oldest first
        size_t handshakes = 0;
    };
    struct Where {
        std::string source;
        std::list<Entry>::iterator entry;
    };

    Decision admitLocked(const std::string& source, std::shared_ptr<Handle> handle, double now);
    void settleReleases();
    void refreshHandshakes(Source& source);
    std::shared_ptr<Handle> shedOne(const std::string& except, size_t newcomer);
    void erase(std::unordered_map<std::string, Source>::iterator source,
               std::list<Entry>::iterator entry);
    bool noteEpisode(double now);
    // Drops every entry whose connection is gone, at most once a second:
    // a leg that is never destroyed must not hold its place for ever.
    // Answers whether it ran.
    bool sweep(double now);

    const Limits limits_;
    mutable std::mutex lock_;
    // Taken after `lock_` or alone.
    std::mutex releasedLock_;
    std::vector<uint64_t> released_;
    std::unordered_map<std::string, Source> sources_;
    std::unordered_map<uint64_t, Where> tickets_;
    size_t total_ = 0;
    uint64_t nextTicket_ = 1;
    bool episode_ = false;
    double lastEpisodeEvent_ = 0;
    double lastSweep_ = -1e9;
};
