#pragma once
// Lends TLS server contexts to TLS middlers. A middler that stands in for an
// origin presents the leaf the certificate store issued for it; the context
// presenting a leaf is built once (certificate and key read from disk) and
// shared by every middler presenting that leaf with the same skip-verify
// flag, then freed when the last of them gives it back.
//
// Contexts are prepared for the socket layer's TLS sessions
// (qv::detail::TLSSession): each session names its own ALPN preference and
// the context's selection callback reads it, so borrowers never change the
// shared context. A session keeps its own reference to the context, so a
// give-back never pulls it from under a straggling session.
//
// Every pool access runs on the serial queue "QVNE.Cert.Manager": borrowing
// waits for it, giving back does not (and follows the borrow it answers).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "QVQueueManager.h"

typedef struct ssl_ctx_st SSL_CTX;
class QVSSLAuthorityStore;

class QVTLSServerCTXManager {
public:
    static QVTLSServerCTXManager& sharedInstance();
    // A cache of its own (tests).
    static std::unique_ptr<QVTLSServerCTXManager> create();
    ~QVTLSServerCTXManager();
    QVTLSServerCTXManager(const QVTLSServerCTXManager&) = delete;
    QVTLSServerCTXManager& operator=(const QVTLSServerCTXManager&) = delete;

    static int64_t logSection();  // MitM

    // Borrows the context presenting the leaf `stem` of `store`, building it
    // when needed; none when the leaf's files cannot be read or its key is
    // not the certificate's (nothing is pooled then). The context stays the
    // cache's: give it back with releaseServerCTXOf, same stem and flag,
    // once the sessions made from it are freed. Never call it on the
    // cache's own queue.
    SSL_CTX* serverCTXOf(const std::string& stem, bool skipVerify,
                         const QVSSLAuthorityStore& store);
    // Gives one borrow back; one that was never borrowed is ignored.
    void releaseServerCTXOf(const std::string& stem, bool skipVerify);

    // Borrowers of the pooled context (0: not pooled). Waits for the queue.
    int64_t borrowCount(const std::string& stem, bool skipVerify);
    // Pooled contexts. Waits for the queue.
    size_t pooledCount();

private:
    QVTLSServerCTXManager();

    struct Entry;
    QVQueueManager::QueuePtr processQueue_;
    // Touched only on processQueue_.
    std::map<std::string, std::unique_ptr<Entry>> ctxDic_;
};
