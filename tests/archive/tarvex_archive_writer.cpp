// tarvex-archive-writer: stands in for the recorder in the tests. Written
// from the byte tables of the archive formats alone, apart from the reader.
//   tarvex-archive-writer cpcap IN.pcap OUT [--chunk BYTES] [--codecs C,C,..]
//       OUT is IN as a compressed pcap: the stream after the global header
//       cut into chunks of BYTES (default 1 MiB), chunk i with codec
//       C[i mod n] (0 stored, 1 LZF, 2 snappy; default 2).
//   tarvex-archive-writer index IN.pcap OUT [--version 5|7] [--type 0|1]
//       [--ts none|us|ns] [--devices] [--bitmaps FLAGS] [--record-codec C]
//       [--bitmap-codec C]
//       OUT is an index of IN. FLAGS is a number with bitmap flag bits.
//       Devices: record i has input 1 + i % 4 and output 1 + i % 3; version 7
//       records carry L7 ids master 1 + i % 5 and application 100 + i % 3.
//   tarvex-archive-writer timeline IN.pcap ROOT [--files N] [--cpcap]
//       [--no-index] [--span SECONDS --start EPOCH [--reference OUT]]
//       [index options]
//       ROOT/YYYY/MM/DD/HH/MM (local time of each 600-second slot) holds the
//       slot's packets in N dumps (default 3) named "S.K.pcap" (S the slot
//       number, K from 1) or ".cpcap", each with its index. With --span the
//       capture is first re-timed linearly from EPOCH over SECONDS, and the
//       re-timed pcap is written to OUT.
// Exit 0, or 1 with a message.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <ctime>
#include <liblzf/lzf.h>
#include <snappy-c.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TeskarHeaders.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string &why) {
  std::fprintf(stderr, "tarvex-archive-writer: %s\n", why.c_str());
  std::exit(1);
}

Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) die("cannot write " + path);
}

