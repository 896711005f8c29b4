// The DPDK half of vq_attach_bench: an SPSC rte_ring and a pool in the
// primary's hugepage memory, the pool of plain 64-byte objects or of packet
// buffers (mbufs: metadata and data, as the zero-copy buffers have), or a
// memory zone of metadata slots and buffers laid out as the cluster's; the
// secondary process looks them up and consumes.
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_mbuf.h>
#include <rte_memzone.h>
#include <rte_mempool.h>
#include <rte_ring.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AttachCompare.h"
#include "DpdkRingCalls.h"

namespace attachcompare {

namespace {

// These pointers belong to one process, though what they point to is shared: the primary sets them
// in dpdkMakeRing(), the secondary by lookup. A run uses either pool or zone, and the other stays
// null.
rte_ring *ring;
rte_mempool *pool;
const rte_memzone *zone;  // the slots and buffers of DpdkPeer::Slots

// As many buffers as the zero-copy exchange keeps in circulation.
size_t slotCount() { return rte_ring_get_size(ring) + 16; }

bool startEal(const std::string &hugeDir, const std::string &prefix, int core, bool primary) {
  std::vector<std::string> args = {"vq_attach_bench", "--no-pci", "--no-telemetry", "-l", std::to_string(core),
                                   "--log-level=lib.eal:error", "--huge-dir", hugeDir, "--file-prefix", prefix,
                                   primary ? "--proc-type=primary" : "--proc-type=secondary"};
  // Only the primary reserves memory, 64 MB here; the secondary maps what the primary has.
  if (primary) {
    args.push_back("-m");
    args.push_back("64");
  }
  // The pointers lead into the strings of args, so args must be complete before this loop.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    fprintf(stderr, "vq_attach_bench: the DPDK EAL does not start (%s): %s\n", primary ? "primary" : "secondary",
            rte_strerror(rte_errno));
    return false;
  }
  return true;
}

// Both false means plain objects. Each process sets the two from its own peer argument, as globals
// are not shared.
bool mbufs;
bool slots;

// The number a packet carries, and where it is written.
uint32_t *numberOf(void *obj) {
  // In an mbuf the number stands at the start of the packet data, past the headroom; in a plain
  // object it is the first four bytes.
  return mbufs ? rte_pktmbuf_mtod(static_cast<rte_mbuf *>(obj), uint32_t *) : static_cast<uint32_t *>(obj);
}

struct SecondarySide {
  unsigned single;
  vqcompare::MetaRingSide meta;
  unsigned recv(uint32_t *out, unsigned n) {
    if (slots) return meta.recv(out, n);
    // Room for 64 pointers, so n must not be larger; the benchmark's bursts are 1 and 8.
    void *objs[64];
    unsigned k = vqcompare::ringDequeue(ring, objs, single ? 1 : n);
    // The numbers are copied out before the buffers are freed, because the primary may take and
    // overwrite them from then on.
    for (unsigned i = 0; i < k; i++) out[i] = *numberOf(objs[i]);
    if (k && mbufs)
      rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs), k);
    else if (k)
      rte_mempool_put_bulk(pool, objs, k);
    return k;
  }
};

struct PrimarySide {
  unsigned single;
  vqcompare::MetaRingSide meta;
  // Takes buffers, numbers them and enqueues them; returns how many the ring took. If it takes 5
  // of 8, the last three buffers go back to the pool and 5 is returned.
  unsigned send(uint32_t first, unsigned n) {
    if (slots) return meta.send(first, n);
    void *objs[64];
    // Both bulk calls hand out all n or none, so there is nothing to give back on this return.
    if (mbufs ? rte_pktmbuf_alloc_bulk(pool, reinterpret_cast<rte_mbuf **>(objs), n) != 0
              : rte_mempool_get_bulk(pool, objs, n) != 0)
      return 0;
    for (unsigned i = 0; i < n; i++) {
      *numberOf(objs[i]) = first + i;
      if (mbufs) {
        rte_mbuf *m = static_cast<rte_mbuf *>(objs[i]);
        // A newly allocated mbuf has both lengths at 0.
        m->data_len = 64;
        m->pkt_len = 64;
      }
    }
    unsigned k = vqcompare::ringEnqueue(ring, objs, single ? 1 : n);
    if (k < n && mbufs)
      rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs + k), n - k);
    else if (k < n)
      rte_mempool_put_bulk(pool, objs + k, n - k);
    return k;
  }
  // With a pool, send() has already put its packets in the ring, so nothing is left to push out.
  void flush() {}
};

}  // namespace

bool dpdkPrimaryStart(const std::string &hugeDir, const std::string &prefix, int core) {
  return startEal(hugeDir, prefix, core, true);
}

