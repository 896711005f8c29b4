// The simulated NIC: register file and trap, DMA table, rings, wire.
#include "SimNic.h"
#include "SimNicFamilies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kmod_user/kmu_vq.h"

namespace testsupport {

namespace {

constexpr uint32_t kRegLength = 0x10000;
constexpr uint32_t kEnable = 0x02000000u;
constexpr uint32_t kLinkStatus = 0x42A4;
constexpr uint32_t kHashType = 0x5818;
constexpr uint32_t kReta = 0x5C00;
constexpr uint32_t kKey = 0x5C80;
constexpr size_t kTailLog = 1 << 16;

uint32_t rxTail(uint32_t q) { return q < 64 ? 0x1018 + 0x40 * q : 0xC018 + 0x40 * q; }
uint32_t rxHead(uint32_t q) { return rxTail(q) - 8; }
uint32_t rxControl(uint32_t q) { return rxTail(q) + 0x10; }
uint32_t txTail(uint32_t q) { return 0x6018 + 0x40 * q; }
uint32_t txHead(uint32_t q) { return 0x6010 + 0x40 * q; }
uint32_t txControl(uint32_t q) { return 0x6028 + 0x40 * q; }
uint32_t dropCounter(uint32_t q) { return 0x3FA0 + 4 * (q & 7); }

bool isClearOnRead(uint32_t off) {
  return (off >= 0x3FA0 && off < 0x3FC0) || (off >= 0x3FC0 && off < 0x3FE0) ||
         (off >= 0x1430 && off < 0x1430 + 0x40 * 16 && (off - 0x1430) % 0x40 == 0);
}

bool isTail(uint32_t off) {
  if (off >= 0x1018 && off < 0x1018 + 0x40 * 64 && (off - 0x1018) % 0x40 == 0) return true;
  if (off >= 0xC018 && off < 0xE000 && (off - 0xC018) % 0x40 == 0) return true;
  return off >= 0x6018 && off < 0x6018 + 0x40 * 128 && (off - 0x6018) % 0x40 == 0;
}

struct Ring {
  int fd = -1;
  uint8_t *mem = nullptr;
  size_t length = 0;
};

Ring makeRing(size_t bytes) {
  Ring r;
  long page = sysconf(_SC_PAGESIZE);
  r.length = (bytes + page - 1) / page * page;
  r.fd = memfd_create("simnic-ring", MFD_CLOEXEC);
  if (r.fd < 0 || ftruncate(r.fd, (off_t)r.length) != 0) throw std::runtime_error("memfd");
  r.mem = static_cast<uint8_t *>(mmap(nullptr, r.length, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0));
  if (r.mem == MAP_FAILED) throw std::runtime_error("ring mmap");
  return r;
}

// Tables of the reflected CRC-32 for eight bytes a step: table[k][b] is
// byte b's remainder followed by k zero bytes.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t c = b;
      for (int i = 0; i < 8; i++) c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1u)));
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; b++)
      for (int k = 1; k < 8; k++) t[k][b] = t[k - 1][b] >> 8 ^ t[0][t[k - 1][b] & 0xFF];
  }
};
const CrcTables crc;

// Ethernet frame check sequence (reflected CRC-32).
uint32_t frameCheck(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = crc.t[7][lo & 0xFF] ^ crc.t[6][lo >> 8 & 0xFF] ^ crc.t[5][lo >> 16 & 0xFF] ^ crc.t[4][lo >> 24] ^
        crc.t[3][hi & 0xFF] ^ crc.t[2][hi >> 8 & 0xFF] ^ crc.t[1][hi >> 16 & 0xFF] ^ crc.t[0][hi >> 24];
  }
  for (; n; p++, n--) c = c >> 8 ^ crc.t[0][(c ^ *p) & 0xFF];
  return ~c;
}

uint16_t foldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t addBytes(uint32_t sum, const uint8_t *p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)p[i] << 8 | p[i + 1];
  if (n & 1) sum += (uint32_t)p[n - 1] << 8;
  return sum;
}

struct Fields {
  bool ipv4 = false;
  bool ipGood = false;
  bool l4 = false;  // TCP or UDP with a checksum to check
  bool l4Good = false;
  uint8_t proto = 0;
  uint8_t tuple[12];  // source, destination, source port, destination port
};

Fields parse(const std::vector<uint8_t> &f) {
  Fields out;
  if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00) return out;
  const uint8_t *ip = f.data() + 14;
  size_t ihl = (ip[0] & 15u) * 4;
  if ((ip[0] >> 4) != 4 || ihl < 20 || 14 + ihl > f.size()) return out;
  out.ipv4 = true;
  out.ipGood = foldSum(addBytes(0, ip, ihl)) == 0xFFFF;
  out.proto = ip[9];
  memcpy(out.tuple, ip + 12, 8);
  memset(out.tuple + 8, 0, 4);
  size_t total = (size_t)ip[2] << 8 | ip[3];
  bool fragment = ((ip[6] & 0x3F) | ip[7]) != 0;
  if (fragment || total < ihl || 14 + total > f.size() || (out.proto != 6 && out.proto != 17)) return out;
  const uint8_t *l4 = ip + ihl;
  size_t len = total - ihl;
  if (len < (out.proto == 6 ? 20u : 8u)) return out;
  memcpy(out.tuple + 8, l4, 4);
  if (out.proto == 17 && l4[6] == 0 && l4[7] == 0) return out;  // no UDP checksum
  uint32_t sum = addBytes(0, ip + 12, 8) + out.proto + (uint32_t)len;
  out.l4 = true;
  out.l4Good = foldSum(addBytes(sum, l4, len)) == 0xFFFF;
  return out;
}

// A frame on the wire with what the device finds in it, made once: its
// check sequence, checksum status and hashed fields. The hash is kept with
// the version of the key and hash type it was made under.
struct WireFrame {
  std::vector<uint8_t> bytes;
  const uint8_t *aligned = nullptr;  // a copy of bytes on a cache line's start
  std::vector<uint8_t> store;        // holds it
  uint32_t fcs = 0;
  uint32_t status = 1;  // receive status word: done, checksum bits
  Fields fields;
  uint64_t hashVersion = 0;
  uint32_t hash = 0;
};

