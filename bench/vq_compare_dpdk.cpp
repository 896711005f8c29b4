// The DPDK half of vq_bench: an SPSC rte_ring moving buffer pointers between
// two pinned threads, and rte_mempool get and put.
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DpdkRingCalls.h"
#include "VqCompare.h"

namespace vqcompare {

namespace {

// Pointers cross the ring while the buffers stay in place: send writes a packet's number into its
// buffer, and recv reads it back through the pointer, so the buffer's line moves between the cores
// too.
struct RingSide {
  rte_ring *ring;
  std::vector<uint8_t> memory;  // buffers of 64 bytes, reused in turn
  size_t count;
  unsigned single;

  // Reuse needs no hand-back from the consumer because there are many more buffers than ring
  // slots. With 1024 slots and 4096 buffers, packet 4096 returns to buffer 0, yet the ring holds
  // at most 1023 pointers, so packet 0 has long been taken out.
  uint8_t *buffer(uint32_t number) { return memory.data() + (number % count) * 64; }

  // n may be at most 64, the size of objs. The result is how many pointers the ring took; a caller
  // that offers the rest again under the same numbers rewrites the same buffers with the same
  // values.
  unsigned send(uint32_t first, unsigned n) {
    void *objs[64];
    for (unsigned i = 0; i < n; i++) {
      uint8_t *b = buffer(first + i);
      *reinterpret_cast<uint32_t *>(b) = first + i;
      objs[i] = b;
    }
    return ringEnqueue(ring, objs, single ? 1 : n);
  }
  unsigned recv(uint32_t *out, unsigned n) {
    void *objs[64];
    unsigned k = ringDequeue(ring, objs, single ? 1 : n);
    for (unsigned i = 0; i < k; i++) out[i] = *static_cast<uint32_t *>(objs[i]);
    return k;
  }
  // send puts its pointers on the ring before it returns, so there is nothing held back to push
  // out.
  void flush() {}
};

// Packets as DPDK carries them: mbufs from a packet pool with per-lcore
// caches, allocated by the producer (length and data written), freed by
// the consumer after it read the data: per packet the mbuf's header line
// and its data line cross cores, as a zero-copy buffer's metadata and data
// do.
struct MbufSide {
  rte_ring *ring;
  rte_mempool *mp;
  unsigned single;

