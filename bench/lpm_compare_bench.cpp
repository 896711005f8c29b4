// IPSet's longest-prefix lookups and memory against DPDK's, over the same
// prefixes and the same keys in one run: rte_lpm, and rte_fib (the same
// DIR-24-8 tables with its prefixes kept in a tree), for IPv4; rte_lpm6 for
// IPv6.
//
// Sets: IPv4 of 1k, 100k, 300k and 1M prefixes in the routing-table-like mix
// of ipset_bench ("routing"), and as random /32 hosts ("hosts": what the
// dynamic blacklist holds during a random-source flood); IPv6 of 100k in the
// mix of ipset_bench. Keys: 8M random IPv4 or 4M random IPv6 addresses, a
// quarter of them inside stored prefixes ("random": lookups do not stay in
// cache), and 64k such keys cycled ("cycled": the cached case).
//
// Prefix i holds the value i + 1 in every table. Before a set's rows run,
// every key's value from IPSet is compared with each peer's, through each call
// the rows make; a difference (found by one only, or another value) is an
// error: the peer's rows fail and the program exits with 1.
//
// Memory. IPSet: the growth of the resident memory while it is filled. A set
// is built when its first row runs and freed when the next set is built; its
// prefixes and keys are made first, and malloc_trim hands every free page of
// the heap back to the kernel before the count starts, so memory an earlier
// set freed cannot be reused unseen: only pages touched for the first time
// count. DPDK: the bytes the table allocated on a heap of its own, on memory
// with transparent huge pages that is all resident, as DPDK's hugepages are
// (lpm_compare_dpdk.cpp).
//
// rte_lpm's adds scan its rule table and its tbl8 groups from the start, so
// its build time grows with the square of the set (here 30 s for 100k hosts
// or 300k routing prefixes, 6 min for 300k hosts, 8 min for 1M routing
// prefixes, about an hour for 1M hosts): its rows stop at --lpm_max_prefixes
// (default 100000); rte_fib's rows cover every size.
//
// After the rows, a table per set and keys: IPSet beside each peer, with ns
// per lookup (the median over --benchmark_repetitions), the 99.9th percentile of single lookups timed one by one,
// resident bytes per entry, build time, and the ratios IPSet / peer.
#include <arpa/inet.h>
#include <malloc.h>
#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>

#include "IPSet.h"
#include "LpmCompare.h"
#include "PrefixMix.h"

