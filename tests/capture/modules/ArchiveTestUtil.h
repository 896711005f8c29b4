// Shared pieces of the recorder-archive tests: the two test programs, index
// variants, and the header record an index digest should give back.
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "TeskarHeaders.h"
#include "modules/brolla.h"

namespace archivetest {

using Bytes = std::vector<uint8_t>;

inline std::string writerPath() { return std::string(TARVEX_BINARY_DIR) + "/tests/archive/tarvex-archive-writer"; }
inline std::string readerPath() { return std::string(TARVEX_BINARY_DIR) + "/tests/archive/tarvex-archive-read"; }

// Runs the writer; "" or what it printed on failure.
inline std::string runWriter(std::vector<std::string> args) {
  args.insert(args.begin(), writerPath());
  int status = -1;
  std::string out = testsupport::commandOutput(args, &status);
  return status == 0 ? "" : "writer failed (" + std::to_string(status) + "): " + out;
}

inline Bytes readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

struct IndexVariant {
  int version, type;
  std::string ts;  // none, us, ns
  bool devices;
  uint32_t bitmaps;
  int recordCodec, bitmapCodec;
  std::string name() const {
    return "v" + std::to_string(version) + " type " + std::to_string(type) + " ts " + ts +
           (devices ? " devices" : "") + " bitmaps " + std::to_string(bitmaps) + " codecs " +
           std::to_string(recordCodec) + "/" + std::to_string(bitmapCodec);
  }
  std::vector<std::string> args(const std::string &in, const std::string &out) const {
    std::vector<std::string> a = {"index", in, out, "--version", std::to_string(version), "--type",
                                  std::to_string(type), "--ts", ts, "--bitmaps", std::to_string(bitmaps),
                                  "--record-codec", std::to_string(recordCodec), "--bitmap-codec",
                                  std::to_string(bitmapCodec)};
    if (devices) a.push_back("--devices");
    return a;
  }
};

// Both versions and types; each flag alone, then all together; each codec.
inline std::vector<IndexVariant> indexVariants() {
  std::vector<IndexVariant> out;
  const uint32_t bitmapFlags[] = {0x001, 0x002, 0x004, 0x008, 0x040, 0x100};
  for (int version : {5, 7})
    for (int type : {0, 1}) {
      out.push_back({version, type, "none", false, 0, 0, 0});
      out.push_back({version, type, "us", false, 0, 1, 0});
      out.push_back({version, type, "ns", false, 0, 2, 0});
      out.push_back({version, type, "none", true, 0, 0, 0});
      for (uint32_t f : bitmapFlags) out.push_back({version, type, "none", false, f, 0, int(f % 3)});
      out.push_back({version, type, "ns", true, 0x14f, 2, 1});
      out.push_back({version, type, "us", true, 0x14f, 1, 2});
    }
  return out;
}

// What a digest keeps of the builder's header for record i of a variant:
// no MACs, the last IPv6 word only, L4 fields only with a protocol, 12-bit
// VLAN ids in version 7, L7 ids and devices as the writer gives them.
inline TeskarPacketHeader expectedHeader(TeskarPacketHeader h, const IndexVariant &v, size_t i) {
  auto part = [](TeskarHeaderPart &p) {
    if (p.eth_type != 0x0800 && p.eth_type != 0x86DD) {
      std::memset(&p, 0, sizeof(p));
      return;
    }
    if (p.eth_type == 0x86DD) {
      std::memset(p.src, 0, 12);
      std::memset(p.dst, 0, 12);
    }
    if (!p.l4_protocol) p.src_port = p.dst_port = 0;
  };
  std::memset(h.dst_mac, 0, 6);
  std::memset(h.src_mac, 0, 6);
  part(h.outer);
  if (v.type == 1)
    part(h.inner);
  else
    std::memset(&h.inner, 0, sizeof(h.inner));
  if (v.version == 7) {
    h.outer_vlan_id &= 0xfff;
    h.inner_vlan_id &= 0xfff;
    h.l7_master_protocol = uint16_t(1 + i % 5);
    h.l7_app_protocol = uint16_t(100 + i % 3);
  }
  h.input_device = v.version == 7 && v.devices ? uint16_t(1 + i % 4) : 0;
  h.output_device = v.version == 7 && v.devices ? uint16_t(1 + i % 3) : 0;
  return h;
}

inline std::string describe(const TeskarPacketHeader &h) {
  std::string s;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&h);
  char hex[4];
  for (size_t i = 0; i < sizeof(h); i++) {
    std::snprintf(hex, sizeof(hex), "%02x", p[i]);
    s += hex;
  }
  return s;
}

// An index read with no window and no filters; false with the reason.
struct LoadedIndex {
  BrollaIndex index{};
  ~LoadedIndex() { brolla_index_free(&index); }
};

inline int loadIndex(LoadedIndex &out, const std::string &indexPath, const std::string &dumpPath, int64_t size,
                     const TeskarTree *tree = nullptr, const BrollaHashFilter *hash = nullptr) {
  BrollaDumpFile dump{};
  std::snprintf(dump.path, sizeof(dump.path), "%s", dumpPath.c_str());
  dump.size = size;
  std::snprintf(out.index.path, sizeof(out.index.path), "%s", indexPath.c_str());
  int window = 0;
  return brolla_read_index(&out.index, &dump, 0, 0, &window, tree, hash);
}

// The frames of a pcap with libpcap, for the builder and BPF.
struct Frame {
  pcap_pkthdr header;
  Bytes data;
};

inline std::vector<Frame> pcapFrames(const std::string &path) {
  std::vector<Frame> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (!p) return out;
  pcap_pkthdr *h;
  const u_char *d;
  while (pcap_next_ex(p, &h, &d) == 1) out.push_back({*h, Bytes(d, d + h->caplen)});
  pcap_close(p);
  return out;
}

