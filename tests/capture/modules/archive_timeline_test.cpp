// Dump files, the timeline walk and the "timeline" capture module, over
// archives made by the recorder's stand-in; filtered extraction is held
// against tcpdump -r on the same pcap.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "SyntheticFrames.h"
#include "TempDir.h"
#include "zorvik.h"

using namespace archivetest;

namespace {

constexpr uint64_t kNs = 1000000000ull;

void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// frac has no unit of its own: pcapBytes writes it unchanged, and the magic chosen by its ns flag
// makes it microseconds or nanoseconds. It has to stay below one second in that unit.
struct Rec {
  uint32_t sec, frac;
  Bytes data;
};

// A pcap of the records in host order, or with every field swapped.
Bytes pcapBytes(const std::vector<Rec> &recs, bool ns, bool swapped) {
  auto v = [&](uint32_t x) { return swapped ? __builtin_bswap32(x) : x; };
  Bytes b(24, 0);
  // The magic goes through v like the other fields. A reader of the other byte order sees its
  // bytes reversed, for example 0xd4c3b2a1 for microseconds, and learns from that to swap the
  // rest.
  put32(b, 0, v(ns ? 0xa1b23c4du : 0xa1b2c3d4u));
  uint16_t major = 2, minor = 4;
  if (swapped) major = __builtin_bswap16(major), minor = __builtin_bswap16(minor);
  std::memcpy(&b[4], &major, 2);
  std::memcpy(&b[6], &minor, 2);
  put32(b, 16, v(262144));
  put32(b, 20, v(1));
  for (const Rec &r : recs) {
    size_t at = b.size();
    b.resize(at + 16);
    put32(b, at, v(r.sec));
    put32(b, at + 4, v(r.frac));
    put32(b, at + 8, v(uint32_t(r.data.size())));
    put32(b, at + 12, v(uint32_t(r.data.size())));
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

// Ethernet + IPv4 or IPv6 + UDP; addresses given whole.
Bytes udpFrame(const Bytes &src, const Bytes &dst, uint16_t sport, uint16_t dport, size_t payload,
               const Bytes &mac = {2, 0, 0, 0, 0, 1}) {
  // The length of src alone picks the IP version, 16 bytes meaning IPv6; dst must have the same
  // length, or the UDP header lands at the wrong offset.
  bool v6 = src.size() == 16;
  Bytes f = {2, 0, 0, 0, 0, 2};
  f.insert(f.end(), mac.begin(), mac.end());
  f.push_back(v6 ? 0x86 : 0x08);
  f.push_back(v6 ? 0xdd : 0x00);
  uint16_t udpLen = uint16_t(8 + payload);
  if (v6) {
    Bytes ip = {0x60, 0, 0, 0, uint8_t(udpLen >> 8), uint8_t(udpLen), 17, 64};
    f.insert(f.end(), ip.begin(), ip.end());
  } else {
    uint16_t total = uint16_t(20 + udpLen);
    // The first 12 bytes of the header, checksum left at zero; the two addresses appended below
    // complete the 20. With Ethernet in front, UDP starts at 34 and the payload at 42.
    Bytes ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0};
    f.insert(f.end(), ip.begin(), ip.end());
  }
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), dst.begin(), dst.end());
  Bytes udp = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), uint8_t(udpLen >> 8),
               uint8_t(udpLen), 0, 0};
  f.insert(f.end(), udp.begin(), udp.end());
  f.resize(f.size() + payload, 0x5a);
  return f;
}

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// The last four bytes come out as 0a 00 and then last, whatever first is. So v6(0x2001, 1) and
// v6(0xfe80, 1) differ at the front but share their last 32 bits, 0a 00 00 01.
Bytes v6(uint16_t first, uint16_t last) {
  Bytes a(16, 0);
  a[0] = uint8_t(first >> 8), a[1] = uint8_t(first);
  a[12] = 0x0a, a[13] = 0, a[14] = uint8_t(last >> 8), a[15] = uint8_t(last);
  return a;
}

