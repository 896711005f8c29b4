// The DPDK side of lpm_compare_bench: rte_lpm, rte_fib (DIR-24-8) and
// rte_lpm6 tables, their rows and their values.
#include "LpmCompare.h"

#include <arpa/inet.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_fib.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>
#include <rte_malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

namespace lpmcompare::dpdk {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kTbl24Bytes = (size_t{1} << 24) * 4;
constexpr size_t kGroupBytes = 256 * 4;  // one tbl8 group: 256 entries of 4 bytes
constexpr uint32_t kMaxLpmGroups = 1u << 24;

// Each table lives on a heap of its own, on memory mapped for it alone with
// transparent huge pages. So its lookups run on huge pages, as DPDK's do in
// production (the EAL's --no-huge memory is a shared memfd mapping, which gets
// none); nothing another table freed is reused; and the bytes allocated on
// the heap are what the table holds. Adding memory to a heap writes all of
// it, so all of it is resident, as hugepages are.
struct Heap {
  std::string name;
  void *map = nullptr;
  size_t mapLength = 0;
  void *base = nullptr;
  size_t length = 0;
  int socket = -1;
};
std::map<const void *, Heap> heaps;  // by table

void closeHeap(const Heap &heap) {
  if (heap.socket >= 0) rte_malloc_heap_memory_remove(heap.name.c_str(), heap.base, heap.length);
  rte_malloc_heap_destroy(heap.name.c_str());
  if (heap.map) munmap(heap.map, heap.mapLength);
}

// A heap of at least bytes; "" or the error.
std::string openHeap(Heap *heap, const std::string &name, size_t bytes) {
  heap->name = "h_" + name;
  heap->length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  heap->mapLength = heap->length + kHugePage;
  void *map = mmap(nullptr, heap->mapLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return name + ": no memory for its heap";
  heap->map = map;
  heap->base = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(map) + kHugePage - 1) & ~(kHugePage - 1));
  madvise(heap->base, heap->length, MADV_HUGEPAGE);
  if (rte_malloc_heap_create(heap->name.c_str()) != 0 ||
      rte_malloc_heap_memory_add(heap->name.c_str(), heap->base, heap->length, nullptr, 0, kHugePage) != 0) {
    std::string error = name + ": heap: " + rte_strerror(rte_errno);
    closeHeap(*heap);
    return error;
  }
  heap->socket = rte_malloc_heap_get_socket(heap->name.c_str());
  return "";
}

size_t allocated(int socket) {
  rte_malloc_socket_stats stats{};
  rte_malloc_get_socket_stats(socket, &stats);
  return stats.heap_allocsz_bytes;
}

// Creates a table on a heap of bytes and adds prefixes 0..count-1 with
// add(table, i) (0 or a negative errno).
template <class Table, class Create, class Add, class Free>
Table *buildOnHeap(const std::string &name, size_t bytes, size_t count, Create &&create, Add &&add, Free &&destroy,
                   Build *build) {
  Heap heap;
  build->error = openHeap(&heap, name, bytes);
  if (!build->error.empty()) return nullptr;
  size_t before = allocated(heap.socket);
  auto start = std::chrono::steady_clock::now();
  Table *table = create(heap.socket);
  if (!table) {
    build->error = name + ": create: " + rte_strerror(rte_errno);
    closeHeap(heap);
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    int rc = add(table, i);
    if (rc < 0) {
      build->error = name + ": add of prefix " + std::to_string(i) + ": " + rte_strerror(-rc);
      destroy(table);
      closeHeap(heap);
      return nullptr;
    }
  }
  build->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  build->bytes = allocated(heap.socket) - before;
  heaps[table] = heap;
  return table;
}

template <class Table, class Free>
void releaseTable(Table *table, Free &&destroy) {
  if (!table) return;
  destroy(table);
  auto it = heaps.find(table);
  if (it == heaps.end()) return;
  closeHeap(it->second);
  heaps.erase(it);
}

// tbl8 groups of the DIR-24-8 tables: one per /24 that holds a longer prefix.
uint32_t groups4(const std::vector<Prefix4> &prefixes) {
  std::set<uint32_t> slots;
  for (const Prefix4 &p : prefixes)
    if (p.bits > 24) slots.insert(p.address >> 8);
  return static_cast<uint32_t>(slots.size());
}

// tbl8 groups of rte_lpm6: one per distinct first k bytes (k = 3..15) of the
// prefixes longer than 8k bits.
uint32_t groups6(const std::vector<Prefix6> &prefixes) {
  uint32_t groups = 0;
  for (unsigned k = 3; k < 16; ++k) {
    std::set<Address6> heads;
    for (const Prefix6 &p : prefixes) {
      if (p.bits <= 8 * k) continue;
      Address6 head{};
      std::copy(p.address.begin(), p.address.begin() + k, head.begin());
      heads.insert(head);
    }
    groups += static_cast<uint32_t>(heads.size());
  }
  return groups;
}