namespace {

using namespace lpmcompare;

constexpr size_t kRandomKeys4 = size_t{1} << 23;
constexpr size_t kRandomKeys6 = size_t{1} << 22;
constexpr size_t kCycledKeys = size_t{1} << 16;
constexpr size_t kTimedKeys = size_t{1} << 20;  // single lookups timed one by one per row

enum Keys { kRandom, kCycled };
const char *const kKeysName[] = {"random", "cycled"};

int failures = 0;

// One table of a set: what building it cost, and why its rows fail if they do.
struct Entry {
  Build build;
  std::string error;
};

void fail(Entry &entry, const std::string &error) {
  fprintf(stderr, "lpm_compare_bench: error: %s\n", error.c_str());
  failures++;
  if (entry.error.empty()) entry.error = error;
}

std::string sizeText(size_t n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

template <class T>
void drop(T &v) {
  T().swap(v);
}

uint32_t hostMask(unsigned bits) { return bits == 0 ? 0 : ~0u << (32 - bits); }

// The prefix bits of an IPv6 prefix of that length inside one address byte.
uint8_t byteMask(unsigned bits, unsigned byte) {
  unsigned inside = bits > 8 * byte ? std::min(8u, bits - 8 * byte) : 0;
  return static_cast<uint8_t>(0xFF00u >> inside);
}

// The first bits of prefix, the rest of address.
Address6 within(const Address6 &prefix, unsigned bits, Address6 address) {
  for (unsigned byte = 0; byte < 16; ++byte) {
    uint8_t m = byteMask(bits, byte);
    address[byte] = static_cast<uint8_t>((prefix[byte] & m) | (address[byte] & ~m));
  }
  return address;
}

// n distinct prefixes; draw(rng) gives the next one, host bits clear.
template <class Prefix, class Draw, class Key>
std::vector<Prefix> distinct(size_t n, uint64_t seed, Draw &&draw, Key &&key) {
  std::mt19937_64 rng(seed);
  std::vector<Prefix> prefixes;
  std::set<decltype(key(draw(rng)))> seen;
  while (prefixes.size() < n) {
    Prefix p = draw(rng);
    if (seen.insert(key(p)).second) prefixes.push_back(p);
  }
  return prefixes;
}

// The seed of ipset_bench for the routing mix and IPv6: the same prefixes as
// its sets of the same size.
std::vector<Prefix4> prefixes4(size_t n, bool hosts) {
  return distinct<Prefix4>(
      n, hosts ? n + 2 : n,
      [hosts](std::mt19937_64 &rng) {
        uint32_t a = static_cast<uint32_t>(rng());
        unsigned bits = hosts ? 32 : prefixmix::ipv4Length(rng);
        return Prefix4{a & hostMask(bits), static_cast<uint8_t>(bits)};
      },
      [](const Prefix4 &p) { return uint64_t{p.address} << 8 | p.bits; });
}

std::vector<Prefix6> prefixes6(size_t n) {
  return distinct<Prefix6>(
      n, n + 6,
      [](std::mt19937_64 &rng) {
        Address6 a = prefixmix::ipv6Address(rng);
        unsigned bits = prefixmix::ipv6Length(rng);
        return Prefix6{within(a, bits, Address6{}), static_cast<uint8_t>(bits)};
      },
      [](const Prefix6 &p) { return std::make_pair(p.address, p.bits); });
}

// Random addresses, a quarter of them inside stored prefixes (random host bits).
std::vector<uint32_t> keys4(const std::vector<Prefix4> &stored, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> keys(count);
  for (auto &key : keys) {
    uint32_t a = static_cast<uint32_t>(rng());
    if (rng() % 4 == 0) {
      const Prefix4 &p = stored[rng() % stored.size()];
      a = p.address | (a & ~hostMask(p.bits));
    }
    key = htonl(a);
  }
  return keys;
}

std::vector<Address6> keys6(const std::vector<Prefix6> &stored, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Address6> keys(count);
  for (auto &key : keys) {
    key = prefixmix::ipv6Address(rng);
    if (rng() % 4 == 0) {
      const Prefix6 &p = stored[rng() % stored.size()];
      key = within(p.address, p.bits, key);
    }
  }
  return keys;
}

std::string text(uint32_t key) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &key, text, sizeof(text));
  return text;
}

std::string text(const Address6 &key) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, key.data(), text, sizeof(text));
  return text;
}

std::string text(const Prefix4 &p) { return text(htonl(p.address)) + "/" + std::to_string(p.bits); }
std::string text(const Prefix6 &p) { return text(p.address) + "/" + std::to_string(p.bits); }

bool covers(const Prefix4 &p, uint32_t key) { return (ntohl(key) & hostMask(p.bits)) == p.address; }
bool covers(const Prefix6 &p, const Address6 &key) { return within(p.address, p.bits, key) == key; }

// Fills a new set with add(set, i) for i < count, counting its resident growth.
template <class Add>
Build fillSet(std::unique_ptr<IPSet> *set, size_t count, Add &&add) {
  Build build;
  malloc_trim(0);
  size_t before = prefixmix::residentBytes();
  auto start = std::chrono::steady_clock::now();
  *set = std::make_unique<IPSet>(nullptr, nullptr, nullptr);
  for (size_t i = 0; i < count; ++i) {
    if (add(**set, i) != 0) {
      build.error = "IPSet: add of prefix " + std::to_string(i) + " failed";
      return build;
    }
  }
  build.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t after = prefixmix::residentBytes();
  build.bytes = after > before ? after - before : 0;
  if (static_cast<size_t>((*set)->size()) != count)
    build.error = "IPSet holds " + std::to_string((*set)->size()) + " entries for " + std::to_string(count) +
                  " distinct prefixes";
  return build;
}