std::string localTime(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Builds the leading part of a timeline filter in the local time of this process. Under UTC,
// 1714557600 and an hour later give "start 2024-05-01 10:00:00 and end 2024-05-01 11:00:00"; a
// packet filter may be appended after a further "and".
std::string window(time_t from, time_t to) {
  return "start " + localTime(from) + " and end " + localTime(to);
}

class Archive : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"tline"};
  // The zone is fixed before anything is written, since slot directories are named by local time;
  // child processes inherit it through the environment. tzset makes the C library take up the new
  // value.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::string writeDump(const std::string &name, const Bytes &b) {
    std::string p = dir.file(name);
    writeBytes(p, b);
    return p;
  }
  // Every packet of one file: (time, caplen).
  std::vector<std::pair<uint64_t, uint32_t>> readFile(const std::string &dump, const char *index = nullptr,
                                                     const TeskarTree *tree = nullptr) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    BrollaFile *f = brolla_open_file(dump.c_str(), index, tree, nullptr, 0, nullptr);
    if (!f) return out;
    BrollaPacket p;
    while (brolla_file_next(f, &p)) out.push_back({p.ts_ns, p.caplen});
    brolla_file_close(f);
    return out;
  }
};

TEST_F(Archive, ByteOrderAndResolutionFollowTheMagic) {
  // A first packet above 0x7fff bytes and one of 0x4000: neither decides
  // the order; the magic does.
  std::vector<Rec> recs = {{100, 5, Bytes(0x8001, 1)}, {101, 6, Bytes(0x4000, 2)}, {102, 7, Bytes(60, 3)}};
  for (bool ns : {false, true})
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(ns ? "ns" : "us") + (swapped ? " swapped" : ""));
      std::string p = writeDump("order.pcap", pcapBytes(recs, ns, swapped));
      auto got = readFile(p);
      ASSERT_EQ(got.size(), recs.size());
      for (size_t i = 0; i < recs.size(); i++) {
        // Microseconds are scaled to nanoseconds: the first record {100, 5} is due at 100000005000
        // in a microsecond file and at 100000000005 in a nanosecond one.
        EXPECT_EQ(got[i].first, recs[i].sec * kNs + recs[i].frac * (ns ? 1 : 1000));
        EXPECT_EQ(got[i].second, recs[i].data.size());
      }
    }
}

