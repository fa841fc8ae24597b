#include "QVIndexReader.h"

#include "QVQueueManager.h"
#include "QVRuleIndexKeyFilter.h"
#include "QVRuleIndexSQLite.h"

using namespace qv::detail;

QVIndexReader::QVIndexReader(std::string path, const char* queueLabel)
    : _path(std::move(path)),
      _queue(QVQueueManager::createQueueWithLabel(queueLabel)),
      _lastUseTick(qv_rule_index_next_use_tick()) {}

bool QVIndexReader::isIndexConnectionOpen() {
    bool open = false;
    _queue->sync([&] { open = _db != nullptr; });
    return open;
}

void QVIndexReader::closeIndexConnectionOnQueue() {
    if (!_db) return;
    _closeConnectionOnQueue();
    QVRuleIndexConnectionGovernor::sharedInstance().noteConnectionClosed(this);
}

void QVIndexReader::buildKeyFilterLater(std::weak_ptr<QVIndexReader> reader, std::string path,
                                        const char* countQuery, const char* keysQuery) {
    // Only the path is held while the rows are read: an index that goes
    // away meanwhile ends the read.
    qv::dispatch::Queue::global()->async(
        [weak = std::move(reader), path = std::move(path), countQuery, keysQuery] {
            auto filter = ruleIndexBuildKeyFilter(path, countQuery, keysQuery,
                                                  [&weak] { return !weak.expired(); });
            auto index = weak.lock();
            if (filter && index && index->_usable.load())
                index->_keyFilter.store(std::move(filter));
        });
}