  unsigned send(uint32_t first, unsigned n);
  unsigned recv(uint32_t *out, unsigned n);
  void flush() {}
};

// A 64-byte mempool object: the packet number and, when shared, how many
// rings still hold it (as an mbuf's reference count).
struct Obj {
  uint32_t number;
  std::atomic<uint16_t> refs;
};

// Threads other than the EAL's get an lcore id, so that the mempool's
// per-lcore caches serve them as they serve DPDK's own workers.
// The id goes back when the thread ends, so that runs do not use them up.
struct Registration {
  // Set only when this object did the registering, so a thread that already had an lcore id keeps
  // it.
  bool mine = false;
  Registration() {
    if (rte_lcore_id() == LCORE_ID_ANY) mine = rte_thread_register() == 0;
  }
  ~Registration() {
    if (mine) rte_thread_unregister();
  }
};

// The thread_local is built on a thread's first call and destroyed when that thread ends; later
// calls on the same thread do nothing more, so the send and receive paths can call this each time.
void registerThread() { thread_local Registration r; }

// Drops one ring's hold on the object and returns it to the pool with the last one. For an object
// in three rings fetch_sub yields 3, 2 and 1, and the holder that sees 1 puts it back.
void release(rte_mempool *mp, Obj *o) {
  // Acquire and release together keep each holder's read of the number ahead of the put, after
  // which a producer may take the object and overwrite it.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) rte_mempool_put(mp, o);
}

unsigned MbufSide::send(uint32_t first, unsigned n) {
  registerThread();
  rte_mbuf *m[64];
  // The bulk allocation gives all n mbufs or none, so a failure needs no freeing and is reported
  // as nothing sent.
  if (rte_pktmbuf_alloc_bulk(mp, m, n) != 0) return 0;
  for (unsigned i = 0; i < n; i++) {
    *rte_pktmbuf_mtod(m[i], uint32_t *) = first + i;
    // Each packet is one segment, so its data length and its packet length are the same.
    m[i]->data_len = 64;
    m[i]->pkt_len = 64;
  }
  // The single call returns 0 for success and the burst call returns a count; both are turned into
  // the number of packets accepted.
  unsigned k = single ? (rte_ring_sp_enqueue(ring, m[0]) == 0 ? 1 : 0)
                      : rte_ring_sp_enqueue_burst(ring, reinterpret_cast<void **>(m), n, nullptr);
  // Mbufs the ring refused still belong to this thread. With n = 32 and room for 20, m[20] to
  // m[31] are freed here, and a retry allocates new ones.
  if (k < n) rte_pktmbuf_free_bulk(m + k, n - k);
  return k;
}

unsigned MbufSide::recv(uint32_t *out, unsigned n) {
  registerThread();
  rte_mbuf *m[64];
  unsigned k = single ? (rte_ring_sc_dequeue(ring, reinterpret_cast<void **>(&m[0])) == 0 ? 1 : 0)
                      : rte_ring_sc_dequeue_burst(ring, reinterpret_cast<void **>(m), n, nullptr);
  for (unsigned i = 0; i < k; i++) out[i] = *rte_pktmbuf_mtod(m[i], uint32_t *);
  // Freed after the numbers are copied out, since a freed mbuf can be allocated and rewritten by
  // the producer.
  if (k) rte_pktmbuf_free_bulk(m, k);
  return k;
}

struct Fixture {
  rte_mempool *mp = nullptr;
  std::vector<rte_ring *> rings;
  // Also cleans up after a make that stopped halfway: the rings created so far are in the vector,
  // and mp is null if the pool failed. Objects still queued need no release, as their memory goes
  // with the pool.
  ~Fixture() {
    for (rte_ring *r : rings) rte_ring_free(r);
    if (mp) rte_mempool_free(mp);
  }
  bool make(unsigned ringCount, unsigned ringSize, std::string *error) {
    // Pools and rings are registered by name and a duplicate is refused, so the counter gives each
    // fixture its own names.
    static int serial = 0;
    std::string name = "vqflow" + std::to_string(serial++);
    mp = rte_mempool_create(name.c_str(), 8191, 64, 256, 0, nullptr, nullptr, nullptr, nullptr, SOCKET_ID_ANY, 0);
    if (!mp) {
      *error = std::string("rte_mempool_create: ") + rte_strerror(rte_errno);
      return false;
    }
    for (unsigned i = 0; i < ringCount; i++) {
      std::string rn = name + "r" + std::to_string(i);
      // The flags allow one enqueuing and one dequeuing thread per ring. The size must be a power
      // of two, and one slot stays unused: 1024 slots hold 1023 objects.
      rte_ring *r = rte_ring_create(rn.c_str(), ringSize, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
      if (!r) {
        *error = std::string("rte_ring_create: ") + rte_strerror(rte_errno);
        return false;
      }
      rings.push_back(r);
    }
    return true;
  }
  uint64_t bytes() const {
    // This size includes the pool's header and trailer around an object, not just its 64 bytes.
    uint64_t b = rte_mempool_calc_obj_size(64, 0, nullptr) * 8191ull;
    for (rte_ring *r : rings) b += rte_ring_get_memsize(rte_ring_get_size(r) + 1);
    return b;
  }
};


// Producer side: numbered objects into ring 0 (or every ring, shared).
unsigned produce(Fixture &f, unsigned targets, uint32_t first, unsigned n) {
  registerThread();
  void *objs[8];
  // All n objects or none; on 0 the caller can try again with the same first number. n may be at
  // most 8, the size of objs.
  if (rte_mempool_get_bulk(f.mp, objs, n) != 0) return 0;
  for (unsigned i = 0; i < n; i++) {
    Obj *o = static_cast<Obj *>(objs[i]);
    o->number = first + i;
    // The full count must be in place before the first enqueue, because a fast consumer may
    // release the object while later rings are still being filled. Relaxed order is enough, as the
    // enqueue publishes the object.
    o->refs.store(static_cast<uint16_t>(targets), std::memory_order_relaxed);
  }
  for (unsigned t = 0; t < targets; t++) {
    unsigned done = 0;
    // Repeats until the ring has taken all n, since refs already counts this ring. With n = 8 and
    // room for 5, the next pass offers the last 3, so a full ring holds the producer back.
    while (done < n) {
      unsigned k = ringEnqueue(f.rings[t], objs + done, n - done);
      done += k;
    }
  }
  return n;
}

unsigned consume(Fixture &f, unsigned ring, uint32_t *out, unsigned n) {
  registerThread();
  void *objs[8];
  unsigned k = ringDequeue(f.rings[ring], objs, n);
  for (unsigned i = 0; i < k; i++) {
    Obj *o = static_cast<Obj *>(objs[i]);
    // The number is copied before release, after which the object may already carry another
    // packet.
    out[i] = o->number;
    release(f.mp, o);
  }
  return k;
}

struct MulticastSide {
  Fixture &f;
  unsigned rings;
  unsigned send(uint32_t first, unsigned n) { return produce(f, rings, first, n); }
  unsigned recv(unsigned c, uint32_t *out, unsigned n) { return consume(f, c, out, n); }
  void flush() {}
};

// Ring 0 is the input; the worker thread moves its objects to rings 1 and
// up; one consumer per output ring.
struct WorkerSide {
  Fixture &f;
  bool fanout;
  unsigned burst;
  std::atomic<bool> stop{false};
  std::thread worker;
  // The thread keeps a pointer to this object, so the object must stay where it is and outlive the
  // thread; end must run before it is destroyed.
  void start(int cpu) {
    worker = std::thread([this, cpu] {
      pinTo(cpu);
      // The worker may itself return objects to the pool when an output is full.
      registerThread();
      void *objs[8];
      unsigned outputs = static_cast<unsigned>(f.rings.size()) - 1;
      // The flag carries no data, so relaxed order is enough. Objects still in ring 0 when it is
      // seen are left there.
      while (!stop.load(std::memory_order_relaxed)) {
        unsigned k = ringDequeue(f.rings[0], objs, burst);
        for (unsigned i = 0; i < k; i++) {
          Obj *o = static_cast<Obj *>(objs[i]);
          if (fanout) {
            // produce stored a count of 1 for ring 0. It is raised to the number of outputs before
            // any enqueue, so the first consumer to finish cannot free an object that other
            // outputs still need.
            o->refs.store(static_cast<uint16_t>(outputs), std::memory_order_relaxed);
            for (unsigned t = 1; t <= outputs; t++)
              if (rte_ring_sp_enqueue(f.rings[t], o) != 0) release(f.mp, o);
          } else if (rte_ring_sp_enqueue(f.rings[1 + (o->number & 3)], o) != 0) {
            // The low two bits of the number choose the output: packet 6 goes to ring 1 + (6 & 3)
            // = 3. If that ring is full the packet is dropped, and as its count is still 1, this
            // puts it back in the pool.
            release(f.mp, o);
          }
        }
      }
    });
  }
  void end() {
    stop.store(true, std::memory_order_relaxed);
    worker.join();
  }
  unsigned send(uint32_t first, unsigned n) { return produce(f, 1, first, n); }
  // Consumer c reads ring 1 + c, because ring 0 is the worker's input.
  unsigned recv(unsigned c, uint32_t *out, unsigned n) { return consume(f, 1 + c, out, n); }
  void flush() {}
};

Flow workerFlow(bool fanout, unsigned burst, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes,
                std::string *error) {
  // Declared before side, so that the rings and the pool outlive the object whose worker uses
  // them.
  Fixture f;
  // One input ring plus two outputs for fan-out, or plus four for balancing, which the worker's
  // two-bit choice needs.
  if (!f.make(fanout ? 3 : 5, 1024, error)) return {};
  *bytes = f.bytes();
  WorkerSide side{f, fanout, burst, {}, {}};
  side.start(cpu.empty() ? -1 : cpu[0]);
  // Fan-out passes 2 and 2, two outputs with each packet sent to both; balancing passes 4 and 1,
  // four outputs with each packet sent to one.
  Flow r = flow(side, burst, packets, fanout ? 2 : 4, fanout ? 2 : 1, cpu);
  // The worker must be joined before side and the fixture are destroyed on return.
  side.end();
  return r;
}

}  // namespace

Flow dpdkMulticast(unsigned rings, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes, std::string *error) {
  Fixture f;
  if (!f.make(rings, 1024, error)) return {};
  *bytes = f.bytes();
  MulticastSide side{f, rings};
  // Both counts are rings, as each packet goes to every ring.
  return flow(side, 1, packets, rings, rings, cpu);
}

Flow dpdkBalancer(unsigned burst, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes, std::string *error) {
  return workerFlow(false, burst, packets, cpu, bytes, error);
}

Flow dpdkFanout(unsigned burst, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes, std::string *error) {
  return workerFlow(true, burst, packets, cpu, bytes, error);
}

bool dpdkStart(int core) {
  // The process id in the prefix keeps the EAL's runtime directory apart from that of another
  // process.
  std::string prefix = "--file-prefix=vq_bench_" + std::to_string(getpid());
  // With --no-huge the EAL takes ordinary pages, and -m sets 64 MB, within which the pools and
  // rings alive at one time must fit.
  std::vector<std::string> args = {"vq_bench",     "--no-pci", "--no-shconf", "--no-telemetry", "-l",
                                   std::to_string(core),       "--log-level=lib.eal:error",  "--no-huge",
                                   "-m",           "64",       prefix};
  // These pointers lead into the strings of args, which must therefore stay unchanged until the
  // EAL has started.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    fprintf(stderr, "vq_bench: the DPDK EAL does not start: %s\n", rte_strerror(rte_errno));
    return false;
  }
  return true;
}

void dpdkStop() {
  // The path is copied first, because it belongs to the EAL that the next call shuts down.
  std::string runtime = rte_eal_get_runtime_dir();
  rte_eal_cleanup();
  rmdir(runtime.c_str());
}

// An SPSC rte_ring of a fresh name, or null with the error.
static rte_ring *exchangeRing(unsigned ringSize, std::string *error) {
  static int serial = 0;
  std::string name = "vqcmp" + std::to_string(serial++);
  rte_ring *ring = rte_ring_create(name.c_str(), ringSize, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
  if (!ring) *error = std::string("rte_ring_create: ") + rte_strerror(rte_errno);
  return ring;
}

Exchange dpdkRingExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                          uint64_t *ringBytes, std::string *error) {
  rte_ring *ring = exchangeRing(ringSize, error);
  if (!ring) return {};
  *ringBytes = static_cast<uint64_t>(rte_ring_get_memsize(ringSize));
  RingSide side{ring, std::vector<uint8_t>(static_cast<size_t>(ringSize) * 4 * 64), static_cast<size_t>(ringSize) * 4,
                burst == 1};
  Exchange r = exchange(side, burst, packets, producerCpu, consumerCpu);
  rte_ring_free(ring);
  return r;
}

Exchange dpdkMetaRingExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                              uint64_t *bytes, std::string *error) {
  rte_ring *ring = exchangeRing(ringSize, error);
  if (!ring) return {};
  size_t count = ringSize + 16;
  uint8_t *memory = static_cast<uint8_t *>(aligned_alloc(4096, metaRingBytes(count)));
  if (!memory) {
    // The ring has no owner object here, so this path has to free it by hand.
    rte_ring_free(ring);
    *error = "no memory for the buffers";
    return {};
  }
  // Besides zeroing the buffers, this touches their pages, so first-use page faults fall before
  // the exchange.
  memset(memory, 0, metaRingBytes(count));
  MetaRingSide side = metaRingLayout(ring, memory, count, burst == 1, true);
  *bytes = static_cast<uint64_t>(rte_ring_get_memsize(ringSize)) + metaRingBytes(count);
  Exchange r = exchange(side, burst, packets, producerCpu, consumerCpu);
  // side works on this memory and on the ring, so both are freed only after the exchange has
  // returned.
  free(memory);
  rte_ring_free(ring);
  return r;
}