TEST_F(Archive, RecordsStayInsideTheFile) {
  std::vector<Rec> recs = {{1, 0, Bytes(80, 1)}, {2, 0, Bytes(90, 2)}, {3, 0, Bytes(100, 3)}};
  Bytes whole = pcapBytes(recs, false, false);
  // The file is 24 + 96 + 106 + 116 = 342 bytes. Cutting 1 leaves the third packet a byte short,
  // cutting 110 leaves 6 bytes of its record header, and cutting 100 leaves that header with no
  // data; the first two records come out in each of these.
  struct Case {
    const char *what;
    size_t cut;  // bytes removed from the end
    size_t want;
  } cases[] = {{"whole", 0, 3}, {"data cut", 1, 2}, {"header cut", 100 + 10, 2}, {"header only", 100, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b(whole.begin(), whole.end() - long(c.cut));
    EXPECT_EQ(readFile(writeDump("cut.pcap", b)).size(), c.want);
  }
  // A captured length far past the end.
  Bytes bad = whole;
  // 24 + 16 + 80 is where the second record starts, and 8 further on is its captured length.
  // Nothing after the bad length can be located, so only the first record is left.
  put32(bad, 24 + 16 + 80 + 8, 0x7fffffff);
  EXPECT_EQ(readFile(writeDump("huge.pcap", bad)).size(), 1u);
}

// Each refusal has its own errno: a header without records gives ENODATA, a name ending in pcapng
// gives EINVAL although its bytes are a plain pcap, and zero bytes under a cpcap name give ESPIPE.
TEST_F(Archive, ProbeRefusals) {
  struct Case {
    std::string name;
    Bytes bytes;
    int err;
  } cases[] = {{"empty.pcap", pcapBytes({}, false, false), ENODATA},
               {"x.pcapng", pcapBytes({{1, 0, Bytes(60, 0)}}, false, false), EINVAL},
               {"bad.cpcap", Bytes(80, 0), ESPIPE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BrollaDumpState d{};
    std::snprintf(d.file.path, sizeof(d.file.path), "%s", writeDump(c.name, c.bytes).c_str());
    errno = 0;
    EXPECT_EQ(brolla_pcap_probe(&d), -1);
    EXPECT_EQ(errno, c.err);
  }
  BrollaDumpState gone{};
  std::snprintf(gone.file.path, sizeof(gone.file.path), "%s", dir.file("none.pcap").c_str());
  EXPECT_EQ(brolla_pcap_probe(&gone), -1);
  EXPECT_EQ(errno, ENOENT);
  std::string plain = writeDump("t.pcap", pcapBytes({{1, 0, Bytes(60, 0)}}, true, true));
  EXPECT_EQ(brolla_file_type(plain.c_str()), 1);
  EXPECT_EQ(brolla_dump_size(plain.c_str()), int64_t(readBytes(plain).size()));
  ASSERT_EQ(runWriter({"cpcap", plain, dir.file("t.cpcap")}), "");
  EXPECT_EQ(brolla_file_type(dir.file("t.cpcap").c_str()), 0);
  // For the compressed file the size asked for is that of the pcap inside it, equal to the plain
  // file, not the bytes it takes on disk.
  EXPECT_EQ(brolla_dump_size(dir.file("t.cpcap").c_str()), int64_t(readBytes(plain).size()));
}

TEST_F(Archive, IndexRecordLengthMustMatchTheDump) {
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < 5; i++) recs.push_back({10 + i, 0, udpFrame(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 1000, 53, 20 + i)});
  std::string p = writeDump("m.pcap", pcapBytes(recs, false, false));
  ASSERT_EQ(runWriter({"index", p, p + ".idx", "--version", "7", "--ts", "us"}), "");
  EXPECT_EQ(readFile(p, (p + ".idx").c_str()).size(), 5u);
  Bytes idx = readBytes(p + ".idx");
  uint32_t size = brolla_record_size(7, 0, BROLLA_FLAG_TIMESTAMP);
  // The index starts with 72 bytes, followed by fixed-size records, so 2 * size skips two of them.
  // The third frame is 42 + 22 = 64 bytes; flipping the lowest bit makes that 65, which no longer
  // agrees with the dump.
  idx[72 + 2 * size] ^= 1;  // the third record's captured length
  writeBytes(p + ".idx", idx);
  // The two records before the mismatch are still given and the walk ends there, even though no
  // filter asked for the index.
  EXPECT_EQ(readFile(p, (p + ".idx").c_str()).size(), 2u);
}

TEST(ArchiveNames, EntryOrder) {
  // Digits compare as numbers, so 10.2 comes before 10.10 and, by the last check, 07.03 equals
  // 7.3. Names that start with a letter follow the numbered ones in plain order.
  std::vector<std::string> names = {"10.10.cpcap", "10.2.pcap", "9.15.pcap", "b.pcap", "a.pcap"};
  std::sort(names.begin(), names.end(),
            [](const std::string &a, const std::string &b) { return brolla_entry_compare(a.c_str(), b.c_str()) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"9.15.pcap", "10.2.pcap", "10.10.cpcap", "a.pcap", "b.pcap"}));
  EXPECT_EQ(brolla_entry_compare("7.3.pcap", "07.03.pcap"), 0);
}