void *dataOf(size_t i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1)); }
uint32_t valueOf(void *data) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)); }

// Records on the peer's entry how its values differ from IPSet's, if they do,
// with the first key that differs and the longest prefix covering it by a
// scan of them all.
template <class Prefix, class Key>
void compare(Entry &entry, const std::string &peer, const std::string &set, Keys keys,
             const std::vector<Prefix> &prefixes, const std::vector<Key> &keyList, const std::vector<uint32_t> &mine,
             const std::vector<uint32_t> &theirs) {
  size_t foundByOne = 0, otherValue = 0, first = mine.size();
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i] == theirs[i]) continue;
    ((mine[i] == 0) != (theirs[i] == 0) ? foundByOne : otherValue)++;
    if (first == mine.size()) first = i;
  }
  if (first == mine.size()) return;
  const Key &key = keyList[first];
  uint32_t longest = 0;
  for (size_t i = 0; i < prefixes.size(); ++i)
    if (covers(prefixes[i], key) && (longest == 0 || prefixes[i].bits > prefixes[longest - 1].bits))
      longest = static_cast<uint32_t>(i + 1);
  auto name = [&](uint32_t value) {
    if (value == 0) return std::string("none");
    return value <= prefixes.size() ? text(prefixes[value - 1]) : "value " + std::to_string(value);
  };
  fail(entry, peer + " disagrees with IPSet (" + set + ", " + kKeysName[keys] + " keys) on " +
                  std::to_string(foundByOne + otherValue) + " of " + std::to_string(mine.size()) + " keys (" +
                  std::to_string(foundByOne) + " found by one only, " + std::to_string(otherValue) +
                  " other prefixes); first " + text(key) + ": IPSet " + name(mine[first]) + ", " + peer + " " +
                  name(theirs[first]) + ", longest covering prefix " + name(longest));
}

// The set built last: freed when another is built.
std::function<void()> releaseCurrent = [] {};

struct Set4 {
  Set4(const char *mix, size_t n, bool withLpm) : mix(mix), n(n), withLpm(withLpm) {}

  const char *mix;  // "routing" or "hosts"
  size_t n;
  bool withLpm;
  std::vector<Prefix4> prefixes;
  std::vector<uint32_t> keys[2];  // network order
  std::unique_ptr<IPSet> set;
  rte_lpm *lpm = nullptr;
  rte_fib *fib = nullptr;
  Entry ipset, lpmEntry, fibEntry;
  bool built = false;

  std::string label() const { return std::string("IPv4 ") + mix + " " + sizeText(n); }
  std::string tag() const { return std::string("IPv4/") + mix + "/" + std::to_string(n); }
};

struct Set6 {
  explicit Set6(size_t n) : n(n) {}

  size_t n;
  std::vector<Prefix6> prefixes;
  std::vector<Address6> keys[2];
  std::unique_ptr<IPSet> set;
  rte_lpm6 *lpm = nullptr;
  Entry ipset, lpmEntry;
  bool built = false;

  std::string label() const { return "IPv6 mix " + sizeText(n); }
  std::string tag() const { return "IPv6/mix/" + std::to_string(n); }
};

uint32_t setValue(IPSet &set, const uint32_t &key) {
  return valueOf(set.bestMatchIPv4(reinterpret_cast<const uint8_t *>(&key)));
}
uint32_t setValue(IPSet &set, const Address6 &key) { return valueOf(set.bestMatchIPv6(key.data())); }

// IPSet's value of every key.
template <class Key>
std::vector<uint32_t> setValues(IPSet &set, const std::vector<Key> &keys) {
  return valuesOf(keys.size(), 1, [&](size_t i, size_t, uint32_t *value) { *value = setValue(set, keys[i]); });
}

template <class Set>
void releaseSet(Set &s) {
  s.set.reset();
  dpdk::release(s.lpm);
  s.lpm = nullptr;
  drop(s.prefixes);
  for (auto &k : s.keys) drop(k);
  s.built = false;
}