std::unique_ptr<WireFrame> prepare(std::vector<uint8_t> bytes) {
  auto f = std::make_unique<WireFrame>();
  f->fields = parse(bytes);
  f->fcs = frameCheck(bytes.data(), bytes.size());
  if (f->fields.ipv4) f->status |= 1u << 6 | (f->fields.ipGood ? 0 : 1u << 31);
  if (f->fields.l4) f->status |= 1u << 5 | (f->fields.l4Good ? 0 : 1u << 30);
  f->store.resize(bytes.size() + 64);
  f->aligned = f->store.data() + (64 - (uintptr_t)f->store.data() % 64) % 64;
  memcpy(f->store.data() + (f->aligned - f->store.data()), bytes.data(), bytes.size());
  f->bytes = std::move(bytes);
  return f;
}

// copies of one frame in a row.
struct WireEntry {
  std::unique_ptr<WireFrame> frame;
  uint64_t copies = 1;
};

// Frames a device sent, end to end in one buffer.
struct SentFrames {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lengths;
  void add(const uint8_t *p, uint32_t n) {
    bytes.insert(bytes.end(), p, p + n);
    lengths.push_back(n);
  }
  void append(const SentFrames &o) {
    bytes.insert(bytes.end(), o.bytes.begin(), o.bytes.end());
    lengths.insert(lengths.end(), o.lengths.begin(), o.lengths.end());
  }
  void clear() { bytes.clear(), lengths.clear(); }
};

// A receive descriptor's write-back, held until its cache line is whole.
struct WriteBack {
  uint8_t *desc;
  uint32_t hash, status;
  uint16_t length;
};

// A receive channel's ring as one step sees it, and the write-backs of the
// line being filled: a line of four descriptors is written at once, as
// NICs coalesce their write-backs, so that a driver polling the next
// descriptor does not pull the line away between them.
struct RxCursor {
  uint32_t head = 0, tail = 0;
  bool enabled = false, moved = false;
  unsigned held = 0;
  WriteBack line[4];
};

void writeBack(RxCursor &c) {
  for (unsigned i = 0; i < c.held; i++) {
    WriteBack &w = c.line[i];
    memcpy(w.desc + 4, &w.hash, 4);
    memcpy(w.desc + 12, &w.length, 2);
  }
  // Release: the frames and the fields before the done bits the driver polls.
  for (unsigned i = 0; i < c.held; i++)
    __atomic_store_n(reinterpret_cast<uint32_t *>(c.line[i].desc + 8), c.line[i].status, __ATOMIC_RELEASE);
  c.held = 0;
}

}  // namespace

uint32_t simNicToeplitz(const uint8_t *key, const uint8_t *data, size_t n) {
  uint32_t result = 0;
  uint32_t window = (uint32_t)key[0] << 24 | (uint32_t)key[1] << 16 | (uint32_t)key[2] << 8 | key[3];
  for (size_t i = 0; i < n; i++) {
    for (int b = 7; b >= 0; b--) {
      if (data[i] & (1u << b)) result ^= window;
      size_t bit = i * 8 + (7 - b) + 32;  // key bit entering the window
      uint32_t in = bit / 8 < 40 ? (key[bit / 8] >> (7 - bit % 8)) & 1u : 0;
      window = window << 1 | in;
    }
  }
  return result;
}

struct SimNic::Device {
  SimNicConfig config;
  // The register file, in shared memory so that a device with direct
  // registers can map it for the driver.
  Ring regFile = makeRing(kRegLength);
  std::atomic<uint32_t> *regs = reinterpret_cast<std::atomic<uint32_t> *>(regFile.mem);
  std::vector<Ring> rx, tx;
  std::vector<std::vector<uint8_t>> wireIn;  // family models' frame list
  std::deque<WireEntry> wireList;            // the frame list of the others
  SentFrames wireOut;
  std::atomic<uint64_t> wireQueued{0}, wireTaken{0};
  std::deque<std::vector<uint8_t>> pcapIn;  // the pcap wire's frames still to come (family models)
  std::deque<WireEntry> pcapReady;          // the same for the others
  std::deque<WireEntry> feedList;           // fed frames (waiting for buffers), not yet taken
  std::atomic<uint64_t> feedQueued{0}, feedTaken{0};
  // The step's own, under stepLock: frames taken off the wire, frames
  // being sent, receive cursors, the hash key as last seen.
  std::mutex stepLock;
  std::deque<WireEntry> inbox, fed;
  uint64_t listMoved = 0, feedMoved = 0;  // frames moved off wireList and feedList
  SentFrames sending;
  std::vector<RxCursor> rxCursor;
  uint32_t keySeen[11] = {};
  uint64_t keyVersion = 1;
  std::vector<SimNicTailWrite> tailLog = std::vector<SimNicTailWrite>(kTailLog);
  std::atomic<size_t> tailCount{0};
  std::atomic<uint64_t> received{0}, noDescriptor{0}, sent{0}, infoReads{0}, attaches{0}, detaches{0},
      enables{0}, disables{0};
  std::atomic<unsigned> infoFailures{0};
  bool emptyRing = false;
  std::atomic<int> ownerPid{0};
  std::atomic<int> handles{0};
  std::vector<std::string> faults;
  int vethFd = -1;
  std::unique_ptr<SimNicFamily> family;  // the other ring families' models
  mutable std::mutex lock;  // wire lists and faults

  uint32_t read(uint32_t off) { return regs[off / 4].load(std::memory_order_acquire); }
  void write(uint32_t off, uint32_t v) { regs[off / 4].store(v, std::memory_order_release); }
};

