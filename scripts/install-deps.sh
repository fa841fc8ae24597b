#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # lwIP is built from Debian's source package (apt-get source, dpkg-source, patch)
  dpkg-dev patch
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev zlib1g-dev libssl-dev libicu-dev
  libsodium-dev libmaxminddb-dev nettle-dev
  libpng-dev
  libjq-dev libonig-dev
  # body rewrites: the jq 1.6 command line and jsonpath-rw as references
  # that jq programs and JSON paths are compared against
  jq python3-jsonpath-rw
  # record database and the diagnostics archive; the archive tests open it with unzip and Python
  libsqlite3-dev libminizip-dev unzip python3
  # the HAR export test checks the document against a HAR 1.2 JSON schema
  python3-jsonschema
  # rule-set indexes, and rule-provider payloads in YAML
  libyaml-dev
  # YAML profile import benchmark: PyYAML's libyaml loader is the reference parse
  python3-yaml
  # HTTP machinery: response framing, and real peers for its tests and benchmarks
  libhttp-parser-dev nginx-light curl wrk
  # TLS terminated by nginx in front of a plain echo (stream module)
  libnginx-mod-stream
  # socket layer tests: test CAs and a TLS peer (s_server)
  openssl
  # control-channel tests: raw bytes to the channel's sockets
  socat
  # ping tests: a network namespace of their own (ip)
  iproute2
  # TUN ICMP tests: ping as the client, tcpdump watching the far side of the
  # egress, and scapy as an independent reader of the echo replies and the
  # ICMPv6 messages the stack builds
  iputils-ping tcpdump python3-scapy
  # TUN benchmark: single-stream throughput through the TUN stack beside the
  # bare link
  iperf3
  # resolver tests and benchmarks: a DNS server and two DNS clients as peers;
  # dnsdist in front of dnsmasq for DNS over TLS and over HTTPS; HTTP/2 for
  # the DNS-over-HTTPS client
  dnsmasq bind9-dnsutils knot-dnsutils dnsdist libnghttp2-dev
  # outbound adapter tests: real SOCKS5 servers for relay chains
  dante-server microsocks
  # Shadowsocks tests: the reference server, simple-obfs in front of it, the
  # WebSocket plug-in (Mux.Cool inside a WebSocket), and b3sum to check our
  # BLAKE3 build against
  shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin b3sum
  # upstream proxy tests: HTTP and HTTPS proxies, Trojan servers and clients
  tinyproxy squid nghttp2-proxy trojan v2ray
  # SSH outbound: the SSH library, and OpenSSH's server and client as test
  # peer and benchmark baseline (ssh -W)
  libssh2-1-dev openssh-server openssh-client
  # local listener tests: a real browser loading a page through them
  chromium
  # a second browser ClientHello for the fingerprint tests
  firefox-esr
  # web console tests: Chromium driven over its DevTools protocol, screenshots
  # compared with approved ones, and the fonts their Chinese, Japanese,
  # Korean and Arabic texts are drawn with
  python3-websockets imagemagick fonts-wqy-microhei fonts-kacst
  # TLS 1.3 engine tests: a second independent TLS 1.3 server beside OpenSSL's
  gnutls-bin
  # system network monitor: NetworkManager's Wi-Fi state over D-Bus (sd-bus);
  # its tests run a private bus with a stand-in NetworkManager in Python
  libsystemd-dev dbus python3-dbus python3-gi
  # interception CA: trusted for browsers through the user's NSS database
  # (certutil); update-ca-certificates (ca-certificates) for the system store
  libnss3-tools ca-certificates
  # interception benchmark: mitmproxy's mitmdump as the baseline
  mitmproxy
  # HTTP/2 interception: nghttpd as an HTTP/2 origin, nghttp and h2load as
  # clients, a gRPC echo server whose status trailers must come through, and
  # an HTTP/2 client that retries what a GOAWAY left unanswered
  nghttp2-server nghttp2-client python3-grpcio python3-h2
  # control API egress probe: coturn as a STUN-only server on the test's own link
  coturn
  # ML-KEM and HPKE tests: node runs independent implementations from npm
  nodejs
  # WireGuard protocol tests: an independent userspace peer in a namespace;
  # device tests: wg derives keys and reads and writes configuration text
  # over a UAPI socket of the test's own
  wireguard-go wireguard-tools
  # QUIC and HTTP/3 tests: caddy (quic-go) as an HTTP/3 server
  caddy
  # QPACK tests: quic-go's QPACK package, built with Go, as an independent codec
  golang-go golang-github-marten-seemann-qpack-dev
)

# QUIC: ngtcp2 1.x with its GnuTLS crypto layer and nghttp3 1.x (for QPACK),
# from bookworm-backports (bookworm has only 0.12 and 0.8, an older API). Its
# client and server programs (gtlsclient, gtlsserver) come from there too, so
# they and the library are one version. gtlsclient is also the real QUIC
# client whose first Initials the UDP relay's QUIC reader reads.
backports=(libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev ngtcp2-client ngtcp2-server)
backports_min=1.8

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

missing_backports=()
for p in "${backports[@]}"; do
  v=$(dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null || true)
  if [[ "$v" != *"ok installed"* ]] || dpkg --compare-versions "${v##* }" lt "$backports_min"; then
    missing_backports+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ] || [ ${#missing_backports[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#missing_backports[@]} -ne 0 ]; then
    bash "$(dirname "$0")/add-apt-entry.sh" deb bookworm-backports
  fi
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  if [ ${#missing[@]} -ne 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ ${#missing_backports[@]} -ne 0 ]; then
    echo "install-deps: installing ${missing_backports[*]} from bookworm-backports"
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      -t bookworm-backports "${missing_backports[@]}"
  fi
fi

# The BLAKE3 C sources are not a package of their own: they are taken out of
# librust-blake3-dev here, once, so that configuring a build needs no network.
bash "$(dirname "$0")/fetch-blake3.sh"

# lwIP is built from Debian's source package, unpacked here once for the same
# reason (scripts/fetch-lwip.sh).
bash "$(dirname "$0")/fetch-lwip.sh"

# The ML-KEM and HPKE tests compare with independent implementations from the
# npm registry. They are installed once into build/npm (outside the tree's
# sources), so that the tests run offline.
root=$(cd "$(dirname "$0")/.." && pwd)
oracles=(@noble/post-quantum@0.7.1 @hpke/core@1.10.1 @hpke/dhkem-x25519@1.8.1
  @hpke/chacha20poly1305@1.8.1)
missing_oracles=()
for oracle in "${oracles[@]}"; do
  if [ ! -f "$root/build/npm/node_modules/${oracle%@*}/package.json" ]; then
    missing_oracles+=("$oracle")
  fi
done
if [ ${#missing_oracles[@]} -gt 0 ]; then
  # Debian packages npm apart from nodejs; other nodejs builds bring it along.
  if ! command -v npm >/dev/null; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends npm
  fi
  echo "install-deps: installing ${missing_oracles[*]} into $root/build/npm"
  if ! npm install --no-audit --no-fund --prefix "$root/build/npm" "${oracles[@]}"; then
    echo "install-deps: npm could not install ${oracles[*]}" >&2
    exit 1
  fi
fi