// Room for the tables' own bookkeeping beside the estimates.
uint32_t withSlack(uint32_t groups) { return groups + groups / 16 + 64; }
size_t heapBytes(size_t tables) { return tables + tables / 8 + (size_t{64} << 20); }

uint32_t lpmValue(const rte_lpm *lpm, uint32_t key) {
  uint32_t hop = 0;
  return rte_lpm_lookup(lpm, ntohl(key), &hop) == 0 ? hop : 0;
}

void lpmBulk(const rte_lpm *lpm, const uint32_t *keys, size_t count, uint32_t *values) {
  uint32_t ips[kBulk];
  for (size_t j = 0; j < count; ++j) ips[j] = ntohl(keys[j]);
  rte_lpm_lookup_bulk(lpm, ips, values, static_cast<unsigned>(count));
  for (size_t j = 0; j < count; ++j)
    values[j] = values[j] & RTE_LPM_LOOKUP_SUCCESS ? values[j] & 0x00FFFFFF : 0;
}

// Misses find the default next hop, 0.
void fibBulk(rte_fib *fib, const uint32_t *keys, size_t count, uint32_t *values) {
  uint32_t ips[kBulk];
  uint64_t hops[kBulk];
  for (size_t j = 0; j < count; ++j) ips[j] = ntohl(keys[j]);
  rte_fib_lookup_bulk(fib, ips, hops, static_cast<int>(count));
  for (size_t j = 0; j < count; ++j) values[j] = static_cast<uint32_t>(hops[j]);
}

uint32_t lpm6Value(const rte_lpm6 *lpm, const Address6 &key) {
  uint32_t hop = 0;
  return rte_lpm6_lookup(lpm, key.data(), &hop) == 0 ? hop : 0;
}

void lpm6Bulk(const rte_lpm6 *lpm, const Address6 *keys, size_t count, uint32_t *values) {
  int32_t hops[kBulk];
  // The bulk call takes its keys as writable rows, but only reads them.
  auto *ips = reinterpret_cast<uint8_t(*)[RTE_LPM6_IPV6_ADDR_SIZE]>(const_cast<Address6 *>(keys));
  rte_lpm6_lookup_bulk_func(lpm, ips, hops, static_cast<unsigned>(count));
  for (size_t j = 0; j < count; ++j) values[j] = hops[j] < 0 ? 0 : static_cast<uint32_t>(hops[j]);
}

}  // namespace

bool start(unsigned core) {
  std::string cores = std::to_string(core);
  std::string prefix = "--file-prefix=lpm_compare_" + std::to_string(getpid());
  // --in-memory refuses --no-huge; --no-shconf keeps the EAL's files away as well.
  std::vector<std::string> args = {"lpm_compare_bench", "--no-pci",  "--no-shconf",
                                   "--no-telemetry",    "-l",        cores,
                                   "--log-level=lib.eal:error",   "--no-huge", "-m",
                                   "64",                prefix};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    fprintf(stderr, "lpm_compare_bench: the DPDK EAL does not start: %s\n", rte_strerror(rte_errno));
    return false;
  }
  return true;
}

void stop() {
  std::string runtime = rte_eal_get_runtime_dir();
  rte_eal_cleanup();
  rmdir(runtime.c_str());
}

rte_lpm *buildLpm(const std::string &name, const std::vector<Prefix4> &prefixes, Build *build) {
  rte_lpm_config config{};
  config.max_rules = static_cast<uint32_t>(prefixes.size());
  config.number_tbl8s = std::min(withSlack(groups4(prefixes)), kMaxLpmGroups);
  size_t bytes = kTbl24Bytes + size_t{config.number_tbl8s} * kGroupBytes + prefixes.size() * 8;
  return buildOnHeap<rte_lpm>(
      name, heapBytes(bytes), prefixes.size(),
      [&](int socket) { return rte_lpm_create(name.c_str(), socket, &config); },
      [&](rte_lpm *lpm, size_t i) {
        return rte_lpm_add(lpm, prefixes[i].address, prefixes[i].bits, static_cast<uint32_t>(i + 1));
      },
      rte_lpm_free, build);
}

rte_fib *buildFib(const std::string &name, const std::vector<Prefix4> &prefixes, Build *build) {
  rte_fib_conf config{};
  config.type = RTE_FIB_DIR24_8;
  config.default_nh = 0;
  config.max_routes = static_cast<int>(prefixes.size());
  config.dir24_8.nh_sz = RTE_FIB_DIR24_8_4B;
  config.dir24_8.num_tbl8 = withSlack(groups4(prefixes));
  // Its prefixes sit in a tree of nodes from a pool: 256 bytes each is ample.
  size_t bytes = kTbl24Bytes + size_t{config.dir24_8.num_tbl8 + 1} * kGroupBytes + prefixes.size() * 256;
  // Shortest first. Given a prefix that ends at 255.255.255.255 after more
  // specific ones inside it, this rte_fib writes its next hop outside it
  // (255.224.0.0/11, 255.216.0.0/13, then 255.192.0.0/10: 1.2.3.4 finds the
  // /10) and runs out of tbl8 groups; no prefix comes after one it covers.
  std::vector<size_t> order(prefixes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return prefixes[a].bits < prefixes[b].bits; });
  return buildOnHeap<rte_fib>(
      name, heapBytes(bytes), prefixes.size(),
      [&](int socket) { return rte_fib_create(name.c_str(), socket, &config); },
      [&](rte_fib *fib, size_t i) {
        const Prefix4 &p = prefixes[order[i]];
        return rte_fib_add(fib, p.address, p.bits, order[i] + 1);
      },
      rte_fib_free, build);
}