void release(Set4 &s) {
  releaseSet(s);
  dpdk::release(s.fib);
  s.fib = nullptr;
}

void release(Set6 &s) { releaseSet(s); }

// Built before its first row: the prefixes and keys first, then each table
// (IPSet first), then the peers' values against IPSet's.
void build(Set4 &s) {
  if (s.built) return;
  releaseCurrent();
  releaseCurrent = [&s] { release(s); };
  s.built = true;
  s.prefixes = prefixes4(s.n, std::string(s.mix) == "hosts");
  s.keys[kRandom] = keys4(s.prefixes, kRandomKeys4, s.n + 100);
  s.keys[kCycled] = keys4(s.prefixes, kCycledKeys, s.n + 200);
  s.ipset.build = fillSet(&s.set, s.prefixes.size(), [&](IPSet &set, size_t i) {
    uint32_t net = htonl(s.prefixes[i].address);
    return set.addIPv4(reinterpret_cast<const uint8_t *>(&net), s.prefixes[i].bits, dataOf(i), 0, 0);
  });
  if (!s.ipset.build.error.empty()) fail(s.ipset, s.label() + ": " + s.ipset.build.error);
  if (s.withLpm) {
    s.lpm = dpdk::buildLpm("lpm_" + std::string(s.mix) + std::to_string(s.n), s.prefixes, &s.lpmEntry.build);
    if (!s.lpm) fail(s.lpmEntry, s.lpmEntry.build.error);
  }
  s.fib = dpdk::buildFib("fib_" + std::string(s.mix) + std::to_string(s.n), s.prefixes, &s.fibEntry.build);
  if (!s.fib) fail(s.fibEntry, s.fibEntry.build.error);
  for (Keys k : {kRandom, kCycled}) {
    const auto &keys = s.keys[k];
    std::vector<uint32_t> mine = setValues(*s.set, keys);
    for (size_t perCall : {size_t{1}, kBulk}) {
      const std::string call = perCall == 1 ? "" : " bulk";
      if (s.lpm)
        compare(s.lpmEntry, "rte_lpm" + call, s.label(), k, s.prefixes, keys, mine, dpdk::values(s.lpm, keys, perCall));
      if (s.fib)
        compare(s.fibEntry, "rte_fib" + call, s.label(), k, s.prefixes, keys, mine, dpdk::values(s.fib, keys, perCall));
    }
  }
}

void build(Set6 &s) {
  if (s.built) return;
  releaseCurrent();
  releaseCurrent = [&s] { release(s); };
  s.built = true;
  s.prefixes = prefixes6(s.n);
  s.keys[kRandom] = keys6(s.prefixes, kRandomKeys6, s.n + 100);
  s.keys[kCycled] = keys6(s.prefixes, kCycledKeys, s.n + 200);
  s.ipset.build = fillSet(&s.set, s.prefixes.size(), [&](IPSet &set, size_t i) {
    return set.addIPv6(s.prefixes[i].address.data(), s.prefixes[i].bits, dataOf(i), 0, 0);
  });
  if (!s.ipset.build.error.empty()) fail(s.ipset, s.label() + ": " + s.ipset.build.error);
  s.lpm = dpdk::buildLpm6("lpm6_" + std::to_string(s.n), s.prefixes, &s.lpmEntry.build);
  if (!s.lpm) fail(s.lpmEntry, s.lpmEntry.build.error);
  for (Keys k : {kRandom, kCycled}) {
    const auto &keys = s.keys[k];
    std::vector<uint32_t> mine = setValues(*s.set, keys);
    for (size_t perCall : {size_t{1}, kBulk})
      if (s.lpm)
        compare(s.lpmEntry, perCall == 1 ? "rte_lpm6" : "rte_lpm6 bulk", s.label(), k, s.prefixes, keys, mine,
                dpdk::values(s.lpm, keys, perCall));
  }
}

// One row's figures, for the table after the run.
struct Row {
  Row(std::string set, Keys keys, std::string table)
      : set(std::move(set)), keys(keys), table(std::move(table)) {}

