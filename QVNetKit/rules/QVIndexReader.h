#pragma once
// What the readers of the on-disk rule indexes (rule sets, domain sets)
// share: the index file, the serial queue where its one read-only connection
// is used, whether the index can still be used, and the key filter read in
// the background after the first open.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "QVLogManager.h"
#include "QVRuleIndexConnectionGovernor.h"

struct sqlite3;
namespace qv::detail {
class RuleIndexKeyFilter;
}

class QVIndexReader : public QVRuleIndexConnection, public QVLogProtocol {
public:
    bool usable() const { return _usable.load(); }
    const std::string& path() const { return _path; }
    // Whether the in-memory key filter is in place (read in the background
    // after the index opens; lookups before it probe the database).
    bool hasKeyFilter() const { return _keyFilter.load() != nullptr; }

    qv::dispatch::QueuePtr indexConnectionQueue() const override { return _queue; }
    uint64_t indexConnectionLastUseTick() const override { return _lastUseTick.load(); }
    bool isIndexConnectionOpen() override;
    void closeIndexConnectionOnQueue() override;

    static int64_t logSectionOfClass() { return QVLogSectionTunnel; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    QVIndexReader(std::string path, const char* queueLabel);

    // On the queue: opens the connection and prepares its statements; false
    // when the index cannot be read.
    virtual bool _openConnectionOnQueue() = 0;
    // On the queue: finalises the statements and closes the connection.
    virtual void _closeConnectionOnQueue() = 0;

    // A new reader registered with the governor and opened on the caller's
    // thread (it is not shared yet), its key filter then read in the
    // background from the two queries; null when it does not open.
    template <class Index>
    static std::shared_ptr<Index> openNew(std::shared_ptr<Index> index, const char* countQuery,
                                          const char* keysQuery) {
        QVRuleIndexConnectionGovernor::sharedInstance().registerConnection(index);
        if (!static_cast<QVIndexReader&>(*index)._openConnectionOnQueue()) return nullptr;
        buildKeyFilterLater(index, index->_path, countQuery, keysQuery);
        return index;
    }

    std::string _path;
    sqlite3* _db = nullptr;
    qv::dispatch::QueuePtr _queue;
    std::atomic<uint64_t> _lastUseTick;
    std::atomic<bool> _usable{true};
    std::atomic<std::shared_ptr<const qv::detail::RuleIndexKeyFilter>> _keyFilter;

private:
    static void buildKeyFilterLater(std::weak_ptr<QVIndexReader> reader, std::string path,
                                    const char* countQuery, const char* keysQuery);
};