// A timeline written by the stand-in from records; the roots' names.
class Timeline : public Archive {
 protected:
  std::string make(const std::string &root, const std::vector<Rec> &recs, std::vector<std::string> opts = {},
                   bool ns = false) {
    std::string in = dir.file(root + ".in.pcap");
    writeBytes(in, pcapBytes(recs, ns, false));
    std::vector<std::string> a = {"timeline", in, dir.file(root)};
    a.insert(a.end(), opts.begin(), opts.end());
    EXPECT_EQ(runWriter(a), "");
    return dir.file(root);
  }
  // Timestamps the set gives, in order.
  std::vector<uint64_t> walk(const std::vector<std::string> &roots, uint64_t from, uint64_t to,
                             const TeskarTree *tree = nullptr, std::vector<int> *root_of = nullptr) {
    std::vector<const char *> r;
    for (auto &s : roots) r.push_back(s.c_str());
    BrollaTimelineSet *set = brolla_timeline_set_new(r.data(), int(r.size()), from, to, tree, nullptr, 0, nullptr);
    std::vector<uint64_t> out;
    if (!set) return out;
    const uint8_t *rec, *data;
    uint64_t ts;
    while (brolla_timeline_set_next(set, &rec, &data, &ts)) {
      out.push_back(ts);
      // The tie test puts the root number at byte 40 of the frame. No length is checked here, so
      // root_of may only be asked for with frames of 41 bytes or more.
      if (root_of) root_of->push_back(int(data[40]));  // payload byte: the root
      EXPECT_NE(brolla_timeline_set_pcap_header(set), nullptr);
    }
    brolla_timeline_set_free(set);
    return out;
  }
};

TEST_F(Timeline, SlotBeforeTheStartAndExactEnds) {
  // 2024-05-01 10:00:00 UTC; files of the 09:50 slot reach into 10:07.
  const uint32_t t0 = 1714557600;
  std::vector<Rec> recs;
  for (uint32_t s = 0; s < 30; s++) recs.push_back({t0 - 600 + s * 60, 500000000u + s, udpFrame(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 1, 2, 20)});
  // One slot directory, 09:50, holds every packet: written as one slot.
  std::string in = dir.file("a.in.pcap");
  writeBytes(in, pcapBytes(recs, true, false));
  std::string root = dir.file("a");
  std::string slot = root + "/2024/05/01/09/50";
  ASSERT_EQ(system(("mkdir -p " + slot).c_str()), 0);
  writeBytes(slot + "/1.1.pcap", readBytes(in));
  // 10:07:00 up to 10:11:00, ends given to the nanosecond of packets.
  auto at = [&](uint32_t s) { return uint64_t(t0 - 600 + s * 60) * kNs + 500000000u + s; };
  std::vector<uint64_t> want;
  for (uint32_t s = 17; s <= 21; s++) want.push_back(at(s));
  // The window starts at 10:07, inside the 10:00 slot, for which there is no directory. The
  // packets are found only if the walk also looks into the slot before the start.
  EXPECT_EQ(walk({root}, at(17), at(21)), want);
  // Both ends are inclusive to the nanosecond: moving each inward by one loses packets 17 and 21
  // and leaves 18, 19 and 20.
  EXPECT_EQ(walk({root}, at(17) + 1, at(21) - 1).size(), 3u);
}

TEST_F(Timeline, RootsMergeInTimeOrderTiesInRootOrder) {
  const uint32_t t0 = 1714557600;
  std::vector<std::vector<Rec>> parts(3);
  std::vector<std::pair<uint64_t, int>> want;
  for (uint32_t i = 0; i < 90; i++) {
    int root = int(i % 3 == 0 ? 2 : i % 7 % 3);
    uint32_t sec = t0 + i * 20, frac = (i % 4) * 1000;
    Bytes f = udpFrame(v4(10, 0, 0, uint8_t(root)), v4(10, 0, 1, 1), uint16_t(1000 + root), 53, 10);
    f[40] = uint8_t(root);
    parts[size_t(root)].push_back({sec, frac, f});
    if (i % 10 == 0 && root < 2) {  // a tie with a later root
      // The copy keeps second and fraction and only changes the root byte. For i = 10, root 0 and
      // root 1 both hold a packet at t0 + 200 s and 2000 us.
      Bytes g = f;
      g[40] = uint8_t(root + 1);
      parts[g[40]].push_back({sec, frac, g});
    }
  }
  std::vector<std::string> roots;
  for (int r = 0; r < 3; r++) roots.push_back(make("r" + std::to_string(r), parts[size_t(r)], {"--files", "4"}));
  std::vector<int> from;
  auto got = walk(roots, uint64_t(t0) * kNs, uint64_t(t0 + 3600) * kNs, nullptr, &from);
  ASSERT_EQ(got.size(), parts[0].size() + parts[1].size() + parts[2].size());
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_LE(got[i - 1], got[i]);
    if (got[i - 1] == got[i]) {
      // At equal times the root numbers must rise strictly. No root holds two packets of one time,
      // since each i has its own second, so equality would mean a packet given twice.
      EXPECT_LT(from[i - 1], from[i]) << i;
    }
  }
}