namespace {

// The mark of the frames the kernel-module stand-in's sockets send
// (KMU_SEND_MARK of kmod_user/kmu_internal.h).
constexpr uint32_t kStandInSendMark = 0x5a6f7276u;
// The mark of the frames a stand-in stack socket hands to the host's stack
// (KMU_STACK_MARK): redirected to the interface's ingress, they pass its
// capture taps as incoming, but never came from the wire.
constexpr uint32_t kStandInStackMark = 0x5a6f7277u;

// ---- Register trap -------------------------------------------------------

struct Trap {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> length{0};
  std::atomic<SimNic::Device *> device{nullptr};
};
Trap traps[32];
struct sigaction previous;
std::atomic<bool> trapInstalled{false};
std::atomic<uint64_t> decodeFaults{0};

// x86-64 register number to its slot in the signal context.
const int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Length of a "mov r32, m32" (8B) or "mov m32, r32" (89) and its register;
// 0 when the instruction is anything else.
size_t decodeMove(const uint8_t *ip, bool *load, int *reg) {
  size_t n = 0;
  uint8_t rex = 0;
  if ((ip[n] & 0xF0) == 0x40) rex = ip[n++];
  if (rex & 0x08) return 0;  // 64-bit operand
  uint8_t op = ip[n++];
  if (op != 0x8B && op != 0x89) return 0;
  *load = op == 0x8B;
  uint8_t modrm = ip[n++];
  uint8_t mod = modrm >> 6, rm = modrm & 7;
  *reg = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
  if (mod == 3) return 0;
  if (rm == 4) {
    uint8_t sib = ip[n++];
    if (mod == 0 && (sib & 7) == 5) n += 4;
  } else if (mod == 0 && rm == 5) {
    n += 4;
  }
  if (mod == 1) n += 1;
  if (mod == 2) n += 4;
  return n;
}

void applyWrite(SimNic::Device *d, uint32_t off, uint32_t v) {
  if (d->family) return d->family->store(off, v);
  if (isTail(off)) {
    size_t i = d->tailCount.fetch_add(1, std::memory_order_relaxed);
    if (i < kTailLog) d->tailLog[i] = {off, v};
  }
  d->write(off, v);
}

uint32_t applyRead(SimNic::Device *d, uint32_t off) {
  if (d->family) return d->family->load(off);
  if (isClearOnRead(off)) return d->regs[off / 4].exchange(0, std::memory_order_acq_rel);
  return d->read(off);
}

void onFault(int sig, siginfo_t *info, void *ctx) {
  uintptr_t addr = (uintptr_t)info->si_addr;
  for (Trap &t : traps) {
    uintptr_t base = t.base.load(std::memory_order_acquire);
    if (!base || addr < base || addr + 4 > base + t.length.load(std::memory_order_relaxed)) continue;
    auto *uc = static_cast<ucontext_t *>(ctx);
    auto *ip = reinterpret_cast<const uint8_t *>(uc->uc_mcontext.gregs[REG_RIP]);
    bool load = false;
    int reg = 0;
    size_t len = decodeMove(ip, &load, &reg);
    uint32_t off = (uint32_t)(addr - base);
    if (len == 0 || (off & 3)) {
      decodeFaults.fetch_add(1, std::memory_order_relaxed);
      break;  // not ours to emulate: chain on
    }
    SimNic::Device *d = t.device.load(std::memory_order_acquire);
    if (load)
      uc->uc_mcontext.gregs[kGreg[reg]] = (greg_t)applyRead(d, off);
    else
      applyWrite(d, off, (uint32_t)uc->uc_mcontext.gregs[kGreg[reg]]);
    uc->uc_mcontext.gregs[REG_RIP] += (greg_t)len;
    return;
  }
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, ctx);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // the fault repeats and ends the process
}

void installTrap() {
  if (trapInstalled.exchange(true)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &previous);
}

void *trapMap(SimNic::Device *d, size_t length) {
  void *m = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return m;
  for (Trap &t : traps) {
    uintptr_t expect = 0;
    if (t.base.load() != 0) continue;
    t.length.store(std::min<size_t>(length, d->family ? d->family->regLength() : kRegLength));
    t.device.store(d);
    if (t.base.compare_exchange_strong(expect, (uintptr_t)m)) return m;
  }
  munmap(m, length);
  errno = ENOMEM;
  return MAP_FAILED;
}

bool trapUnmap(void *addr, size_t length) {
  for (Trap &t : traps)
    if (t.base.load() == (uintptr_t)addr) {
      t.base.store(0);
      munmap(addr, length);
      return true;
    }
  return false;
}

// ---- DMA table -----------------------------------------------------------

struct DmaEntry {
  uint64_t phys;
  uint8_t *virt;
  uint64_t size;
};

// Every hugepage of the process's mappings with its physical address.
std::vector<DmaEntry> buildDmaTable() {
  std::vector<DmaEntry> table;
  std::ifstream smaps("/proc/self/smaps");
  int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  std::string line;
  uintptr_t start = 0, end = 0;
  while (std::getline(smaps, line)) {
    unsigned long a, b;
    if (sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      start = a;
      end = b;
      continue;
    }
    unsigned long kb;
    if (sscanf(line.c_str(), "KernelPageSize: %lu kB", &kb) != 1 || kb < 2048 || pagemap < 0) continue;
    uint64_t page = (uint64_t)kb * 1024;
    for (uintptr_t v = start; v < end; v += page) {
      uint64_t entry = 0;
      if (pread(pagemap, &entry, 8, (off_t)(v / 4096 * 8)) != 8 || !(entry >> 63)) continue;
      uint64_t pfn = entry & ((1ull << 55) - 1);
      if (pfn) table.push_back({pfn * 4096, reinterpret_cast<uint8_t *>(v), page});
    }
  }
  if (pagemap >= 0) close(pagemap);
  return table;
}

std::mutex dmaLock;
std::vector<DmaEntry> dmaTable;
// Raised whenever the table is forgotten: a thread's cached pages of an
// older generation are not used.
std::atomic<uint64_t> dmaGeneration{1};

// Each thread's last pages, by their 2 MiB frame number.
struct DmaCached {
  uint64_t generation = 0;
  DmaEntry entry{};
};
constexpr size_t kDmaCached = 1024;
thread_local DmaCached dmaCache[kDmaCached];