// Checks every variant's records against the builder's headers, and record
// match against pcap_offline_filter for filters the digest decides.
inline void checkIndexVariants(const std::string &dir, const std::string &pcapPath,
                               const std::vector<std::string> &filters) {
  std::vector<Frame> frames = pcapFrames(pcapPath);
  ASSERT_FALSE(frames.empty());
  int64_t size = int64_t(readBytes(pcapPath).size());
  teskar_set_mac_matching(nullptr, 0);
  teskar_set_ipv6_last_word_only(nullptr, 1);
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 262144);
  for (const IndexVariant &v : indexVariants()) {
    SCOPED_TRACE(v.name());
    std::string idx = dir + "/variant.idx";
    ASSERT_EQ(runWriter(v.args(pcapPath, idx)), "");
    LoadedIndex li;
    ASSERT_EQ(loadIndex(li, idx, pcapPath, size), 0);
    ASSERT_EQ(li.index.records_len / li.index.record_size, frames.size());
    const BrollaIndexHeader &h = li.index.header;
    for (size_t i = 0; i < frames.size(); i++) {
      const uint8_t *record = li.index.records + i * li.index.record_size;
      TeskarPacketHeader got, built;
      ASSERT_EQ(brolla_digest_to_header(&got, record, h.index_type, h.version, h.flags), 1);
      teskar_header_from_frame(frames[i].data.data(), frames[i].header.caplen, frames[i].header.len, &built);
      TeskarPacketHeader want = expectedHeader(built, v, i);
      ASSERT_EQ(describe(got), describe(want)) << "record " << i;
      uint16_t caplen;
      std::memcpy(&caplen, record, 2);
      ASSERT_EQ(caplen, frames[i].header.caplen);
    }
    if (v.bitmaps != 0x14f) continue;  // the digest is the same in every variant of a version and type
    for (const std::string &f : filters) {
      SCOPED_TRACE(f);
      TeskarTree *tree = teskar_tree_from_text(f.c_str(), nullptr);
      ASSERT_NE(tree, nullptr);
      bpf_program prog;
      ASSERT_EQ(pcap_compile(dead, &prog, f.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
      for (size_t i = 0; i < frames.size(); i++) {
        // Without the vlan keyword BPF reads a tagged frame's tag as its
        // network header: the two languages mean different things there.
        uint16_t type = uint16_t(frames[i].data[12] << 8 | frames[i].data[13]);
        if (type == 0x8100 || type == 0x88A8) continue;
        int bpf = pcap_offline_filter(&prog, &frames[i].header, frames[i].data.data()) != 0;
        int rec = brolla_record_match(tree, li.index.records + i * li.index.record_size, h.index_type, h.version,
                                      h.flags);
        ASSERT_EQ(rec, bpf) << "record " << i;
      }
      pcap_freecode(&prog);
      teskar_tree_release(tree);
    }
  }
  pcap_close(dead);
  teskar_set_mac_matching(nullptr, 1);
  teskar_set_ipv6_last_word_only(nullptr, 0);
}


// Extraction through the timeline module with the reader's command line:
// the printed count, or -1 when it failed.
inline long extractTimeline(const std::string &device, const std::string &filter, const std::string &out,
                            const std::vector<std::string> &env = {}) {
  std::vector<std::string> a = {"env"};
  a.insert(a.end(), env.begin(), env.end());
  a.insert(a.end(), {readerPath(), "extract", device, filter, out});
  int status = -1;
  std::string text = testsupport::commandOutput(a, &status);
  if (status != 0) return -1;
  return std::strtol(text.c_str(), nullptr, 10);
}

inline uint32_t pcapWord(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// The records after a pcap's global header, sorted when order is not
// compared.
inline std::vector<Bytes> pcapRecords(const Bytes &pcap, bool sorted) {
  std::vector<Bytes> out;
  for (size_t at = 24; at + 16 <= pcap.size(); at += 16 + pcapWord(pcap, at + 8))
    out.push_back(Bytes(pcap.begin() + long(at),
                        pcap.begin() + long(std::min(pcap.size(), at + 16 + pcapWord(pcap, at + 8)))));
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// For each filter ("" for none): what tcpdump -r writes from the reference
// against what the timeline module extracts from root over the window.
inline void compareWithTcpdump(const std::string &want, const std::string &got, const std::string &root,
                               const std::string &reference, const std::vector<std::string> &filters,
                               const std::string &window, const std::vector<std::string> &env = {},
                               bool ordered = true) {
  for (const std::string &f : filters) {
    SCOPED_TRACE(f);
    int status = -1;
    std::vector<std::string> tcpdump = {"tcpdump", "-r", reference, "-w", want};
    if (pcapWord(readBytes(reference), 0) == 0xa1b23c4du) tcpdump.push_back("--time-stamp-precision=nano");
    if (!f.empty()) tcpdump.push_back(f);
    testsupport::commandOutput(tcpdump, &status);
    ASSERT_EQ(status, 0);
    long n = extractTimeline("timeline:" + root, f.empty() ? window : window + " and " + f, got, env);
    ASSERT_GE(n, 0);
    Bytes w = readBytes(want), g = readBytes(got);
    ASSERT_GE(w.size(), 24u);
    ASSERT_GE(g.size(), 24u);
    EXPECT_TRUE(pcapRecords(w, !ordered) == pcapRecords(g, !ordered))
        << "tcpdump " << w.size() << " bytes, extract " << g.size() << " bytes (" << n << " packets)";
    // tcpdump keeps the reference's snapshot length: the magic is compared.
    EXPECT_EQ(pcapWord(w, 0), pcapWord(g, 0));
  }
}

}  // namespace archivetest
