// Address-block matching and address-text parsing, per operation.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "QVNetworkUtils.h"
#include "cidr_addr.h"

namespace {

cidr_addr_ptr parse(const char* text) { return cidr_addr_ptr(cidr_addr_parse(text)); }

// One candidate against one block: the inner step of rule matching.
void BM_ContainsIPv4(benchmark::State& state) {
    auto block = parse("198.18.0.0/15");
    auto inside = parse("198.19.12.34");
    for (auto _ : state) benchmark::DoNotOptimize(cidr_addr_contains(block.get(), inside.get()));
}
BENCHMARK(BM_ContainsIPv4);

void BM_ContainsIPv6(benchmark::State& state) {
    auto block = parse("2001:db8:1234::/77");
    auto inside = parse("2001:db8:1234:0:7:1:2:3");
    for (auto _ : state) benchmark::DoNotOptimize(cidr_addr_contains(block.get(), inside.get()));
}
BENCHMARK(BM_ContainsIPv6);

// One destination text against 256 blocks, as a rule list walks them; the
// address record is converted once per distinct text.
void BM_ContainIPText256Blocks(benchmark::State& state) {
    std::vector<cidr_addr_ptr> blocks;
    for (int i = 0; i < 256; ++i)
        blocks.push_back(parse(("10." + std::to_string(i) + ".0.0/16").c_str()));
    const std::string ip = "10.255.3.4";
    for (auto _ : state) {
        int hits = 0;
        for (const auto& b : blocks) hits += QVNetworkUtils::LIBCIDR_IPCIDR(b.get(), ip);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ContainIPText256Blocks);

// A new destination every call: conversion plus one containment test.
void BM_ContainIPTextUncached(benchmark::State& state) {
    auto block = parse("198.18.0.0/15");
    const std::string ips[2] = {"198.18.0.1", "203.0.113.9"};
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(QVNetworkUtils::LIBCIDR_IPCIDR(block.get(), ips[i++ & 1]));
}
BENCHMARK(BM_ContainIPTextUncached);

void parseBench(benchmark::State& state, const char* text) {
    for (auto _ : state) {
        cidr_addr* r = cidr_addr_parse(text);
        benchmark::DoNotOptimize(r);
        cidr_addr_free(r);
    }
}
BENCHMARK_CAPTURE(parseBench, ipv4_address, "203.0.113.77");
BENCHMARK_CAPTURE(parseBench, ipv4_prefix, "198.18.0.0/15");
BENCHMARK_CAPTURE(parseBench, ipv4_netmask, "10.0.0.0/255.255.0.0");
BENCHMARK_CAPTURE(parseBench, ipv6_address, "2001:db8:85a3::8a2e:370:7334");
BENCHMARK_CAPTURE(parseBench, ipv6_prefix, "2001:db8::/32");
BENCHMARK_CAPTURE(parseBench, ipv4_reverse, "77.113.0.203.in-addr.arpa");

void BM_IsIPv6Text(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(QVNetworkUtils::isIPv6("[2001:db8::1]"));
}
BENCHMARK(BM_IsIPv6Text);

void BM_IPCIDRText(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(QVNetworkUtils::IPCIDR("10.0.0.0/8", "10.200.3.4"));
}
BENCHMARK(BM_IPCIDRText);

}  // namespace