// The bytes at phys from this thread's cached pages, or null.
uint8_t *dmaCached(uint64_t phys, size_t n) {
  DmaCached &c = dmaCache[phys >> 21 & (kDmaCached - 1)];
  // Acquire: pairs with the release raise in forgetDma, so a page cached
  // before the table was forgotten is never taken after it.
  if (c.generation == dmaGeneration.load(std::memory_order_acquire) && phys >= c.entry.phys &&
      phys + n <= c.entry.phys + c.entry.size)
    return c.entry.virt + (phys - c.entry.phys);
  return nullptr;
}

// The bytes at phys, or null when [phys, phys + n) is not inside one page
// of the table (rebuilt once on a miss).
uint8_t *dma(uint64_t phys, size_t n) {
  if (uint8_t *p = dmaCached(phys, n)) return p;
  DmaCached &c = dmaCache[phys >> 21 & (kDmaCached - 1)];
  std::lock_guard<std::mutex> g(dmaLock);
  for (int pass = 0; pass < 2; pass++) {
    // The table is sorted by physical address: the last page at or below phys.
    auto it = std::upper_bound(dmaTable.begin(), dmaTable.end(), phys,
                               [](uint64_t p, const DmaEntry &e) { return p < e.phys; });
    if (it != dmaTable.begin()) {
      const DmaEntry &e = *(it - 1);
      if (phys + n <= e.phys + e.size) {
        c = {dmaGeneration.load(std::memory_order_relaxed), e};  // raised only under dmaLock
        return e.virt + (phys - e.phys);
      }
    }
    if (pass == 0) {
      dmaTable = buildDmaTable();
      std::sort(dmaTable.begin(), dmaTable.end(), [](const DmaEntry &a, const DmaEntry &b) { return a.phys < b.phys; });
    }
  }
  return nullptr;
}

// ---- Provider ------------------------------------------------------------

SimNic *current = nullptr;
std::vector<SimNic::Device *> *registry = nullptr;

struct Attachment {
  SimNic::Device *device;
  uint32_t channel;
};

SimNic::Device *lookup(const char *name) {
  if (!registry) return nullptr;
  for (auto *d : *registry)
    if (d->config.name == name) return d;
  return nullptr;
}

int pExists(const char *name) { return lookup(name) != nullptr; }

int pAttach(const char *name, uint32_t channel, void **out, uint32_t *model) {
  SimNic::Device *d = lookup(name);
  if (!d) {
    errno = ENODEV;
    return -1;
  }
  int expect = 0;
  if (!d->ownerPid.compare_exchange_strong(expect, getpid()) && expect != getpid()) {
    errno = EBUSY;  // one process per device
    return -1;
  }
  d->handles++;
  d->attaches++;
  *out = new Attachment{d, channel};
  *model = d->config.model;
  return 0;
}

void forgetDma();

// The last handle gone: the device stops its queues (no more DMA into
// buffers the process may free next) and is free for another process.
void pDetach(void *dev) {
  auto *a = static_cast<Attachment *>(dev);
  SimNic::Device *d = a->device;
  d->detaches++;
  if (--d->handles == 0) {
    {
      // Held by a step too: once the last handle is gone, no step is still
      // reading or writing its buffers.
      std::lock_guard<std::mutex> g(d->stepLock);
      for (uint32_t q = 0; q < d->config.channels; q++) {
        d->write(rxControl(q), d->read(rxControl(q)) & ~kEnable);
        d->write(txControl(q), d->read(txControl(q)) & ~kEnable);
      }
    }
    forgetDma();
    d->ownerPid.store(0);
  }
  delete a;
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

int pInfo(void *dev, uint8_t *out) {
  auto *a = static_cast<Attachment *>(dev);
  SimNic::Device *d = a->device;
  d->infoReads++;
  unsigned f = d->infoFailures.load();
  if (f && d->infoFailures.compare_exchange_strong(f, f - 1)) {
    errno = EAGAIN;
    return -1;
  }
  memset(out, 0, KMU_VQ_INFO_SIZE);
  const SimNicConfig &c = d->config;
  put32(out + 0, d->emptyRing ? 0 : c.rxSlots);
  put32(out + 4, c.maxPacket);
  put32(out + 8, (uint32_t)d->rx[0].length);
  put32(out + 24, c.txSlots);
  put32(out + 28, c.maxPacket);
  put32(out + 32, (uint32_t)d->tx[0].length);
  put32(out + 48, d->family ? d->family->regLength() : kRegLength);
  put32(out + 52, c.model);
  uint16_t ch = (uint16_t)a->channel;
  memcpy(out + 56, &ch, 2);
  if (d->family) d->family->info(out, a->channel);
  return 0;
}

void *pMap(void *dev, int region, size_t length) {
  auto *a = static_cast<Attachment *>(dev);
  SimNic::Device *d = a->device;
  if (region == KMU_VQ_REGION_REGS) {
    if (length > (d->family ? d->family->regLength() : kRegLength)) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    // Direct registers: plain memory, the device's side effects left to
    // whoever plays the device.
    if (d->config.directRegisters && d->family) return d->family->mapRegisters(length);
    if (d->config.directRegisters)
      return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, d->regFile.fd, 0);
    return trapMap(d, length);
  }
  if (a->channel >= d->config.channels) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  Ring &r = region == KMU_VQ_REGION_RX ? d->rx[a->channel] : d->tx[a->channel];
  if (length > r.length) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
}

int pUnmap(void *, void *addr, size_t length) {
  if (trapUnmap(addr, length)) return 0;
  return munmap(addr, length);
}

// Buffers are posted after the ring is enabled: the table is read again
// then, so a page that changed hands since the last build is not used.
void forgetDma() {
  std::lock_guard<std::mutex> g(dmaLock);
  dmaTable.clear();
  dmaGeneration.fetch_add(1, std::memory_order_release);
}