rte_lpm6 *buildLpm6(const std::string &name, const std::vector<Prefix6> &prefixes, Build *build) {
  rte_lpm6_config config{};
  config.max_rules = static_cast<uint32_t>(prefixes.size());
  config.number_tbl8s = withSlack(groups6(prefixes));
  // Its prefixes sit in a hash table: 256 bytes each is ample.
  size_t bytes = kTbl24Bytes + size_t{config.number_tbl8s} * (kGroupBytes + 16) + prefixes.size() * 256;
  return buildOnHeap<rte_lpm6>(
      name, heapBytes(bytes), prefixes.size(),
      [&](int socket) { return rte_lpm6_create(name.c_str(), socket, &config); },
      [&](rte_lpm6 *lpm, size_t i) {
        return rte_lpm6_add(lpm, prefixes[i].address.data(), prefixes[i].bits, static_cast<uint32_t>(i + 1));
      },
      rte_lpm6_free, build);
}

void release(rte_lpm *lpm) { releaseTable(lpm, rte_lpm_free); }
void release(rte_fib *fib) { releaseTable(fib, rte_fib_free); }
void release(rte_lpm6 *lpm) { releaseTable(lpm, rte_lpm6_free); }

Loop run(benchmark::State &state, const rte_lpm *lpm, const std::vector<uint32_t> &keys, size_t perCall) {
  const uint32_t *k = keys.data();
  if (perCall == 1) return runSingle(state, keys.size(), [&](size_t i) { return lpmValue(lpm, k[i]); });
  return runBulk(state, keys.size(), perCall,
                 [&](size_t i, size_t n, uint32_t *values) { lpmBulk(lpm, k + i, n, values); });
}

Loop run(benchmark::State &state, rte_fib *fib, const std::vector<uint32_t> &keys, size_t perCall) {
  const uint32_t *k = keys.data();
  return runBulk(state, keys.size(), perCall,
                 [&](size_t i, size_t n, uint32_t *values) { fibBulk(fib, k + i, n, values); });
}

Loop run(benchmark::State &state, const rte_lpm6 *lpm, const std::vector<Address6> &keys, size_t perCall) {
  const Address6 *k = keys.data();
  if (perCall == 1) return runSingle(state, keys.size(), [&](size_t i) { return lpm6Value(lpm, k[i]); });
  return runBulk(state, keys.size(), perCall,
                 [&](size_t i, size_t n, uint32_t *values) { lpm6Bulk(lpm, k + i, n, values); });
}

std::vector<uint32_t> values(const rte_lpm *lpm, const std::vector<uint32_t> &keys, size_t perCall) {
  const uint32_t *k = keys.data();
  if (perCall == 1)
    return valuesOf(keys.size(), 1, [&](size_t i, size_t, uint32_t *values) { *values = lpmValue(lpm, k[i]); });
  return valuesOf(keys.size(), perCall, [&](size_t i, size_t n, uint32_t *values) { lpmBulk(lpm, k + i, n, values); });
}

std::vector<uint32_t> values(rte_fib *fib, const std::vector<uint32_t> &keys, size_t perCall) {
  const uint32_t *k = keys.data();
  return valuesOf(keys.size(), perCall, [&](size_t i, size_t n, uint32_t *values) { fibBulk(fib, k + i, n, values); });
}

std::vector<uint32_t> values(const rte_lpm6 *lpm, const std::vector<Address6> &keys, size_t perCall) {
  const Address6 *k = keys.data();
  if (perCall == 1)
    return valuesOf(keys.size(), 1, [&](size_t i, size_t, uint32_t *values) { *values = lpm6Value(lpm, k[i]); });
  return valuesOf(keys.size(), perCall,
                  [&](size_t i, size_t n, uint32_t *values) { lpm6Bulk(lpm, k + i, n, values); });
}

Tail timeEach(const rte_lpm *lpm, const std::vector<uint32_t> &keys, size_t count) {
  return lpmcompare::timeEach(count, [&](size_t i) { return lpmValue(lpm, keys[i]); });
}

Tail timeEach(rte_fib *fib, const std::vector<uint32_t> &keys, size_t count) {
  return lpmcompare::timeEach(count, [&](size_t i) {
    uint32_t value;
    fibBulk(fib, &keys[i], 1, &value);
    return value;
  });
}

Tail timeEach(const rte_lpm6 *lpm, const std::vector<Address6> &keys, size_t count) {
  return lpmcompare::timeEach(count, [&](size_t i) { return lpm6Value(lpm, keys[i]); });
}

}  // namespace lpmcompare::dpdk
