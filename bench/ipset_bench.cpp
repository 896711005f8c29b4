// Longest-prefix lookups in IPSets of random prefixes, and memory per entry.
//
// IPv4 prefix lengths follow a routing-table-like mix (most /24, many hosts,
// some /8../23); IPv6 prefixes are /32../64 with some /128 hosts. Lookups are
// random host addresses, a quarter of them inside stored prefixes: 64k cycled
// (the cached case), and in the *Random rows 8M IPv4 or 4M IPv6 addresses
// over the whole set.
#include <benchmark/benchmark.h>

#include <array>
#include <arpa/inet.h>
#include <map>
#include <cstring>
#include <cstdio>
#include <unistd.h>
#include <memory>
#include <random>
#include <vector>

#include "IPSet.h"
#include "PrefixMix.h"

namespace {

using prefixmix::ipv4Length;
using prefixmix::ipv6Length;

constexpr size_t kProbes = 1 << 16;
// Random keys over the whole set: so many that lookups do not stay in cache.
constexpr size_t kLargeProbes4 = size_t{1} << 23;
constexpr size_t kLargeProbes6 = size_t{1} << 22;

struct Fixture {
  std::unique_ptr<IPSet> set;
  std::vector<std::array<uint8_t, 16>> probes;
  size_t bytes = 0;  // heap growth while filling
  size_t indexBytes = 0;
  std::vector<uint32_t> stored4;  // what the probes are drawn from
  std::vector<std::array<uint8_t, 16>> stored6;
};

// A probe: a quarter inside stored prefixes, the rest random.
uint32_t ipv4Probe(std::mt19937_64 &rng, const std::vector<uint32_t> &stored) {
  uint32_t a = static_cast<uint32_t>(rng());
  if (rng() % 4 == 0) a = stored[rng() % stored.size()] | (a & 0xFF);
  return htonl(a);
}

std::array<uint8_t, 16> ipv6Probe(std::mt19937_64 &rng, const std::vector<std::array<uint8_t, 16>> &stored) {
  if (rng() % 4 == 0) {
    std::array<uint8_t, 16> p = stored[rng() % stored.size()];
    p[15] = static_cast<uint8_t>(rng());
    return p;
  }
  return prefixmix::ipv6Address(rng);
}

Fixture &ipv4Fixture(size_t n) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto &slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture &f = *slot;
  std::mt19937_64 rng(n);
  size_t before = prefixmix::residentBytes();
  f.set = std::make_unique<IPSet>(nullptr, nullptr, nullptr);
  std::vector<uint32_t> stored;
  while (static_cast<size_t>(f.set->size()) < n) {
    uint32_t a = static_cast<uint32_t>(rng());
    unsigned bits = ipv4Length(rng);
    a &= bits == 0 ? 0 : ~0u << (32 - bits);
    uint32_t net = htonl(a);
    f.set->addIPv4(reinterpret_cast<uint8_t *>(&net), static_cast<int>(bits), reinterpret_cast<void *>(1), 0, 0);
    stored.push_back(a);
  }
  f.bytes = prefixmix::residentBytes() - before;
  f.indexBytes = patricia_index_bytes(&f.set->tree4);
  f.probes.resize(kProbes);
  for (auto &p : f.probes) {
    uint32_t net = ipv4Probe(rng, stored);
    memcpy(p.data(), &net, 4);
  }
  f.stored4 = std::move(stored);
  return f;
}

Fixture &ipv6Fixture(size_t n) {
  static std::map<size_t, std::unique_ptr<Fixture>> cache;
  auto &slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture &f = *slot;
  std::mt19937_64 rng(n + 6);
  size_t before = prefixmix::residentBytes();
  f.set = std::make_unique<IPSet>(nullptr, nullptr, nullptr);
  std::vector<std::array<uint8_t, 16>> stored;
  while (static_cast<size_t>(f.set->size()) < n) {
    std::array<uint8_t, 16> a = prefixmix::ipv6Address(rng);
    f.set->addIPv6(a.data(), static_cast<int>(ipv6Length(rng)), reinterpret_cast<void *>(1), 0, 0);
    stored.push_back(a);
  }
  f.bytes = prefixmix::residentBytes() - before;
  f.indexBytes = patricia_index_bytes(&f.set->tree6);
  f.probes.resize(kProbes);
  for (auto &p : f.probes) p = ipv6Probe(rng, stored);
  f.stored6 = std::move(stored);
  return f;
}