int pEnable(void *dev) {
  forgetDma();
  static_cast<Attachment *>(dev)->device->enables++;
  return 0;
}
int pDisable(void *dev) {
  static_cast<Attachment *>(dev)->device->disables++;
  return 0;
}
uint32_t pChannels(void *dev) { return static_cast<Attachment *>(dev)->device->config.channels; }
int32_t pIfindex(void *dev) { return static_cast<Attachment *>(dev)->device->config.ifindex; }

int pOption(void *dev, int set, int name, void *value, uint32_t *length) {
  SimNic::Device *d = static_cast<Attachment *>(dev)->device;
  return d->family ? d->family->option(set != 0, name, value, length) : KMU_VQ_NOT_SERVED;
}

const kmu_vq_provider kProvider = {pExists, pAttach,  pDetach,   pInfo,    pMap,   pUnmap,
                                   pEnable, pDisable, pChannels, pIfindex, pOption};

// ---- Frames --------------------------------------------------------------

uint32_t hashOf(SimNic::Device &d, const Fields &f) {
  uint32_t type = d.read(kHashType) >> 16 & 0xFF;
  if (!f.ipv4 || !(type & 0x02)) return 0;
  uint8_t key[40];
  for (uint32_t i = 0; i < 10; i++) {
    uint32_t k = d.read(kKey + 4 * i);
    memcpy(key + 4 * i, &k, 4);  // byte 0 of the key in the low byte
  }
  bool ports = (f.proto == 6 && (type & 0x01)) || (f.proto == 17 && (type & 0x40));
  return simNicToeplitz(key, f.tuple, ports ? 12 : 8);
}

uint32_t queueOf(SimNic::Device &d, uint32_t hash) {
  if (d.config.channels <= 1) return 0;
  uint32_t e = hash & 127;
  uint32_t q = d.read(kReta + 4 * (e / 4)) >> (8 * (e % 4)) & 0x0F;
  return q < d.config.channels ? q : 0;
}

void fault(SimNic::Device &d, const std::string &what) {
  std::lock_guard<std::mutex> g(d.lock);
  d.faults.push_back(what);
}

// Counters of one step, added to the device's once at its end.
struct StepCounts {
  uint64_t received = 0, noDescriptor = 0, sent = 0;
};

// A step's view of the receive rings: head, tail and enable read once.
void loadRx(SimNic::Device &d) {
  uint32_t size = d.config.rxSlots;
  for (uint32_t q = 0; q < d.config.channels; q++) {
    RxCursor &c = d.rxCursor[q];
    c.head = d.read(rxHead(q)) % size;
    c.tail = d.read(rxTail(q)) % size;
    c.enabled = (d.read(rxControl(q)) & kEnable) != 0;
    c.moved = false;
  }
  uint32_t key[11];
  key[0] = d.read(kHashType);
  for (uint32_t i = 0; i < 10; i++) key[1 + i] = d.read(kKey + 4 * i);
  if (memcmp(key, d.keySeen, sizeof(key)) != 0) {
    memcpy(d.keySeen, key, sizeof(key));
    d.keyVersion++;
  }
}

void storeRx(SimNic::Device &d) {
  for (uint32_t q = 0; q < d.config.channels; q++) {
    RxCursor &c = d.rxCursor[q];
    writeBack(c);
    if (c.moved) d.write(rxHead(q), c.head);
  }
}

// One frame into the next posted buffer of its channel. Without a buffer
// the frame is dropped, or with wait left to the caller (false).
bool receive(SimNic::Device &d, WireFrame &f, StepCounts &n, bool wait = false) {
  if (f.hashVersion != d.keyVersion) {
    f.hash = hashOf(d, f.fields);
    f.hashVersion = d.keyVersion;
  }
  uint32_t q = queueOf(d, f.hash);
  RxCursor &c = d.rxCursor[q];
  size_t bytes = f.bytes.size();
  bool room = c.enabled && c.head != c.tail;
  if (wait && !room && bytes + 4 <= d.config.maxPacket) return false;
  if (!room || bytes + 4 > d.config.maxPacket) {
    n.noDescriptor++;
    d.regs[dropCounter(q) / 4].fetch_add(1);
    return true;
  }
  uint8_t *desc = d.rx[q].mem + (size_t)c.head * 16;
  // Reads ahead, so that the misses of the next frames overlap this one's:
  // the descriptor eight slots on, the buffer of the one four slots on
  // (whose descriptor the last read ahead brought; a buffer not posted yet
  // or of a page not looked up yet is left alone).
  uint32_t size = d.config.rxSlots;
  __builtin_prefetch(d.rx[q].mem + (size_t)((c.head + 8) % size) * 16, 1);
  uint64_t next;
  memcpy(&next, d.rx[q].mem + (size_t)((c.head + 4) % size) * 16, 8);
  if (uint8_t *b = dmaCached(next, 64)) __builtin_prefetch(b, 1);
  uint64_t addr;
  memcpy(&addr, desc, 8);
  uint8_t *buf = dma(addr, bytes + 4);
  if (!buf) {
    std::ostringstream s;
    s << "receive DMA to unknown address 0x" << std::hex << addr;
    fault(d, s.str());
    d.regs[dropCounter(q) / 4].fetch_add(1);
    return true;
  }
  memcpy(buf, f.aligned, bytes);
  memcpy(buf + bytes, &f.fcs, 4);
  c.line[c.held++] = {desc, f.hash, f.status, (uint16_t)(bytes + 4)};
  c.head = c.head + 1 == d.config.rxSlots ? 0 : c.head + 1;
  if ((c.head & 3) == 0) writeBack(c);
  c.moved = true;
  n.received++;
  return true;
}

