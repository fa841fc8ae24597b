#pragma once
// Test-only: while one lives, the engine trusts the shared test CA (the
// trust file the TLS checks read); it puts back what was trusted before, so
// tests that run later in the same process see the trust they started with.

#include <cstdlib>
#include <optional>
#include <string>

#include "QVSSLUtils.h"
#include "SocketTestPeers.h"

namespace quictest {

class TestCATrust {
public:
    TestCATrust() {
        if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
        setenv("SSL_CERT_FILE", sockettest::sharedPKI().caCert.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }
    ~TestCATrust() {
        if (previous_)
            setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }
    TestCATrust(const TestCATrust&) = delete;
    TestCATrust& operator=(const TestCATrust&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace quictest