Exchange dpdkMbufExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                          uint64_t *bytes, std::string *error) {
  static int serial = 0;
  std::string name = "vqmbuf" + std::to_string(serial++);
  rte_ring *ring = rte_ring_create(name.c_str(), ringSize, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
  rte_mempool *mp = rte_pktmbuf_pool_create((name + "p").c_str(), 8191, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                            SOCKET_ID_ANY);
  // Both creations are tried before the check, so either may have succeeded alone and must then be
  // freed.
  if (!ring || !mp) {
    *error = std::string("mbuf ring or pool: ") + rte_strerror(rte_errno);
    if (ring) rte_ring_free(ring);
    if (mp) rte_mempool_free(mp);
    return {};
  }
  *bytes = static_cast<uint64_t>(rte_ring_get_memsize(ringSize)) +
           rte_mempool_calc_obj_size(sizeof(rte_mbuf) + RTE_MBUF_DEFAULT_BUF_SIZE, 0, nullptr) * 8191ull;
  MbufSide side{ring, mp, burst == 1};
  Exchange r = exchange(side, burst, packets, producerCpu, consumerCpu);
  rte_ring_free(ring);
  // Mbufs left in the ring are not freed one by one; their memory belongs to the pool and goes
  // with it.
  rte_mempool_free(mp);
  return r;
}

// Returns the nanoseconds of the whole loop, not of one get and put, or 0 with the error set if
// the pool cannot be made.
double dpdkMempoolGetPut(uint64_t count, std::string *error) {
  rte_mempool *mp = rte_mempool_create("vqcmp_pool", 8191, 1600, 256, 0, nullptr, nullptr, nullptr, nullptr,
                                       SOCKET_ID_ANY, 0);
  if (!mp) {
    *error = std::string("rte_mempool_create: ") + rte_strerror(rte_errno);
    return 0;
  }
  void *obj = nullptr;
  double t0 = nowNs();
  for (uint64_t i = 0; i < count; i++) {
    if (rte_mempool_get(mp, &obj) != 0) break;
    // Emits no instructions, but the compiler must assume that obj is used and memory changed, so
    // it cannot merge or drop the work of neighbouring gets and puts.
    asm volatile("" : : "r"(obj) : "memory");
    rte_mempool_put(mp, obj);
  }
  double ns = nowNs() - t0;
  // The pool's name is fixed, so it must be freed before another call can create it again.
  rte_mempool_free(mp);
  return ns;
}

}  // namespace vqcompare