// Little-endian stores, the machine order of the supported platform.
void le16(Bytes &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void le32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void le64(Bytes &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
uint32_t get32(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// A block in a codec; the codec actually used comes back (LZF falls back to
// stored when it cannot shrink the block).
Bytes encode(int &codec, const uint8_t *data, size_t len) {
  if (codec == 1) {
    Bytes out(len + len / 16 + 64);
    unsigned n = lzf_compress(data, unsigned(len), out.data(), unsigned(out.size()));
    if (n > 0) {
      out.resize(n);
      return out;
    }
    codec = 0;
  }
  if (codec == 2) {
    size_t n = snappy_max_compressed_length(len);
    Bytes out(n);
    if (snappy_compress(reinterpret_cast<const char *>(data), len, reinterpret_cast<char *>(out.data()), &n) !=
        SNAPPY_OK)
      die("snappy failed");
    out.resize(n);
    return out;
  }
  if (codec != 0) die("unknown codec");
  return Bytes(data, data + len);
}

std::vector<int> parseCodecs(const char *text) {
  std::vector<int> codecs;
  for (const char *p = text; *p; p++)
    if (*p >= '0' && *p <= '9') codecs.push_back(*p - '0');
  if (codecs.empty()) die("no codecs");
  return codecs;
}

int makeCpcap(const Bytes &pcap, const std::string &out, size_t chunk, const std::vector<int> &codecs) {
  if (pcap.size() < 24) die("not a pcap");
  if (chunk == 0 || chunk > 0x100000) die("chunk size must be 1 to 1048576");
  size_t stream = pcap.size() - 24;
  uint32_t count = uint32_t((stream + chunk - 1) / chunk);
  Bytes file(64 + 8 * size_t(count), 0);
  le32(file, 0, 0xa1b2d15c);
  le32(file, 4, 1);
  std::memcpy(&file[8], pcap.data(), 24);
  le64(file, 32, pcap.size());
  le32(file, 60, count);
  for (uint32_t i = 0; i < count; i++) {
    size_t at = 24 + size_t(i) * chunk, len = std::min(chunk, pcap.size() - at);
    int codec = codecs[i % codecs.size()];
    Bytes block = encode(codec, &pcap[at], len);
    uint64_t entry = uint64_t(codec) | uint64_t(block.size()) << 4 | uint64_t(len) << 36;
    le64(file, 64 + 8 * size_t(i), entry);
    file.insert(file.end(), block.begin(), block.end());
  }
  writeFile(out, file);
  return 0;
}

struct IndexOptions {
  int version = 7, type = 0, recordCodec = 0, bitmapCodec = 0;
  int ts = 0;  // 0 none, 1 us, 2 ns
  bool devices = false;
  uint32_t bitmaps = 0;
};

// Bitmaps in flag order, with their sizes.
const struct {
  uint32_t flag;
  size_t len;
} kBitmaps[] = {{0x001, 8192}, {0x002, 8192}, {0x004, 8192}, {0x008, 131072}, {0x040, 32}, {0x100, 8192}};

struct Bitmaps {
  Bytes mac = Bytes(8192), port = Bytes(8192), net24 = Bytes(8192), host = Bytes(131072), l7 = Bytes(32),
        pair = Bytes(8192);
  static void set(Bytes &b, uint32_t key) { b[key / 8] |= uint8_t(1u << (key % 8)); }
  Bytes &byFlag(uint32_t flag) {
    switch (flag) {
      case 0x001: return mac;
      case 0x002: return port;
      case 0x004: return net24;
      case 0x008: return host;
      case 0x040: return l7;
      default: return pair;
    }
  }
};

// Digest type of one L3/L4 part as the records carry it.
uint8_t digestType(const TeskarHeaderPart &part) {
  if (part.eth_type == 0x0800) return part.l4_protocol ? 2 : 1;
  if (part.eth_type == 0x86DD) return part.l4_protocol ? 4 : 3;
  return 0;
}

// The 32-bit address a digest keeps: IPv4 whole, IPv6 its last word.
void digestAddresses(const TeskarHeaderPart &part, uint8_t type, uint8_t out[8]) {
  std::memset(out, 0, 8);
  if (type == 1 || type == 2) {
    std::memcpy(out, part.src, 4);
    std::memcpy(out + 4, part.dst, 4);
  } else if (type == 3 || type == 4) {
    std::memcpy(out, part.src + 12, 4);
    std::memcpy(out + 4, part.dst + 12, 4);
  }
}

void addBits(Bitmaps &bm, const TeskarPacketHeader &h, uint8_t type, uint16_t l7a, uint16_t l7b, uint16_t in,
             uint16_t out) {
  Bitmaps::set(bm.mac, uint32_t(h.dst_mac[4]) << 8 | h.dst_mac[5]);
  Bitmaps::set(bm.mac, uint32_t(h.src_mac[4]) << 8 | h.src_mac[5]);
  if (type != 0) {
    uint16_t ports[2] = {0, 0};
    if (type == 2 || type == 4) ports[0] = ntohs(h.outer.src_port), ports[1] = ntohs(h.outer.dst_port);
    Bitmaps::set(bm.port, ports[0]);
    Bitmaps::set(bm.port, ports[1]);
    uint8_t addr[8];
    digestAddresses(h.outer, type, addr);
    for (int side = 0; side < 2; side++) {
      const uint8_t *a = addr + 4 * side;
      uint32_t word = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
      if (type <= 2) Bitmaps::set(bm.net24, uint32_t(a[1]) << 8 | a[2]);
      Bitmaps::set(bm.host, word & 0xfffff);
    }
  }
  Bitmaps::set(bm.l7, l7a & 0xff);
  Bitmaps::set(bm.l7, l7b & 0xff);
  Bitmaps::set(bm.pair, uint32_t(in & 0xff) * 256 + (out & 0xff));
}

// One record: base digest, inner digest, timestamp, devices.
Bytes record(const IndexOptions &o, const TeskarPacketHeader &h, uint32_t caplen, uint32_t sec, uint32_t frac,
             uint16_t l7a, uint16_t l7b, uint16_t in, uint16_t out) {
  bool v7 = o.version == 7;
  size_t base = v7 ? (o.type ? 46 : 24) : (o.type ? 38 : 20);
  Bytes r(base + (o.ts ? 8 : 0) + (o.devices ? 3 : 0), 0);
  le16(r, 0, uint16_t(caplen));
  uint8_t type = digestType(h.outer);
  uint8_t addr[8];
  digestAddresses(h.outer, type, addr);
  uint8_t proto = (type == 2 || type == 4) ? h.outer.l4_protocol : 0;
  uint16_t sport = (type == 2 || type == 4) ? h.outer.src_port : 0;
  uint16_t dport = (type == 2 || type == 4) ? h.outer.dst_port : 0;
  r[2] = type;
  if (v7) {
    r[4] = proto;
    uint16_t outer = h.outer_vlan_id & 0xfff, inner = h.inner_vlan_id & 0xfff;
    r[5] = uint8_t(outer);
    r[6] = uint8_t((outer >> 8) | (inner & 0xf) << 4);
    r[7] = uint8_t(inner >> 4);
    le16(r, 20, l7a);
    le16(r, 22, l7b);
  } else {
    r[3] = proto;
    le16(r, 4, h.outer_vlan_id);
    le16(r, 6, h.inner_vlan_id);
  }
  std::memcpy(&r[8], &sport, 2);  // network order as the header keeps them
  std::memcpy(&r[10], &dport, 2);
  std::memcpy(&r[12], addr, 8);
  if (o.type == 1) {
    size_t at = v7 ? 24 : 20;
    uint8_t itype = digestType(h.inner);
    uint8_t iaddr[8];
    digestAddresses(h.inner, itype, iaddr);
    bool l4 = itype == 2 || itype == 4;
    r[at] = itype;
    r[v7 ? 26 : 21] = l4 ? h.inner.l4_protocol : 0;
    uint16_t isport = l4 ? h.inner.src_port : 0, idport = l4 ? h.inner.dst_port : 0;
    std::memcpy(&r[v7 ? 30 : 26], &isport, 2);
    std::memcpy(&r[v7 ? 32 : 28], &idport, 2);
    std::memcpy(&r[v7 ? 34 : 30], iaddr, 8);
  }
  size_t at = base;
  if (o.ts) {
    le32(r, at, sec);
    le32(r, at + 4, frac);
    at += 8;
  }
  if (o.devices) {
    le16(r, at, in);
    r[at + 2] = uint8_t(out);
  }
  return r;
}

int makeIndex(const Bytes &pcap, const std::string &out, const IndexOptions &o) {
  if (pcap.size() < 24) die("not a pcap");
  uint32_t magic = get32(pcap, 0);
  if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) die("only host-order pcap files");
  bool fileNs = magic == 0xa1b23c4d;
  Bytes records;
  Bitmaps bm;
  uint32_t first = 0, last = 0;
  size_t at = 24;
  for (uint32_t i = 0; at + 16 <= pcap.size(); i++) {
    uint32_t sec = get32(pcap, at), frac = get32(pcap, at + 4), caplen = get32(pcap, at + 8),
             len = get32(pcap, at + 12);
    if (caplen > pcap.size() - at - 16) die("truncated record");
    TeskarPacketHeader h;
    teskar_header_from_frame(&pcap[at + 16], caplen, len, &h);
    if (o.ts == 1 && fileNs) frac /= 1000;
    if (o.ts == 2 && !fileNs) frac *= 1000;
    if (i == 0 || sec < first) first = sec;
    if (sec > last) last = sec;
    uint16_t l7a = o.version == 7 ? uint16_t(1 + i % 5) : 0, l7b = o.version == 7 ? uint16_t(100 + i % 3) : 0;
    uint16_t in = o.devices ? uint16_t(1 + i % 4) : 0, outDev = o.devices ? uint16_t(1 + i % 3) : 0;
    Bytes r = record(o, h, caplen, sec, frac, l7a, l7b, in, outDev);
    records.insert(records.end(), r.begin(), r.end());
    // The bitmaps hold what the reader sees: version 5 keeps no L7 ids or
    // device numbers.
    addBits(bm, h, digestType(h.outer), l7a, l7b, o.version == 7 ? in : 0, o.version == 7 ? outDev : 0);
    at += 16 + caplen;
  }
  Bytes block;
  for (const auto &b : kBitmaps)
    if (o.bitmaps & b.flag) {
      Bytes &src = bm.byFlag(b.flag);
      block.insert(block.end(), src.begin(), src.end());
    }
  int bitmapCodec = o.bitmapCodec, recordCodec = o.recordCodec;
  Bytes storedBitmaps = encode(bitmapCodec, block.data(), block.size());
  Bytes storedRecords = encode(recordCodec, records.data(), records.size());

  uint32_t flags = o.bitmaps | (o.ts ? 0x010 : 0) | (o.ts == 2 ? 0x020 : 0) | (o.devices ? 0x080 : 0);
  Bytes file(72, 0);
  le32(file, 0, 0x4372d15c);
  le32(file, 4, uint32_t(o.version));
  le32(file, 8, uint32_t(o.type));
  le32(file, 12, uint32_t(recordCodec));
  le64(file, 16, pcap.size());
  le32(file, 32, recordCodec ? uint32_t(storedRecords.size()) : 0);
  le32(file, 36, uint32_t(records.size()));
  le32(file, 40, first);
  le32(file, 48, last);
  le32(file, 56, flags);
  le32(file, 60, uint32_t(bitmapCodec));
  le32(file, 64, bitmapCodec ? uint32_t(storedBitmaps.size()) : 0);
  le32(file, 68, uint32_t(block.size()));
  if (o.bitmaps) file.insert(file.end(), storedBitmaps.begin(), storedBitmaps.end());
  file.insert(file.end(), storedRecords.begin(), storedRecords.end());
  writeFile(out, file);
  return 0;
}

struct TimelineOptions {
  int files = 3;
  bool cpcap = false, index = true;
  uint64_t span = 0, start = 0;
  std::string reference;
};

void makeDirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); at++)
    if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
}