// Sends what lies between the transmit head and tail of every channel.
void transmit(SimNic::Device &d, SentFrames &out, StepCounts &n) {
  uint32_t size = d.config.txSlots;
  for (uint32_t q = 0; q < d.config.channels; q++) {
    if (!(d.read(txControl(q)) & kEnable)) continue;
    uint32_t head = d.read(txHead(q)) % size, tail = d.read(txTail(q)) % size;
    if (head == tail) continue;
    while (head != tail) {
      uint8_t *desc = d.tx[q].mem + (size_t)head * 16;
      uint64_t addr;
      uint32_t w8, w12;
      memcpy(&addr, desc, 8);
      memcpy(&w8, desc + 8, 4);
      memcpy(&w12, desc + 12, 4);
      uint32_t len = w8 & 0xFFFF;
      if ((w8 & 0xFFF00000u) != 0x2B300000u || (w12 >> 14) != len) {
        fault(d, "transmit descriptor with wrong command or length words");
      } else if (uint8_t *buf = dma(addr, len)) {
        if (d.config.keepSent) out.add(buf, len);
        n.sent++;
      } else {
        std::ostringstream s;
        s << "transmit DMA from unknown address 0x" << std::hex << addr;
        fault(d, s.str());
      }
      // Release: the frame was read before the slot is handed back.
      __atomic_store_n(reinterpret_cast<uint32_t *>(desc + 12), w12 | 1u, __ATOMIC_RELEASE);
      head = head + 1 == size ? 0 : head + 1;
    }
    d.write(txHead(q), head);
  }
}

// Sent frames onto the veth end and into the list takeSent empties.
void publishSent(SimNic::Device &d) {
  SentFrames &out = d.sending;
  if (out.lengths.empty()) return;
  if (d.vethFd >= 0) {
    size_t at = 0;
    for (uint32_t len : out.lengths) {
      (void)send(d.vethFd, out.bytes.data() + at, len, 0);
      at += len;
    }
    // On the veth they are gone: nobody takes them from the list.
    out.clear();
    return;
  }
  {
    std::lock_guard<std::mutex> l(d.lock);
    if (d.wireOut.lengths.empty())
      std::swap(d.wireOut, out);  // keeps both buffers' room
    else
      d.wireOut.append(out);
  }
  out.clear();
}

// Frames waiting on a veth end.
template <class Take>
void readVeth(SimNic::Device &d, Take take) {
  if (d.vethFd < 0) return;
  uint8_t buf[2048];
  for (;;) {
    sockaddr_ll from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(d.vethFd, buf, sizeof(buf), 0, (sockaddr *)&from, &fl);
    if (n <= 0) break;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    take(std::vector<uint8_t>(buf, buf + n));
  }
}

// One step of a device (its stepLock held): frames off the wire into the
// posted buffers, queued frames off the transmit rings. True when anything
// moved.
bool stepDevice(SimNic::Device &d) {
  if (d.family) {
    std::vector<std::vector<uint8_t>> in, out;
    {
      std::lock_guard<std::mutex> l(d.lock);
      in.swap(d.wireIn);
    }
    readVeth(d, [&](std::vector<uint8_t> f) { in.push_back(std::move(f)); });
    // Family models take the file's frames as they come.
    while (!d.pcapIn.empty()) {
      in.push_back(std::move(d.pcapIn.front()));
      d.pcapIn.pop_front();
    }
    d.family->step(in, out);
    for (auto &f : out) d.sending.add(f.data(), (uint32_t)f.size());
    publishSent(d);
    return !in.empty() || !out.empty();
  }
  // Acquire: pairs with the release raise after an entry is queued; with
  // nothing new the lists are left alone.
  if (d.wireQueued.load(std::memory_order_acquire) != d.listMoved ||
      d.feedQueued.load(std::memory_order_acquire) != d.feedMoved) {
    std::lock_guard<std::mutex> l(d.lock);
    for (auto &e : d.wireList) d.listMoved += e.copies;
    for (auto &e : d.feedList) d.feedMoved += e.copies;
    if (d.inbox.empty())
      std::swap(d.inbox, d.wireList);
    else
      for (auto &e : d.wireList) d.inbox.push_back(std::move(e));
    d.wireList.clear();
    for (auto &e : d.feedList) d.fed.push_back(std::move(e));
    d.feedList.clear();
  }
  readVeth(d, [&](std::vector<uint8_t> f) { d.inbox.push_back({prepare(std::move(f)), 1}); });
  StepCounts n;
  bool moved = !d.inbox.empty();
  loadRx(d);
  // Frames of the list and the veth end: received or dropped.
  uint64_t taken = 0;
  while (!d.inbox.empty()) {
    WireEntry &e = d.inbox.front();
    for (uint64_t i = 0; i < e.copies; i++) receive(d, *e.frame, n);
    taken += e.copies;
    d.inbox.pop_front();
  }
  // The file's frames wait for a buffer.
  while (!d.pcapReady.empty() && receive(d, *d.pcapReady.front().frame, n, true)) {
    d.pcapReady.pop_front();
    moved = true;
  }
  uint64_t fedTaken = 0;
  while (!d.fed.empty()) {
    WireEntry &e = d.fed.front();
    while (e.copies && receive(d, *e.frame, n, true)) e.copies--, fedTaken++;
    if (e.copies) break;
    d.fed.pop_front();
  }
  storeRx(d);
  transmit(d, d.sending, n);
  moved = moved || n.sent;
  publishSent(d);
  // Relaxed: counters, read by report() and wirePending() alone.
  if (taken) d.wireTaken.fetch_add(taken, std::memory_order_relaxed);
  if (fedTaken) d.feedTaken.fetch_add(fedTaken, std::memory_order_relaxed);
  moved = moved || fedTaken;
  if (n.received) d.received.fetch_add(n.received, std::memory_order_relaxed);
  if (n.noDescriptor) d.noDescriptor.fetch_add(n.noDescriptor, std::memory_order_relaxed);
  if (n.sent) d.sent.fetch_add(n.sent, std::memory_order_relaxed);
  return moved;
}

// Thread mode: steps the devices while there is work; idle, it spins a
// little, then sleeps 50 us between steps.
void runDevices(const std::vector<SimNic::Device *> &devices, const std::atomic<bool> &running) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(200);
  if (devices[0]->config.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(devices[0]->config.cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  bool idle = false;
  Clock::time_point idleSince;
  // Relaxed: the flag only ends the loop; stopThread joins after it.
  while (running.load(std::memory_order_relaxed)) {
    bool moved = false;
    for (SimNic::Device *d : devices) {
      std::lock_guard<std::mutex> g(d->stepLock);
      moved |= stepDevice(*d);
    }
    if (moved) {
      idle = false;
      continue;
    }
    Clock::time_point now = Clock::now();
    if (!idle) idle = true, idleSince = now;
    if (now - idleSince < kSpin)
      for (int i = 0; i < 16; i++) __builtin_ia32_pause();
    else
      usleep(50);
  }
}

}  // namespace