void report(benchmark::State &state, const Fixture &f, uint64_t found) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["resident_bytes_per_entry"] = static_cast<double>(f.bytes) / static_cast<double>(f.set->size());
  state.counters["index_bytes_per_entry"] = static_cast<double>(f.indexBytes) / static_cast<double>(f.set->size());
  state.counters["matched_share"] =
      static_cast<double>(found) / static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["ns_per_lookup"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Best matches over the probes in turn (a power of two of them).
template <class Probes, class Lookup>
void bestMatches(benchmark::State &state, const Fixture &f, const Probes &probes, Lookup &&lookup) {
  const size_t mask = probes.size() - 1;
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    void *data = lookup(probes[i++ & mask]);
    found += data != nullptr;
    benchmark::DoNotOptimize(data);
  }
  report(state, f, found);
}

void BM_BestMatchIPv4(benchmark::State &state) {
  Fixture &f = ipv4Fixture(static_cast<size_t>(state.range(0)));
  bestMatches(state, f, f.probes, [&](const std::array<uint8_t, 16> &p) { return f.set->bestMatchIPv4(p.data()); });
}
BENCHMARK(BM_BestMatchIPv4)->Arg(3)->Arg(1000)->Arg(100000)->Arg(1000000);

// A large probe array drawn as the cycled probes are, one at a time (tens of
// MB each): rebuilt when another set asks.
template <class Probe, class Draw>
const std::vector<Probe> &largeProbes(const Fixture &f, size_t count, uint64_t seed, Draw &&draw) {
  static const Fixture *owner = nullptr;
  static std::vector<Probe> probes;
  if (owner != &f) {
    std::vector<Probe>().swap(probes);
    std::mt19937_64 rng(static_cast<uint64_t>(f.set->size()) + seed);
    probes.resize(count);
    for (auto &p : probes) p = draw(rng);
    owner = &f;
  }
  return probes;
}

// The same lookups over random keys of the whole set, so many that they do
// not stay in cache.
void BM_BestMatchIPv4Random(benchmark::State &state) {
  Fixture &f = ipv4Fixture(static_cast<size_t>(state.range(0)));
  const auto &probes =
      largeProbes<uint32_t>(f, kLargeProbes4, 11, [&](std::mt19937_64 &rng) { return ipv4Probe(rng, f.stored4); });
  bestMatches(state, f, probes,
              [&](const uint32_t &p) { return f.set->bestMatchIPv4(reinterpret_cast<const uint8_t *>(&p)); });
}
BENCHMARK(BM_BestMatchIPv4Random)->Arg(3)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_BestMatchIPv6(benchmark::State &state) {
  Fixture &f = ipv6Fixture(static_cast<size_t>(state.range(0)));
  bestMatches(state, f, f.probes, [&](const std::array<uint8_t, 16> &p) { return f.set->bestMatchIPv6(p.data()); });
}
BENCHMARK(BM_BestMatchIPv6)->Arg(3)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_BestMatchIPv6Random(benchmark::State &state) {
  Fixture &f = ipv6Fixture(static_cast<size_t>(state.range(0)));
  const auto &probes = largeProbes<std::array<uint8_t, 16>>(
      f, kLargeProbes6, 17, [&](std::mt19937_64 &rng) { return ipv6Probe(rng, f.stored6); });
  bestMatches(state, f, probes, [&](const std::array<uint8_t, 16> &p) { return f.set->bestMatchIPv6(p.data()); });
}
BENCHMARK(BM_BestMatchIPv6Random)->Arg(3)->Arg(1000)->Arg(10000)->Arg(100000);

