#pragma once
// TLS 1.3 peers shared by the transports' tests and benchmarks: nginx
// speaking TLS 1.3 only on loopback with the test CA's server certificate,
// and the test CA trusted by this process's TLS clients for a scope.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "QVSSLUtils.h"
#include "SocketTestPeers.h"

namespace tls13test {

// nginx serving `www/` over TLS 1.3 only; with `streamTo`, also a TLS 1.3
// stream port whose bytes go to that loopback port. Stopped by PID.
class Nginx {
public:
    explicit Nginx(const sockettest::TestPKI& pki, uint16_t streamTo = 0)
        : port_(sockettest::freePort()), streamPort_(streamTo ? sockettest::freePort() : 0) {
        www_ = dir_.file("www");
        std::filesystem::create_directories(www_);
        const std::string conf = dir_.file("nginx.conf");
        const std::string tls = "    ssl_protocols TLSv1.3;\n    ssl_certificate " +
                                pki.serverChain + ";\n    ssl_certificate_key " + pki.serverKey +
                                ";\n";
        std::ofstream out(conf);
        if (streamTo) out << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
        out << "daemon off;\nmaster_process off;\nuser root;\n"
            << "pid " << dir_.file("nginx.pid") << ";\n"
            << "error_log " << dir_.file("error.log") << " warn;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n"
            << "  access_log off;\n"
            << "  client_body_temp_path " << dir_.file("body") << ";\n"
            << "  proxy_temp_path " << dir_.file("proxy") << ";\n"
            << "  fastcgi_temp_path " << dir_.file("fcgi") << ";\n"
            << "  uwsgi_temp_path " << dir_.file("uwsgi") << ";\n"
            << "  scgi_temp_path " << dir_.file("scgi") << ";\n"
            << "  types { application/octet-stream bin; text/plain txt; }\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << port_ << " ssl;\n"
            << tls << "    root " << www_ << ";\n"
            << "  }\n}\n";
        if (streamTo)
            out << "stream {\n  server {\n    listen 127.0.0.1:" << streamPort_ << " ssl;\n"
                << tls << "    proxy_pass 127.0.0.1:" << streamTo << ";\n  }\n}\n";
        out.close();
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"nginx", "-p", dir_.path(), "-c", conf, "-e",
                                     dir_.file("error.log")},
            dir_.file("stdout.log"));
        ready_ = process_->started() && sockettest::waitUntil([this] {
                     return sockettest::canConnect(port_) &&
                            (!streamPort_ || sockettest::canConnect(streamPort_));
                 });
    }
    static bool available() { return sockettest::programAvailable("nginx"); }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    uint16_t streamPort() const { return streamPort_; }
    void put(const std::string& name, const std::string& content) const {
        std::ofstream(www_ + "/" + name, std::ios::binary) << content;
    }

private:
    sockettest::TempDir dir_;
    std::string www_;
    const uint16_t port_, streamPort_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// The test CA trusted by this process's TLS clients while it lives; the
// trust found before comes back after.
class TrustedPKI {
public:
    TrustedPKI() {
        if (!pki.ok) return;
        if (const char* old = getenv("SSL_CERT_FILE")) previous_ = old;
        setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }
    ~TrustedPKI() {
        if (previous_)
            setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }
    TrustedPKI(const TrustedPKI&) = delete;
    TrustedPKI& operator=(const TrustedPKI&) = delete;
    sockettest::TestPKI pki;

private:
    std::optional<std::string> previous_;
};

}  // namespace tls13test