SimNic::SimNic(bool install) : installed_(install) {
  if (current) throw std::runtime_error("one SimNic per process");
  current = this;
  registry = new std::vector<Device *>();
  installTrap();
#ifndef SIMNIC_STANDALONE
  if (install) kmu_vq_set_provider(&kProvider);
#endif
}

const kmu_vq_provider *SimNic::provider() { return &kProvider; }

SimNic::~SimNic() {
  stopThread();
#ifndef SIMNIC_STANDALONE
  if (installed_) kmu_vq_set_provider(nullptr);
#endif
  for (auto &d : devices_) {
    for (Ring &r : d->rx) munmap(r.mem, r.length), close(r.fd);
    for (Ring &r : d->tx) munmap(r.mem, r.length), close(r.fd);
    if (d->vethFd >= 0) close(d->vethFd);
    munmap(d->regFile.mem, d->regFile.length), close(d->regFile.fd);
  }
  delete registry;
  registry = nullptr;
  current = nullptr;
}

void SimNic::addDevice(const SimNicConfig &config) {
  auto d = std::make_unique<Device>();
  d->config = config;
  for (uint32_t i = 0; i < kRegLength / 4; i++) d->regs[i].store(0);
  d->write(kLinkStatus, 1u << 30);
  uint32_t rxDesc = simNicRxDescriptorBytes(config.model);
  size_t after = simNicRingTrailer(config.model);  // bytes after the last descriptor
  for (uint32_t q = 0; q < config.channels; q++) {
    d->rx.push_back(makeRing((size_t)config.rxSlots * rxDesc + after));
    d->tx.push_back(makeRing((size_t)config.txSlots * 16 + after));
  }
  if (!config.veth.empty()) {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(config.veth.c_str());
    // What the device puts on its wire never passed through the host's
    // stack: sent with the stand-in's own send mark, it is not taken for a
    // host frame by a stack socket on the same veth (kmu_iface.c).
    uint32_t mark = kStandInSendMark;
    // Frames injected into the host's stack are not the wire's: left out.
    sock_filter notInjected[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_MARK)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStandInStackMark, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0x40000),
    };
    sock_fprog prog{sizeof(notInjected) / sizeof(notInjected[0]), notInjected};
    if (fd < 0 || sll.sll_ifindex == 0 || setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0 ||
        bind(fd, (sockaddr *)&sll, sizeof(sll)) != 0 || setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
      throw std::runtime_error("veth wire " + config.veth);
    d->vethFd = fd;
    d->config.ifindex = sll.sll_ifindex;
  }
  Device *raw = d.get();
  SimNicPort port;
  port.config = d->config;
  for (Ring &r : d->rx) port.rx.push_back(r.mem);
  for (Ring &r : d->tx) port.tx.push_back(r.mem);
  port.dma = [](uint64_t phys, size_t n) { return dma(phys, n); };
  port.fault = [raw](const std::string &what) { fault(*raw, what); };
  port.tailWrite = [raw](uint32_t off, uint32_t v) {
    size_t i = raw->tailCount.fetch_add(1, std::memory_order_relaxed);
    if (i < kTailLog) raw->tailLog[i] = {off, v};
  };
  port.received = &raw->received;
  port.noDescriptor = &raw->noDescriptor;
  port.sent = &raw->sent;
  d->family = simNicFamilyFor(std::move(port));
  if (!config.pcap.empty())
    for (auto &f : simNicReadPcap(config.pcap)) {
      if (d->family)
        d->pcapIn.push_back(std::move(f));
      else
        d->pcapReady.push_back({prepare(std::move(f)), 1});
    }
  d->rxCursor.resize(config.channels);
  registry->push_back(d.get());
  devices_.push_back(std::move(d));
  if (running_.load()) startDeviceThread({devices_.back().get()});
}

SimNic::Device &SimNic::find(const std::string &name) const {
  for (auto &d : devices_)
    if (d->config.name == name) return *d;
  throw std::runtime_error("no SimNic device " + name);
}

void SimNic::deliver(const std::string &device, const std::vector<uint8_t> &frame) { deliver(device, frame, 1); }

void SimNic::deliver(const std::string &device, const std::vector<uint8_t> &frame, uint64_t copies) {
  Device &d = find(device);
  if (copies == 0) return;
  if (d.family) {
    std::lock_guard<std::mutex> g(d.lock);
    for (uint64_t i = 0; i < copies; i++) d.wireIn.push_back(frame);
    return;
  }
  WireEntry e{prepare(frame), copies};  // made outside the lock
  std::lock_guard<std::mutex> g(d.lock);
  d.wireList.push_back(std::move(e));
  d.wireQueued.fetch_add(copies, std::memory_order_release);  // pairs with the step's acquire load
}

uint64_t SimNic::wirePending(const std::string &device) const {
  Device &d = find(device);
  if (d.family) {
    std::lock_guard<std::mutex> g(d.lock);
    return d.wireIn.size();
  }
  // Taken first: never more taken than queued in the difference.
  uint64_t taken = d.wireTaken.load(std::memory_order_relaxed);
  return d.wireQueued.load(std::memory_order_relaxed) - taken;
}

void SimNic::feed(const std::string &device, const std::vector<uint8_t> &frame, uint64_t copies) {
  Device &d = find(device);
  if (d.family) throw std::runtime_error("feed: not for this model");
  if (copies == 0) return;
  WireEntry e{prepare(frame), copies};
  std::lock_guard<std::mutex> g(d.lock);
  d.feedList.push_back(std::move(e));
  d.feedQueued.fetch_add(copies, std::memory_order_release);  // pairs with the step's acquire load
}