// Insertion and removal of one prefix in the 100k IPv6 set (prefixes already
// present are skipped, so that the set stays as it was).
void BM_AddRemoveIPv6(benchmark::State &state) {
  Fixture &f = ipv6Fixture(static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    std::array<uint8_t, 16> a;
    uint64_t hi = htobe64((0x2000ull << 48) | (rng() >> 16)), lo = rng();
    memcpy(a.data(), &hi, 8);
    memcpy(a.data() + 8, &lo, 8);
    int bits = static_cast<int>(ipv6Length(rng));
    if (f.set->findExactIPv6(a.data(), bits)) continue;
    f.set->addIPv6(a.data(), bits, reinterpret_cast<void *>(1), 0, 0);
    f.set->removeIPv6(a.data(), bits);
  }
}
BENCHMARK(BM_AddRemoveIPv6)->Arg(100000);

// The plain tree search over the same 1M set, for comparison with the index.
void BM_TreeSearchIPv4(benchmark::State &state) {
  Fixture &f = ipv4Fixture(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    prefix_t key;
    initIPv4Key(&key, f.probes[i++ & (kProbes - 1)].data(), 32);
    patricia_node_t *node = patricia_search_best2(&f.set->tree4, &key, 1);
    found += node != nullptr;
    benchmark::DoNotOptimize(node);
  }
  report(state, f, found);
}
BENCHMARK(BM_TreeSearchIPv4)->Arg(1000000);

}  // namespace

namespace {
// The lookup structure alone, without reaching the entry (hits, data).
void BM_IndexOnlyIPv4(benchmark::State &state) {
  Fixture &f = ipv4Fixture(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    uint32_t a;
    memcpy(&a, f.probes[i++ & (kProbes - 1)].data(), 4);
    patricia_node_t *node = patricia_best_ipv4(&f.set->tree4, ntohl(a), 32);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_IndexOnlyIPv4)->Arg(1000000);

// The same for IPv6 over the 100k set.
void BM_IndexOnlyIPv6(benchmark::State &state) {
  Fixture &f = ipv6Fixture(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    patricia_node_t *node = patricia_best_ipv6(&f.set->tree6, f.probes[i++ & (kProbes - 1)].data(), 128);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_IndexOnlyIPv6)->Arg(100000);

// Adding a new prefix of the routing-table mix and removing it again, in sets
// of each size (prefixes already present are skipped, so the set stays as it
// was): the upkeep of the lookup structures.
void BM_AddRemoveIPv4(benchmark::State &state) {
  Fixture &f = ipv4Fixture(static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(7);
  std::vector<std::pair<uint32_t, int>> keys;
  while (keys.size() < kProbes) {
    int bits = static_cast<int>(ipv4Length(rng));
    uint32_t net = htonl(static_cast<uint32_t>(rng()) & (~0u << (32 - bits)));
    if (!f.set->findExactIPv4(reinterpret_cast<uint8_t *>(&net), bits)) keys.emplace_back(net, bits);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto &[net, bits] = keys[i++ & (kProbes - 1)];
    auto *address = reinterpret_cast<uint8_t *>(&net);
    f.set->addIPv4(address, bits, reinterpret_cast<void *>(1), 0, 0);
    f.set->removeIPv4(address, bits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AddRemoveIPv4)->Arg(1000)->Arg(100000)->Arg(1000000);

// A set of a few prefixes (a bridge's target set).
void BM_SmallSetIPv4(benchmark::State &state) {
  Fixture &f = ipv4Fixture(3);
  size_t i = 0;
  for (auto _ : state) {
    uint32_t a;
    memcpy(&a, f.probes[i++ & (kProbes - 1)].data(), 4);
    patricia_node_t *node = patricia_best_ipv4(&f.set->tree4, ntohl(a), 32);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_SmallSetIPv4);
}  // namespace
