// A ring laid out as the kernel module lays it out, in plain memory, behind
// a handle that uses the default module's receive: for tests and benchmarks
// of the receive path without sockets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include "core/zorvik_handle.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
}

namespace testsupport {

class MemRing {
 public:
  // areaBytes: room for slots after the 8192-byte header.
  MemRing(uint16_t slotHeaderLen, uint32_t caplen, uint32_t largestSlot, uint64_t areaBytes = 1 << 20)
      : total_(ZORVIK_RING_SLOTS_OFFSET + areaBytes) {
    mem_ = static_cast<uint8_t*>(aligned_alloc(4096, (total_ + 4095) & ~uint64_t(4095)));
    std::memset(mem_, 0, total_);
    hdr()->version = ZORVIK_RING_VERSION;
    hdr()->largest_slot = largestSlot;
    hdr()->total_size = total_;
    h_ = static_cast<ZorvikHandle*>(calloc(1, sizeof(ZorvikHandle)));
    h_->socket_fd = -1;
    h_->caplen = caplen;
    h_->mtu = 1500;
    h_->slot_header_len = slotHeaderLen;
    h_->ring_memory = mem_;
    h_->ring_slots = mem_ + ZORVIK_RING_SLOTS_OFFSET;
    h_->ring_header = hdr();
    h_->ring_size = total_;
    h_->poll_duration_ms = 10;
    h_->ops.recv = zorvik_mod_recv;
    h_->ops.packet_available = zorvik_mod_packet_available;
    h_->ops.enable_ring = [](ZorvikHandle*) { return 0; };
    h_->ops.stats = [](ZorvikHandle* h, ZorvikStats* s) {
      s->recv = h->ring_header->read_count;
      s->drop = h->ring_header->lost;
      s->unused = 0;
      return 0;
    };
    h_->initialized = 1;
  }
  ~MemRing() {
    zorvik_free_bpf(&h_->bpf_program);
    if (h_->reentrant) {
      pthread_rwlock_destroy(&h_->rx_lock);
      pthread_rwlock_destroy(&h_->tx_lock);
    }
    free(h_);
    free(mem_);
  }
  MemRing(const MemRing&) = delete;
  MemRing& operator=(const MemRing&) = delete;

  ZorvikHandle* handle() { return h_; }
  ZorvikRingHeader* hdr() { return reinterpret_cast<ZorvikRingHeader*>(mem_); }
  uint8_t* slotAt(uint64_t offset) { return mem_ + ZORVIK_RING_SLOTS_OFFSET + offset; }
  uint64_t writeOffset() const { return write_; }

  void makeReentrant() {
    h_->reentrant = 1;
    pthread_rwlock_init(&h_->rx_lock, nullptr);
    pthread_rwlock_init(&h_->tx_lock, nullptr);
  }

  // Writes one slot as the module would; slotCaplen may lie about the
  // packet's length. Returns the slot's offset.
  uint64_t push(const std::vector<uint8_t>& frame, int32_t ifindex = 7, uint32_t slotCaplen = UINT32_MAX,
                const std::vector<uint8_t>& headerFill = {}) {
    uint64_t off = write_;
    uint8_t* s = slotAt(off);
    uint16_t hl = h_->slot_header_len;
    std::memset(s, 0, hl);
    for (size_t i = 0; i < headerFill.size() && i < hl; i++) s[i] = headerFill[i];
    uint32_t caplen = slotCaplen == UINT32_MAX ? static_cast<uint32_t>(frame.size()) : slotCaplen;
    uint32_t len = static_cast<uint32_t>(frame.size());
    std::memcpy(s + ZORVIK_SLOT_CAPLEN_OFF, &caplen, 4);
    std::memcpy(s + ZORVIK_SLOT_LEN_OFF, &len, 4);
    std::memcpy(s + ZORVIK_SLOT_IF_INDEX_OFF, &ifindex, 4);
    std::memcpy(s + hl, frame.data(), frame.size());
    write_ = zorvik_ring_next_offset(off, caplen, hl, hdr()->largest_slot, total_);
    __atomic_store_n(&hdr()->inserted, hdr()->inserted + 1, __ATOMIC_RELEASE);
    return off;
  }

  // Lets the reader go through the same slots again.
  void rewind() {
    hdr()->read_count = 0;
    hdr()->read_offset = 0;
  }

 private:
  uint64_t total_;
  uint8_t* mem_ = nullptr;
  ZorvikHandle* h_ = nullptr;
  uint64_t write_ = 0;
};

}  // namespace testsupport