TEST_F(Timeline, SetFailuresAndIndexFallbacks) {
  const uint32_t t0 = 1714557600;
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < 40; i++)
    recs.push_back({t0 + i * 30, 0, udpFrame(v4(10, 0, 0, uint8_t(1 + i % 2)), v4(10, 0, 1, 1), 1000, 53, 10)});
  std::string root = make("f", recs, {"--files", "2", "--version", "7", "--ts", "us"});
  std::vector<const char *> many(17, root.c_str());
  errno = 0;
  EXPECT_EQ(brolla_timeline_set_new(many.data(), 17, 0, 1, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::string missing = dir.file("missing");
  const char *two[] = {root.c_str(), missing.c_str()};
  EXPECT_EQ(brolla_timeline_set_new(two, 2, 0, 1, nullptr, nullptr, 0, nullptr), nullptr);

  TeskarTree *tree = teskar_tree_from_text("host 10.0.0.1", nullptr);
  ASSERT_NE(tree, nullptr);
  teskar_set_mac_matching(tree, 0);
  uint64_t from = uint64_t(t0) * kNs, to = uint64_t(t0 + 3600) * kNs;
  EXPECT_EQ(walk({root}, from, to).size(), 40u);
  EXPECT_EQ(walk({root}, from, to, tree).size(), 20u);
  // Files of slot 10:00 (20 packets, 2 files); remove one file's index,
  // then damage the other's.
  std::string slot = root + "/2024/05/01/10/00";
  std::vector<std::string> idx;
  DIR *d = opendir(slot.c_str());
  ASSERT_NE(d, nullptr);
  for (dirent *e; (e = readdir(d));)
    if (std::string(e->d_name).find(".idx") != std::string::npos) idx.push_back(slot + "/" + e->d_name);
  closedir(d);
  // readdir gives names in no set order, so they are sorted to fix which file loses its index and
  // which has it damaged.
  std::sort(idx.begin(), idx.end());
  ASSERT_EQ(idx.size(), 2u);
  unlink(idx[0].c_str());
  // Without a filter the missing index does not matter. With one, the file is passed over whole
  // and its 5 matching packets are lost, which leaves 15 of 20.
  EXPECT_EQ(walk({root}, from, to).size(), 40u);
  EXPECT_EQ(walk({root}, from, to, tree).size(), 15u);
  Bytes damaged = readBytes(idx[1]);
  damaged[4] = 9;  // version
  writeBytes(idx[1], damaged);
  // An index of an unknown version counts as none: 5 more matches go, and the 10 of the second
  // slot remain.
  EXPECT_EQ(walk({root}, from, to, tree).size(), 10u);
  teskar_tree_release(tree);
}

// The module through the capture handle.
struct Handle {
  ZorvikHandle *h;
  explicit Handle(const std::string &device, uint32_t caplen = 1600) : h(zorvik_open(device.c_str(), caplen, 0)) {}
  ~Handle() {
    if (h) zorvik_close(h);
  }
};

TEST_F(Timeline, FilterTextForms) {
  const uint32_t t0 = 1714557600;
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < 20; i++)
    recs.push_back({t0 + i * 30, 0, udpFrame(v4(10, 0, 0, uint8_t(1 + i % 2)), v4(10, 0, 1, 1), 1000, 53, 10)});
  std::string root = make("t", recs, {"--version", "7", "--ts", "us"});
  Handle a("timeline:" + root);
  ASSERT_NE(a.h, nullptr);
  std::string longTime(64, '1');
  // start and end may stand without a joining word, in upper or lower case, with or without
  // quotes, but a packet filter may follow only where "and" joins start and end too. A 64-digit
  // time, hour 25, a missing end and a filter that does not parse all give -2.
  struct Case {
    std::string text;
    int rc;
  } cases[] = {
      {"start 2024-05-01 10:00:00 end 2024-05-01 10:10:00", 0},
      {"START \"2024-05-01 10:00:00\" AND END \"2024-05-01 10:10:00\" AND host 10.0.0.1", 0},
      {"start 2024-05-01 10:00:00 end 2024-05-01 10:10:00 and host 10.0.0.1", -2},
      {"start 2024-05-01 10:00:00 and end 2024-05-01 10:10:00 and mpls 100", -2},
      {"start 2024-05-01 10:00:00 and end 2024-05-01 10:10:00 and ether host 00:11:22:33:44:55", 0},
      {"start 2024-05-01 10:00:00 and end 2024-05-01 10:10:00 and ip6 host 2001:db8::1", 0},
      {"start " + longTime + " end 2024-05-01 10:10:00", -2},
      {"start 2024-05-01 10:00:00", -2},
      {"begin 2024-05-01 10:00:00 end 2024-05-01 10:10:00", -2},
      {"start 2024-05-01 25:00:00 end 2024-05-01 10:10:00", -2},
      {"start 2024-05-01 10:00:00 and end 2024-05-01 10:10:00 and host (", -2},
  };
  for (const Case &c : cases) EXPECT_EQ(zorvik_set_bpf_filter(a.h, c.text.c_str()), c.rc) << c.text;
  // Receiving before any filter: none.
  Handle b("timeline:" + root);
  ASSERT_EQ(zorvik_enable(b.h), 0);
  uint8_t buf[64];
  uint8_t *p = buf;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(b.h, &p, sizeof(buf), &hdr, 0), -1);
}