  std::string set;
  Keys keys;
  std::string table;
  bool ran = false;
  bool timed = false;  // single-key calls: lookups also timed one by one
  // ns per lookup of the runs with the most iterations: the measured ones,
  // where the framework's first runs only size the iteration count (one per
  // repetition).
  std::vector<double> ns;
  int64_t iterations = 0;
  Tail tail;
  double bytesPerEntry = 0;
  double buildSeconds = 0;
  std::string error;
};
std::deque<Row> rows;

template <class Set, class Key>
using RunRow = std::function<Loop(benchmark::State &, Set &, const std::vector<Key> &)>;
template <class Set, class Key>
using TimeRow = std::function<Tail(Set &, const std::vector<Key> &, size_t)>;

// A row of one table of a set over one key set; time is empty for bulk rows.
template <class Set, class Key>
void addRow(Set &s, Keys keys, const std::string &table, Entry Set::*entry, RunRow<Set, Key> run,
            TimeRow<Set, Key> time) {
  rows.emplace_back(s.label(), keys, table);
  Row &row = rows.back();
  std::string name = s.tag() + "/" + kKeysName[keys] + "/" + table;
  benchmark::RegisterBenchmark(name.c_str(), [&s, &row, keys, entry, run, time](benchmark::State &state) {
    build(s);
    const Entry &e = s.*entry;
    if (!s.ipset.error.empty() || !e.error.empty()) {
      row.error = e.error.empty() ? s.ipset.error : e.error;
      state.SkipWithError(row.error.c_str());
      return;
    }
    const auto &k = s.keys[keys];
    Loop loop = run(state, s, k);
    row.ran = true;
    if (state.iterations() > row.iterations) row.ns.clear();
    row.iterations = std::max(row.iterations, static_cast<int64_t>(state.iterations()));
    if (state.iterations() == row.iterations)
      row.ns.push_back(loop.seconds * 1e9 / static_cast<double>(loop.lookups ? loop.lookups : 1));
    row.bytesPerEntry = static_cast<double>(e.build.bytes) / static_cast<double>(s.n);
    row.buildSeconds = e.build.seconds;
    state.counters["resident_bytes_per_entry"] = row.bytesPerEntry;
    state.counters["build_s"] = row.buildSeconds;
    if (!time) return;
    if (!row.timed) row.tail = time(s, k, std::min(k.size(), kTimedKeys));
    row.timed = true;
    state.counters["p999_ns"] = row.tail.p999;
    state.counters["max_ns"] = row.tail.max;
  });
}

template <class Set, class Key>
void addIPSetRows(Set &s, Keys keys) {
  addRow<Set, Key>(
      s, keys, "IPSet", &Set::ipset,
      [](benchmark::State &state, Set &set, const std::vector<Key> &k) {
        return runSingle(state, k.size(), [&](size_t i) { return setValue(*set.set, k[i]); });
      },
      [](Set &set, const std::vector<Key> &k, size_t count) {
        return timeEach(count, [&](size_t i) { return setValue(*set.set, k[i]); });
      });
}

