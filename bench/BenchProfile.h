#pragma once
// The large profile the profile benchmarks read and write: 500 proxies of
// four kinds, 20 groups, 10,000 rules of the common kinds, a secret to
// redact and comment lines for the source-preserving writer to keep.

#include <string>

inline std::string generatedProfile(size_t* lineCount) {
    std::string p;
    size_t lines = 0;
    auto add = [&](const std::string& l) {
        p += l;
        p += '\n';
        ++lines;
    };
    add("# generated");
    add("[General]");
    add("loglevel = warning");
    add("dns-server = 192.0.2.53, 198.51.100.53");
    add("skip-proxy = 127.0.0.1, 192.168.0.0/16, localhost");
    add("http-auth = user:secret");
    add("");
    add("[Proxy]");
    for (int i = 0; i < 500; ++i) {
        switch (i % 4) {
            case 0:
                add("SS " + std::to_string(i) + " = ss, ss" + std::to_string(i) +
                    ".bench.example.test, 8388, aes-128-gcm, password" + std::to_string(i));
                break;
            case 1:
                add("TR " + std::to_string(i) + " = trojan, tr" + std::to_string(i) +
                    ".bench.example.test, 443, password=pw" + std::to_string(i) +
                    ", sni=tr.bench.example.test");
                break;
            case 2:
                add("VM " + std::to_string(i) + " = vmess, vm" + std::to_string(i) +
                    ".bench.example.test, 443, uuid=00000000-1111-2222-3333-444444444444, "
                    "tls=true, ws=true, ws-path=/ws");
                break;
            default:
                add("HT " + std::to_string(i) + " = http, ht" + std::to_string(i) +
                    ".bench.example.test, 3128, user, pass");
        }
    }
    add("");
    add("[Proxy Group]");
    add("Proxy = select, Auto, Fallback, DIRECT");
    add("Auto = url-test, include-all-proxies=true, interval=600");
    add("Fallback = fallback, SS 0, TR 1, VM 2, HT 3");
    for (int g = 0; g < 17; ++g) {
        std::string line = "Group " + std::to_string(g) + " = select";
        for (int m = 0; m < 20; ++m) {
            int i = (g * 20 + m) % 500;
            static const char* const kPrefix[] = {"SS ", "TR ", "VM ", "HT "};
            line += ", " + std::string(kPrefix[i % 4]) + std::to_string(i);
        }
        add(line);
    }
    add("");
    add("[Rule]");
    static const char* const kPolicies[] = {"Proxy", "DIRECT", "REJECT", "Auto", "Group 3"};
    for (int r = 0; r < 10000; ++r) {
        const char* policy = kPolicies[r % 5];
        if (r % 500 == 0) add("# block " + std::to_string(r / 500));
        switch (r % 5) {
            case 0:
                add("DOMAIN-SUFFIX,site" + std::to_string(r) + ".bench.example.test," + policy);
                break;
            case 1:
                add("DOMAIN,api" + std::to_string(r) + ".bench.example.test," + policy);
                break;
            case 2:
                add("DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + policy);
                break;
            case 3:
                add("IP-CIDR,10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) +
                    ".0/24," + policy + ",no-resolve");
                break;
            default:
                add("DOMAIN-SUFFIX,cdn" + std::to_string(r) + ".bench.example.test," + policy);
        }
    }
    add("FINAL,Proxy");
    *lineCount = lines;
    return p;
}