// Mappings of files under dir.
int countMappings(const std::string &dir) {
  std::ifstream in("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(dir) != std::string::npos;
  return n;
}

int countFds() {
  // The count includes the entries . and .. and the descriptor opendir itself holds. These add the
  // same to every call, so only differences between two counts mean anything.
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  for (dirent *e; (e = readdir(d));) n++;
  closedir(d);
  return n;
}

TEST_F(Timeline, ReceivesCopyZeroCopyAndRepeatedFilters) {
  const uint32_t t0 = 1714557600;
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < 30; i++)
    recs.push_back({t0 + i * 40, i, udpFrame(v4(10, 0, 0, uint8_t(1 + i % 3)), v4(10, 0, 1, 1), 1000, 53, 100 + i)});
  std::string root = make("z", recs, {"--version", "5", "--ts", "ns", "--bitmaps", "0x14f", "--cpcap"}, true);
  // Twenty names: the first sixteen are the roots, the rest ignored.
  std::string device = "timeline:" + root;
  for (int i = 0; i < 15; i++) device += "," + root;
  for (int i = 0; i < 4; i++) device += "," + dir.file("missing");
  Handle h(device);
  ASSERT_NE(h.h, nullptr);
  std::string text = window(t0, t0 + 3600) + " and host 10.0.0.1";
  ASSERT_EQ(zorvik_set_bpf_filter(h.h, text.c_str()), 0);
  ASSERT_EQ(zorvik_enable(h.h), 0);
  uint8_t buf[64];
  ZorvikPacketHeader hdr;
  int n = 0;
  for (uint8_t *p = buf; zorvik_recv(h.h, &p, sizeof(buf), &hdr, 0) == 1; n++) {
    EXPECT_EQ(hdr.caplen, 64u);
    // Every packet comes sixteen times in a row, once per root, so n / 16 counts the distinct
    // matches. Each match is three records after the last: n = 32 gives record 6, 148 bytes long
    // on the wire and stamped 6 ns past its second.
    EXPECT_EQ(hdr.len, 42u + 100 + uint32_t(n / 16) * 3);
    EXPECT_EQ(buf[29], 1);  // source 10.0.0.1
    EXPECT_EQ(hdr.timestamp_ns, uint64_t(hdr.ts_sec) * kNs + uint64_t(n / 16) * 3);
  }
  EXPECT_EQ(n, 16 * 10);
  ZorvikStats st;
  ASSERT_EQ(zorvik_stats(h.h, &st), 0);
  EXPECT_EQ(st.recv, 160u);

  // Each call leaves the new set with a file open per root, as the first.
  ASSERT_EQ(zorvik_set_bpf_filter(h.h, text.c_str()), 0);
  uint8_t *first = nullptr;
  ASSERT_EQ(zorvik_recv(h.h, &first, 0, &hdr, 0), 1);
  int fds = countFds(), maps = countMappings(dir.path());
  EXPECT_GT(maps, 0);
  // A set that was not fully released would leave descriptors or mappings of its roots behind at
  // every turn, which a thousand turns make plain.
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(zorvik_set_bpf_filter(h.h, text.c_str()), 0);
    uint8_t *p = nullptr;
    ASSERT_EQ(zorvik_recv(h.h, &p, 0, &hdr, 0), 1);  // a file and its index opened
  }
  EXPECT_EQ(countFds(), fds);
  EXPECT_EQ(countMappings(dir.path()), maps);
  // Zero copy: the pointer is into the archive, whole packet.
  ASSERT_EQ(zorvik_set_bpf_filter(h.h, (window(t0, t0 + 3600) + " and host 10.0.0.2").c_str()), 0);
  uint8_t *p = nullptr;
  ASSERT_EQ(zorvik_recv(h.h, &p, 0, &hdr, 0), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(hdr.caplen, 42u + 101);
  EXPECT_EQ(Bytes(p, p + hdr.caplen), recs[1].data);
}

