#pragma once
// Test-only: a certificate store that says it can issue leaves, for tests
// of the interception decision that need no real authority.

#include <optional>
#include <string>

#include "QVSSLManager.h"

struct QVIssuingStoreForTests : QVSSLAuthorityStore {
    void configWithCertificateFolder(const std::string&) override {}
    void configWithP12(const std::string&, const std::string&) override {}
    void cleanConfig() override {}
    bool couldWork() const override { return true; }
    // It claims to issue but has no authority: no leaf, no files.
    std::optional<std::string> selfSignCertificate(x509_st*) override { return std::nullopt; }
    CertificatePaths getCertificateAndPKeyPathFromFilename(const std::string&) const override {
        return {};
    }
};
