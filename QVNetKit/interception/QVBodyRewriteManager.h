#pragma once
// The process-wide list of the [Body Rewrite] lines in force, filled like the
// other rewrite lists.

#include <cstdint>
#include <memory>
#include <vector>

#include "QVBodyRewrite.h"
#include "QVRewriteLineManager.h"

class QVBodyRewriteManager {
public:
    static QVBodyRewriteManager& sharedInstance();
    void addBodyRewrite(const std::shared_ptr<QVBodyRewrite>& line) { list_.add(line); }
    void removeBodyRewriteByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVBodyRewrite>> currentBodyRewrites() const {
        return list_.current();
    }
    void cleanAll() { list_.cleanAll(); }

private:
    QVRewriteLineManager<QVBodyRewrite> list_;
};