// Extraction against tcpdump -r for one capture in many archive forms.
class AgainstTcpdump : public Timeline {
 protected:
  void compare(const std::string &root, const std::string &reference, const std::vector<std::string> &filters,
               const std::string &win, const std::vector<std::string> &env = {}, bool ordered = true) {
    compareWithTcpdump(dir.file("want.pcap"), dir.file("got.pcap"), root, reference, filters, win, env, ordered);
  }
};

TEST_F(AgainstTcpdump, SyntheticTrafficEveryArchiveForm) {
  // Built frames of many kinds, plus IPv6 pairs whose last 32 bits are
  // shared by a decoy, and ARP.
  std::vector<Rec> recs;
  // Tagged and tunnelled frames are left out: tcpdump's language reads
  // them differently (tags without "vlan", inner headers never).
  const uint32_t t0 = 1714557600;
  for (const Bytes &f : syntheticFrames(7, 600)) {
    uint16_t type = uint16_t(f[12] << 8 | f[13]);
    // Byte 23 is the IPv4 protocol: 47 is GRE. For UDP, bytes 36 and 37 are the destination port
    // when the header has no options, and 0x0868 is 2152, the GTP-U port.
    bool tunnel = type == 0x0800 && (f[23] == 47 || (f[23] == 17 && f[36] == 0x08 && f[37] == 0x68));
    if (type != 0x8100 && type != 0x88a8 && !tunnel) recs.push_back({0, 0, f});
  }
  Bytes real = v6(0x2001, 1), decoy = v6(0xfe80, 1), peer = v6(0x2001, 9);
  // Completes 2001:db8::a00:1. The decoy ends in the same 32 bits, so a match on those alone would
  // let it through the ip6 host filter.
  real[2] = 0x0d, real[3] = 0xb8;
  for (size_t i = 0; i < 60; i++) {
    const Bytes &src = i % 2 ? real : decoy;
    // Insertion at i * 6 needs that position to exist: at i = 59 it is 354 with 59 already added,
    // so at least 295 built frames must have passed the selection above.
    recs.insert(recs.begin() + long(i * 6), Rec{0, 0, udpFrame(src, peer, 5000, 53, 30 + i, {2, 0, 0, 0, 0, uint8_t(i % 3)})});
  }
  // Times are set only after the inserting, so they rise by a second with each position in the
  // final list. The fraction stays below a million, which is valid in either unit.
  for (size_t i = 0; i < recs.size(); i++) recs[i].sec = t0 + uint32_t(i), recs[i].frac = uint32_t(i * 997 % 1000000);
  std::string realText = "2001:db8::a00:1";
  const std::vector<std::string> filters = {"",
                                            "host 198.18.0.1",
                                            "net 198.18.1.0/24",
                                            "port 53",
                                            "tcp",
                                            "udp and not port 53",
                                            "host 198.19.0.1 or port 80",
                                            "not host 198.18.0.2",
                                            "ether host 02:00:00:00:00:01",
                                            "ip6 host " + realText,
                                            "ip6 and udp"};
  struct Variant {
    std::vector<std::string> opts;
    bool ns;
  } variants[] = {
      {{"--version", "7", "--ts", "ns", "--bitmaps", "0x14f"}, true},
      {{"--version", "7", "--type", "1", "--ts", "us", "--cpcap"}, false},
      {{"--version", "5", "--bitmaps", "0x14f", "--files", "11"}, false},
      {{"--version", "5", "--type", "1", "--ts", "us", "--bitmaps", "0x8", "--cpcap"}, true},
  };
  int k = 0;
  for (const Variant &v : variants) {
    std::string name = "v" + std::to_string(k++);
    SCOPED_TRACE(name);
    std::string root = make(name, recs, v.opts, v.ns);
    compare(root, dir.file(name + ".in.pcap"), filters, window(t0 - 60, t0 + 3600));
  }
  // Without index: only the unfiltered read is possible.
  std::string root = make("noidx", recs, {"--no-index"});
  compare(root, dir.file("noidx.in.pcap"), {""}, window(t0 - 60, t0 + 3600));
  EXPECT_EQ(extractTimeline("timeline:" + root, window(t0, t0 + 3600) + " and tcp", dir.file("x.pcap")), 0);
}