// The capture re-timed linearly onto [start, start + span] seconds.
Bytes retime(const Bytes &pcap, uint64_t start, uint64_t span) {
  bool ns = get32(pcap, 0) == 0xa1b23c4d;
  uint64_t scale = ns ? 1 : 1000;
  std::vector<size_t> at;
  for (size_t p = 24; p + 16 <= pcap.size(); p += 16 + get32(pcap, p + 8)) at.push_back(p);
  if (at.empty()) return pcap;
  auto when = [&](size_t p) { return uint64_t(get32(pcap, p)) * 1000000000ull + get32(pcap, p + 4) * scale; };
  uint64_t first = when(at.front()), last = when(at.back());
  Bytes out = pcap;
  for (size_t p : at) {
    unsigned __int128 t = when(p) - first;
    uint64_t moved = start * 1000000000ull +
                     (last > first ? uint64_t(t * (span * 1000000000ull) / (last - first)) : 0);
    le32(out, p, uint32_t(moved / 1000000000ull));
    le32(out, p + 4, uint32_t(moved % 1000000000ull / scale));
  }
  return out;
}

int makeTimeline(Bytes pcap, const std::string &root, const TimelineOptions &t, const IndexOptions &o) {
  if (pcap.size() < 24) die("not a pcap");
  if (t.span) pcap = retime(pcap, t.start, t.span);
  if (!t.reference.empty()) writeFile(t.reference, pcap);
  // Records grouped by slot, in capture order.
  std::vector<std::pair<uint32_t, std::vector<size_t>>> slots;
  for (size_t p = 24; p + 16 <= pcap.size(); p += 16 + get32(pcap, p + 8)) {
    uint32_t slot = get32(pcap, p) / 600;
    if (slots.empty() || slots.back().first != slot) slots.push_back({slot, {}});
    slots.back().second.push_back(p);
  }
  for (const auto &[slot, records] : slots) {
    time_t when = time_t(slot) * 600;
    struct tm tm;
    localtime_r(&when, &tm);
    char dir[64];
    std::snprintf(dir, sizeof(dir), "/%04d/%02d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    std::string path = root + dir;
    makeDirs(path);
    size_t n = std::min(records.size(), size_t(t.files));
    for (size_t k = 0; k < n; k++) {
      size_t from = records.size() * k / n, to = records.size() * (k + 1) / n;
      Bytes dump(pcap.begin(), pcap.begin() + 24);
      for (size_t i = from; i < to; i++) {
        size_t p = records[i];
        dump.insert(dump.end(), pcap.begin() + long(p), pcap.begin() + long(p + 16 + get32(pcap, p + 8)));
      }
      std::string name = path + "/" + std::to_string(slot) + "." + std::to_string(k + 1) + (t.cpcap ? ".cpcap" : ".pcap");
      if (t.cpcap)
        makeCpcap(dump, name, 0x10000, {2, 1, 0});
      else
        writeFile(name, dump);
      if (t.index) makeIndex(dump, name + ".idx", o);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) die("usage: cpcap|index|timeline IN.pcap OUT [options]");
  std::string mode = argv[1];
  Bytes pcap = readFile(argv[2]);
  size_t chunk = 0x100000;
  std::vector<int> codecs = {2};
  IndexOptions o;
  TimelineOptions t;
  for (int i = 4; i < argc; i++) {
    std::string opt = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&]() -> long {
      if (!value) die("missing value for " + opt);
      i++;
      return std::strtol(value, nullptr, 0);
    };
    if (opt == "--chunk") chunk = size_t(number());
    else if (opt == "--codecs" && value) codecs = parseCodecs(argv[++i]);
    else if (opt == "--version") o.version = int(number());
    else if (opt == "--type") o.type = int(number());
    else if (opt == "--ts" && value) {
      std::string t = argv[++i];
      o.ts = t == "us" ? 1 : t == "ns" ? 2 : 0;
    } else if (opt == "--devices") o.devices = true;
    else if (opt == "--bitmaps") o.bitmaps = uint32_t(number()) & 0x14f;
    else if (opt == "--record-codec") o.recordCodec = int(number());
    else if (opt == "--bitmap-codec") o.bitmapCodec = int(number());
    else if (opt == "--files") t.files = int(number());
    else if (opt == "--cpcap") t.cpcap = true;
    else if (opt == "--no-index") t.index = false;
    else if (opt == "--span") t.span = uint64_t(number());
    else if (opt == "--start") t.start = uint64_t(number());
    else if (opt == "--reference" && value) t.reference = argv[++i];
    else die("unknown option " + opt);
  }
  if (mode == "cpcap") return makeCpcap(pcap, argv[3], chunk, codecs);
  if (mode == "index") return makeIndex(pcap, argv[3], o);
  if (mode == "timeline") {
    if (t.files < 1) die("--files must be at least 1");
    return makeTimeline(pcap, argv[3], t, o);
  }
  die("unknown mode " + mode);
}
