#pragma once
// The process-wide lists of the URL rewrite, header rewrite and mock lines in
// force: the run manager fills them from the profile, modules add and
// withdraw their own lines. The lines themselves are profile objects
// (config); these lists are what interception reads while traffic flows.

#include <cstdint>
#include <memory>
#include <vector>

#include "QVHeaderRewrite.h"
#include "QVMock.h"
#include "QVRewriteLineManager.h"
#include "QVURLRewrite.h"

class QVURLRewriteManager {
public:
    static QVURLRewriteManager& sharedInstance();
    void addURLRewrite(const std::shared_ptr<QVURLRewrite>& line) { list_.add(line); }
    void removeURLRewriteByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVURLRewrite>> currentURLRewrites() const {
        return list_.current();
    }
    void cleanAll() { list_.cleanAll(); }

private:
    QVRewriteLineManager<QVURLRewrite> list_;
};

class QVHeaderRewriteManager {
public:
    static QVHeaderRewriteManager& sharedInstance();
    void addHeaderRewrite(const std::shared_ptr<QVHeaderRewrite>& line) { list_.add(line); }
    void removeHeaderRewriteByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVHeaderRewrite>> currentHeaderRewrites() const {
        return list_.current();
    }
    void cleanAll() { list_.cleanAll(); }

private:
    QVRewriteLineManager<QVHeaderRewrite> list_;
};

class QVMockManager {
public:
    static QVMockManager& sharedInstance();
    void addMock(const std::shared_ptr<QVMock>& line) { list_.add(line); }
    void removeMockByID(int64_t id) { list_.removeByID(id); }
    std::vector<std::shared_ptr<QVMock>> currentMocks() const { return list_.current(); }
    void cleanAll() { list_.cleanAll(); }

private:
    QVRewriteLineManager<QVMock> list_;
};
