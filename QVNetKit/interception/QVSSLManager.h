#pragma once
// The interception switchboard: the switches of the running profile's [MITM]
// section, the host lists, and the one question every connection that could
// be decrypted asks: this host, on this port (and, where known, this request
// path), intercepted or not? It keeps no per-connection state; a connection
// handed to a middler keeps the choices it was made with.
//
// The certificate authority lives in the certificate store. The switchboard
// only passes the profile's folder and CA text on to it and asks it whether
// it can issue leaves; until a store is installed nothing is intercepted.
// Thread-safe: lists are replaced whole, so a decision sees either the old
// or the new list.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;  // X509

// What the switchboard and the TLS middlers need of the certificate store.
class QVSSLAuthorityStore {
public:
    virtual ~QVSSLAuthorityStore() = default;
    // The root folder of the stored leaves.
    virtual void configWithCertificateFolder(const std::string& folder) = 0;
    // Loads the CA from PKCS#12 text (base64) and its passphrase.
    virtual void configWithP12(const std::string& p12, const std::string& password) = 0;
    // Forgets the CA; the root folder is kept.
    virtual void cleanConfig() = 0;
    // Whether a CA is loaded and its folder is ready, so leaves can be issued.
    virtual bool couldWork() const = 0;

    // The file-name stem of the leaf that stands in for the origin's
    // certificate (made now when there is none; the caller keeps `origin`);
    // nullopt when no leaf can be issued. A store that issues nothing
    // answers nullopt.
    virtual std::optional<std::string> selfSignCertificate(x509_st* origin) {
        (void)origin;
        return std::nullopt;
    }
    struct CertificatePaths {
        std::string cert;
        std::string pkey;
    };
    // Where the leaf of a stem and its key are stored; empty paths for a
    // store that issues nothing.
    virtual CertificatePaths getCertificateAndPKeyPathFromFilename(const std::string& stem) const {
        (void)stem;
        return {};
    }
};

class QVSSLManager {
public:
    using Hosts = std::vector<std::string>;

    static QVSSLManager& sharedInstance();
    static int64_t logSection();  // MitM

    // The certificate store the engine uses; none (the start state) means no
    // usable authority. Kept across cleanAll.
    void setCertificateStore(std::shared_ptr<QVSSLAuthorityStore> store);
    std::shared_ptr<QVSSLAuthorityStore> certificateStore() const;

    // The interception host list ("hostname"); nullopt until one is set.
    std::optional<Hosts> applyHosts() const;
    void setMitMHosts(std::optional<Hosts> hosts);
    void setMitMHosts(const Hosts& hosts) { setMitMHosts(std::optional<Hosts>(hosts)); }
    // Removes every entry equal to one of `hosts`; nothing when no list is set.
    void removeMitMHosts(const Hosts& hosts);
    // The patterns that are never intercepted ("hostname-disabled").
    std::optional<Hosts> disabledHosts() const;
    void setDisabledHosts(std::optional<Hosts> hosts);
    void setDisabledHosts(const Hosts& hosts) { setDisabledHosts(std::optional<Hosts>(hosts)); }

    bool enable() const { return enable_.load(); }
    void setEnable(bool on) { enable_ = on; }
    // The run-time name of the master switch.
    bool mitmEnabled() const { return enable(); }
    void setMitmEnabled(bool on) { setEnable(on); }
    bool skipCertVerify() const { return skipCertVerify_.load(); }
    void setSkipCertVerify(bool on) { skipCertVerify_ = on; }
    bool h2Enabled() const { return h2Enabled_.load(); }
    void setH2Enabled(bool on) { h2Enabled_ = on; }
    // QUIC to intercepted hosts is refused so that clients fall back to TCP.
    bool autoQUICBlock() const { return autoQUICBlock_.load(); }
    void setAutoQUICBlock(bool on) { autoQUICBlock_ = on; }

    // Passed on to the certificate store.
    void configWithSSLTempFolder(const std::string& folder);
    // Passed on only when both are non-empty; otherwise a warning and the
    // store keeps what it has.
    void setP12String(const std::string& p12, const std::string& password);

    // The interception decision. A missing or empty path stands for "not
    // known" (a CONNECT or a TUN flow).
    bool shouldMitM(std::string_view host, int64_t port) const;
    bool shouldMitM(std::string_view host, int64_t port,
                    std::optional<std::string_view> path) const;

    // Back to the start state; the store forgets its CA.
    void cleanAll();

private:
    QVSSLManager() = default;

    mutable std::mutex lock_;
    std::shared_ptr<const Hosts> domains_;
    std::shared_ptr<const Hosts> disabledHosts_;
    std::shared_ptr<QVSSLAuthorityStore> store_;
    std::atomic<bool> enable_{false};
    std::atomic<bool> skipCertVerify_{false};
    std::atomic<bool> h2Enabled_{true};
    std::atomic<bool> autoQUICBlock_{false};
};
