#pragma once
// Test-only: a real interception authority for tests that decrypt traffic
// end to end: a CA made once per process, a certificate store of its own in
// a temporary folder, installed in the switchboard, and the CA as a PEM file
// for clients to trust.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVSSLCertificateManager.h"
#include "QVSSLManager.h"
#include "QVSSLUtils.h"

namespace interceptiontest {

inline constexpr const char* kCAPassphrase = "veyra-test-ca";

// The CA as PKCS#12 text, made once: making one costs an RSA key.
inline const std::string& testCAText() {
    static const std::string text =
        QVSSLUtils::createCACertificateAndWriteP12WithPassword(kCAPassphrase);
    return text;
}

class InterceptionAuthority {
public:
    InterceptionAuthority() {
        char pattern[] = "/tmp/qvmitm.XXXXXX";
        if (!::mkdtemp(pattern)) return;
        root_ = pattern;
        QVSSLUtils::writeP12(testCAText(), root_ + "/", kCAPassphrase);
        store_ = QVSSLCertificateManager::create();
        store_->configWithCertificateFolder(root_ + "/store");
        store_->configWithP12(testCAText(), kCAPassphrase);
    }
    ~InterceptionAuthority() {
        uninstall();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    InterceptionAuthority(const InterceptionAuthority&) = delete;
    InterceptionAuthority& operator=(const InterceptionAuthority&) = delete;

    bool ok() const { return store_ && store_->couldWork(); }
    // The CA certificate, PEM.
    std::string caFile() const { return root_ + "/ca.pem"; }
    const std::shared_ptr<QVSSLCertificateManager>& store() const { return store_; }

    // Intercepts `hosts` through the switchboard with this store.
    void install(const std::vector<std::string>& hosts, bool skipVerify = false) {
        auto& switchboard = QVSSLManager::sharedInstance();
        switchboard.setCertificateStore(store_);
        switchboard.setMitMHosts(hosts);
        switchboard.setSkipCertVerify(skipVerify);
        switchboard.setEnable(true);
        installed_ = true;
    }
    // Origins are verified against OpenSSL's default store: from now on it
    // is `caFile` (the test origins' CA) until uninstall.
    void trustOriginsOf(const std::string& caFile) {
        if (!savedCertFile_) {
            const char* old = std::getenv("SSL_CERT_FILE");
            savedCertFile_ = old ? old : "";
        }
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }
    void uninstall() {
        if (savedCertFile_) {
            if (savedCertFile_->empty())
                unsetenv("SSL_CERT_FILE");
            else
                setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
            savedCertFile_.reset();
            QVSSLUtils::reloadTrustStore();
        }
        if (!std::exchange(installed_, false)) return;
        auto& switchboard = QVSSLManager::sharedInstance();
        switchboard.setEnable(false);
        switchboard.setMitMHosts(std::nullopt);
        switchboard.setSkipCertVerify(false);
        switchboard.setCertificateStore(nullptr);
    }

private:
    std::string root_;
    std::shared_ptr<QVSSLCertificateManager> store_;
    bool installed_ = false;
    std::optional<std::string> savedCertFile_;
};

}  // namespace interceptiontest