TEST_F(AgainstTcpdump, RepeatedLocalHourGivesEachPacketOnce) {
  // 2024-10-27: Berlin goes from 03:00 CEST back to 02:00 CET at 01:00 UTC.
  const uint32_t t0 = 1729987200 + 1800;  // 00:30 UTC
  std::vector<Rec> recs;
  // Two hours of packets, 00:30 to 02:30 UTC. In Berlin that is 02:30 CEST, back to 02:00 CET half
  // an hour later, and on to 03:30 CET.
  for (uint32_t i = 0; i < 240; i++) recs.push_back({t0 + i * 30, 0, udpFrame(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 1, 2, 20)});
  std::string in = dir.file("dst.in.pcap");
  writeBytes(in, pcapBytes(recs, false, false));
  int status = -1;
  // The writer is run through env so that only the child sees the Berlin zone; this process stays
  // on UTC, which is why the window below is written as text.
  testsupport::commandOutput({"env", "TZ=Europe/Berlin", writerPath(), "timeline", in, dir.file("dst"), "--ts", "us"}, &status);
  ASSERT_EQ(status, 0);
  // The repeated hour's slot directories hold both hours: each is read
  // once, so packets come once each though not in capture order.
  compare(dir.file("dst"), in, {"", "udp"}, "start 2024-10-27 01:00:00 and end 2024-10-27 05:00:00",
          {"TZ=Europe/Berlin"}, false);
}

}  // namespace