// The rows of a peer: its single-key call (perCall 1; named single), then
// bulk calls.
template <class Set, class Key, class Table>
void addPeerRows(Set &s, Keys keys, const std::string &name, const std::string &single, Entry Set::*entry,
                 Table Set::*table) {
  addRow<Set, Key>(
      s, keys, single, entry,
      [table](benchmark::State &state, Set &set, const std::vector<Key> &k) { return dpdk::run(state, set.*table, k, 1); },
      [table](Set &set, const std::vector<Key> &k, size_t count) { return dpdk::timeEach(set.*table, k, count); });
  addRow<Set, Key>(
      s, keys, name + "_bulk" + std::to_string(kBulk), entry,
      [table](benchmark::State &state, Set &set, const std::vector<Key> &k) {
        return dpdk::run(state, set.*table, k, kBulk);
      },
      nullptr);
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

std::string cell(bool has, const char *format, double value) {
  if (!has) return "-";
  char text[32];
  snprintf(text, sizeof(text), format, value);
  return text;
}

// IPSet's row beside each peer's, per set and keys.
void printTable(FILE *out) {
  fprintf(out,
          "\nIPSet against DPDK: the same prefixes and keys; p99.9 of single lookups timed one by one; "
          "ratios IPSet / peer (below 1: IPSet faster or smaller)\n");
  fprintf(out, "%-17s %-6s | %8s %7s %9s %8s | %-15s %8s %7s %9s %8s | %6s %7s\n", "set", "keys", "IPSet ns", "p99.9",
          "B/entry", "build s", "peer", "ns", "p99.9", "B/entry", "build s", "time", "memory");
  const Row *mine = nullptr;
  for (const Row &row : rows) {
    if (row.table == "IPSet") {
      mine = &row;
      continue;
    }
    if (!mine) continue;
    if (!row.ran || !mine->ran) {
      if (!row.error.empty() || !mine->error.empty())
        fprintf(out, "%-17s %-6s | error: %s\n", row.set.c_str(), kKeysName[row.keys],
                (row.error.empty() ? mine->error : row.error).c_str());
      continue;
    }
    fprintf(out, "%-17s %-6s | %8.1f %7s %9.1f %8.2f | %-15s %8.1f %7s %9.1f %8.2f | %6.2f %7.3f\n", row.set.c_str(),
            kKeysName[row.keys], median(mine->ns), cell(mine->timed, "%.0f", mine->tail.p999).c_str(),
            mine->bytesPerEntry, mine->buildSeconds, row.table.c_str(), median(row.ns),
            cell(row.timed, "%.0f", row.tail.p999).c_str(), row.bytesPerEntry, row.buildSeconds,
            median(mine->ns) / median(row.ns), mine->bytesPerEntry / row.bytesPerEntry);
  }
}

unsigned firstCore() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0)
    for (unsigned c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &cpus)) return c;
  return 0;
}

std::deque<Set4> sets4;
std::deque<Set6> sets6;

}  // namespace

int main(int argc, char **argv) {
  FILE *tableOut = stdout;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--benchmark_format=", 19) == 0 && strcmp(argv[i] + 19, "console") != 0) tableOut = stderr;
  benchmark::Initialize(&argc, argv);
  size_t lpmMax = 100000;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--lpm_max_prefixes=", 19) == 0)
      lpmMax = strtoull(argv[i] + 19, nullptr, 10);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!dpdk::start(firstCore())) return 1;
  ticksPerNs();
  fprintf(stderr,
          "lpm_compare_bench: rte_lpm rows up to %zu prefixes (--lpm_max_prefixes): its build time grows with the "
          "square of the set\n",
          lpmMax);

  for (const char *mix : {"routing", "hosts"})
    for (size_t n : {size_t{1000}, size_t{100000}, size_t{300000}, size_t{1000000}})
      sets4.emplace_back(mix, n, n <= lpmMax);
  sets6.emplace_back(100000);
  for (Set4 &s : sets4)
    for (Keys keys : {kRandom, kCycled}) {
      addIPSetRows<Set4, uint32_t>(s, keys);
      if (s.withLpm) addPeerRows<Set4, uint32_t>(s, keys, "rte_lpm", "rte_lpm", &Set4::lpmEntry, &Set4::lpm);
      addPeerRows<Set4, uint32_t>(s, keys, "rte_fib", "rte_fib_bulk1", &Set4::fibEntry, &Set4::fib);
    }
  for (Set6 &s : sets6)
    for (Keys keys : {kRandom, kCycled}) {
      addIPSetRows<Set6, Address6>(s, keys);
      addPeerRows<Set6, Address6>(s, keys, "rte_lpm6", "rte_lpm6", &Set6::lpmEntry, &Set6::lpm);
    }

  benchmark::RunSpecifiedBenchmarks();
  releaseCurrent();
  printTable(tableOut);
  dpdk::stop();
  benchmark::Shutdown();
  return failures ? 1 : 0;
}