uint64_t SimNic::feedPending(const std::string &device) const {
  Device &d = find(device);
  uint64_t taken = d.feedTaken.load(std::memory_order_relaxed);
  return d.feedQueued.load(std::memory_order_relaxed) - taken;
}

void SimNic::step() {
  for (auto &d : devices_) {
    std::lock_guard<std::mutex> g(d->stepLock);
    stepDevice(*d);
  }
}

std::vector<std::vector<uint8_t>> SimNic::takeSent(const std::string &device) {
  Device &d = find(device);
  std::lock_guard<std::mutex> g(d.lock);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(d.wireOut.lengths.size());
  size_t at = 0;
  for (uint32_t len : d.wireOut.lengths) {
    out.emplace_back(d.wireOut.bytes.begin() + (long)at, d.wireOut.bytes.begin() + (long)(at + len));
    at += len;
  }
  d.wireOut.clear();
  return out;
}

uint64_t SimNic::discardSent(const std::string &device) {
  Device &d = find(device);
  std::lock_guard<std::mutex> g(d.lock);
  uint64_t n = d.wireOut.lengths.size();
  d.wireOut.clear();
  return n;
}

void SimNic::startDeviceThread(std::vector<Device *> devices) {
  threads_.emplace_back([this, devices] { runDevices(devices, running_); });
}

void SimNic::startThread() {
  if (running_.exchange(true)) return;
  std::vector<bool> started(devices_.size());
  for (size_t i = 0; i < devices_.size(); i++) {
    if (started[i]) continue;
    std::vector<Device *> group;
    int cpu = devices_[i]->config.cpu;
    for (size_t j = i; j < devices_.size(); j++)
      if (j == i || (cpu >= 0 && devices_[j]->config.cpu == cpu)) {
        group.push_back(devices_[j].get());
        started[j] = true;
      }
    startDeviceThread(group);
  }
}

void SimNic::stopThread() {
  if (!running_.exchange(false)) return;
  for (auto &t : threads_) t.join();
  threads_.clear();
}

uint64_t SimNic::threadCpuNs() const {
  uint64_t total = 0;
  for (auto &t : threads_) {
    clockid_t id;
    timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
      total += (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
  }
  return total;
}

uint32_t SimNic::reg(const std::string &device, uint32_t offset) const {
  Device &d = find(device);
  return d.family ? d.family->peek(offset) : d.read(offset);
}
void SimNic::setReg(const std::string &device, uint32_t offset, uint32_t value) {
  Device &d = find(device);
  if (d.family)
    d.family->poke(offset, value);
  else
    d.write(offset, value);
}
SimNicFamily *SimNic::family(const std::string &device) { return find(device).family.get(); }
void SimNic::failInfoReads(const std::string &device, unsigned n) { find(device).infoFailures.store(n); }
void SimNic::emptyRing(const std::string &device) { find(device).emptyRing = true; }

SimNicReport SimNic::report(const std::string &device) const {
  Device &d = find(device);
  SimNicReport r;
  r.received = d.received;
  r.noDescriptor = d.noDescriptor;
  r.sent = d.sent;
  r.infoReads = d.infoReads;
  r.attaches = d.attaches;
  r.detaches = d.detaches;
  r.enables = d.enables;
  r.disables = d.disables;
  size_t n = std::min(d.tailCount.load(), kTailLog);
  r.tailWrites.assign(d.tailLog.begin(), d.tailLog.begin() + (long)n);
  std::lock_guard<std::mutex> g(d.lock);
  r.faults = d.faults;
  if (decodeFaults.load()) r.faults.push_back("register access that is not one 32-bit move");
  return r;
}

size_t SimNic::pcapPending(const std::string &device) const {
  Device &d = find(device);
  std::lock_guard<std::mutex> g(d.stepLock);
  return d.family ? d.pcapIn.size() : d.pcapReady.size();
}

std::string SimNic::reportText() const {
  std::ostringstream out;
  for (auto &d : devices_) {
    SimNicReport r = report(d->config.name);
    const std::string &n = d->config.name;
    out << "device " << n << " received=" << r.received << " no_descriptor=" << r.noDescriptor
        << " sent=" << r.sent << " info_reads=" << r.infoReads << " attaches=" << r.attaches
        << " detaches=" << r.detaches << " enables=" << r.enables << " disables=" << r.disables
        << " faults=" << r.faults.size() << "\n";
    for (auto &w : r.tailWrites) out << "tail " << n << " 0x" << std::hex << w.offset << std::dec << " " << w.value << "\n";
    for (auto &f : r.faults) out << "fault " << n << " " << f << "\n";
  }
  return out.str();
}

std::vector<std::vector<uint8_t>> simNicReadPcap(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[24];
  if (!in.read(reinterpret_cast<char *>(head), sizeof(head))) throw std::runtime_error("pcap wire " + path);
  uint32_t magic;
  memcpy(&magic, head, 4);
  bool swap;
  if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du)
    swap = false;
  else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u)
    swap = true;
  else
    throw std::runtime_error("pcap wire " + path + ": not a pcap file");
  auto u32 = [swap](const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  std::vector<std::vector<uint8_t>> frames;
  uint8_t rec[16];
  while (in.read(reinterpret_cast<char *>(rec), sizeof(rec))) {
    uint32_t caplen = u32(rec + 8);
    if (caplen > 65535) throw std::runtime_error("pcap wire " + path + ": record too long");
    std::vector<uint8_t> f(caplen);
    if (!in.read(reinterpret_cast<char *>(f.data()), caplen)) throw std::runtime_error("pcap wire " + path + ": cut short");
    frames.push_back(std::move(f));
  }
  return frames;
}

uint32_t SimNic::hashFor(const std::string &device, const std::vector<uint8_t> &frame) const {
  Device &d = find(device);
  if (d.family) return d.family->hash(frame);
  return hashOf(d, parse(frame));
}

uint32_t SimNic::queueFor(const std::string &device, const std::vector<uint8_t> &frame) const {
  Device &d = find(device);
  return queueOf(d, hashOf(d, parse(frame)));
}

}  // namespace testsupport