void dpdkPrimaryStop() {
  // The directory's name is fetched before the cleanup shuts the EAL down; rmdir then removes it
  // only if it is empty.
  std::string runtime = rte_eal_get_runtime_dir();
  rte_eal_cleanup();
  rmdir(runtime.c_str());
}

bool dpdkMakeRing(const std::string &name, unsigned size, DpdkPeer peer, std::string *error) {
  mbufs = peer == DpdkPeer::Mbufs;
  slots = peer == DpdkPeer::Slots;
  // The flags declare one enqueuing and one dequeuing thread, which lets the ring do without
  // atomic compare-and-swap; a second thread on either side would corrupt it.
  ring = rte_ring_create((name + "r").c_str(), size, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
  if (slots) {
    // slotCount() reads the ring, hence the test first. A ring of 1024 gives 1024 + 16 = 1040
    // slots.
    zone = ring ? rte_memzone_reserve_aligned((name + "m").c_str(), vqcompare::metaRingBytes(slotCount()),
                                              SOCKET_ID_ANY, 0, 4096)
                : nullptr;
    if (zone) {
      // Reserved memory may hold old contents, so it is cleared before the layout is written, and
      // before a child is started to look it up.
      memset(zone->addr, 0, zone->len);
      vqcompare::metaRingLayout(ring, static_cast<uint8_t *>(zone->addr), slotCount(), false, true);
    }
  } else {
    // 8191 buffers are about eight times what the ring holds, so the ring fills up long before the
    // pool runs out.
    pool = mbufs ? rte_pktmbuf_pool_create((name + "p").c_str(), 8191, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                           SOCKET_ID_ANY)
                 : rte_mempool_create((name + "p").c_str(), 8191, 64, 256, 0, nullptr, nullptr, nullptr, nullptr,
                                      SOCKET_ID_ANY, 0);
  }
  if (!ring || !(slots ? zone != nullptr : pool != nullptr)) {
    *error = std::string("ring or pool creation: ") + rte_strerror(rte_errno);
    // One of the two may have been created; this frees it. The error text is built first, while
    // rte_errno still has the cause.
    dpdkFreeRing();
    return false;
  }
  return true;
}

uint64_t dpdkRingBytes() {
  // Ring entries are 8-byte pointers: 1024 of them take 8192 bytes plus the ring's header. A pool
  // is not counted.
  uint64_t bytes = static_cast<uint64_t>(rte_ring_get_memsize(rte_ring_get_size(ring)));
  return slots ? bytes + vqcompare::metaRingBytes(slotCount()) : bytes;
}

// The side over the memory zone (any other peer leaves it unused).
vqcompare::MetaRingSide metaSide(unsigned burst) {
  return zone ? vqcompare::metaRingLayout(ring, static_cast<uint8_t *>(zone->addr), slotCount(), burst == 1, false)
              : vqcompare::MetaRingSide{};
}

void dpdkProduce(unsigned burst, uint64_t packets) {
  // Works on the ring of the last dpdkMakeRing(), so it must run before dpdkFreeRing().
  PrimarySide side{burst == 1, metaSide(burst)};
  vqcompare::produce(side, burst, packets);
}

void dpdkFreeRing() {
  if (ring) rte_ring_free(ring);
  if (pool) rte_mempool_free(pool);
  if (zone) rte_memzone_free(zone);
  // The pointers must be cleared: metaSide() and the next call here go by them, and a zone left
  // over from a slots run would be used again in the mbufs run that follows.
  ring = nullptr;
  pool = nullptr;
  zone = nullptr;
}

int dpdkSecondaryMain(const std::string &hugeDir, const std::string &prefix, int core, const std::string &name,
                      DpdkPeer peer, unsigned burst, uint64_t packets) {
  mbufs = peer == DpdkPeer::Mbufs;
  slots = peer == DpdkPeer::Slots;
  if (!startEal(hugeDir, prefix, core, false)) return 1;
  // The suffixes r, m and p are those dpdkMakeRing() adds to the name.
  ring = rte_ring_lookup((name + "r").c_str());
  if (slots)
    zone = rte_memzone_lookup((name + "m").c_str());
  else
    pool = rte_mempool_lookup((name + "p").c_str());
  if (!ring || !(slots ? zone != nullptr : pool != nullptr)) {
    fprintf(stderr, "vq_attach_bench: the secondary finds no ring or pool\n");
    return 1;
  }
  // Printed once the lookups have succeeded, as run() in the parent begins to produce on this
  // line.
  printf("ready\n");
  fflush(stdout);
  SecondarySide side{burst == 1, metaSide(burst)};
  vqcompare::Exchange r;
  vqcompare::consume(side, burst, packets, r);
  printResult(r);
  rte_eal_cleanup();
  return 0;
}

}  // namespace attachcompare
