// Timestamps carried in packets, decoded on receive from capture files that
// the test writes (through the "pcap" module with the open flags that name
// each format), NIC trailers, the local-time offset and the probe of the
// timestamping control device through its injectable paths.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FrameLayers.h"
#include "PcapFile.h"
#include "TempDir.h"
#include "core/zorvik_tstamp_internal.h"
#include "zorvik.h"

using testsupport::Bytes;
using testsupport::PcapRecord;

namespace {

// Builds frames byte by byte with a time in a trailer, an extra header or a key-frame, and checks
// what the library decodes from them. The file-based tests write records to a capture file and
// read them back through one handle whose open flag picks the format; the others call a decoder
// directly. The probe tests put their own folder, device file and ioctl function behind the
// library. The TZ variable, the Arista clock and the probe's paths outlive a handle, so the
// fixtures set them up before each of their tests.
constexpr uint64_t kNs = 1000000000ull;

// Appends the low `bytes` bytes of v, most significant first: putBe(b, 0x1234, 2) appends 0x12,
// 0x34. Higher bytes of v are dropped.
void putBe(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes udpFrame(size_t payload = 40) {
  return testsupport::ethernet(0x0800, testsupport::ipv4(17, testsupport::udp(4000, 53, Bytes(payload, 0x5a))));
}

// The frame comes in by value, so the caller's copy stays as it was. The IP and UDP lengths are
// not updated, which leaves the trailer outside the datagram.
Bytes withTrailer(Bytes frame, const Bytes& trailer) {
  frame.insert(frame.end(), trailer.begin(), trailer.end());
  return frame;
}

// Seconds stand at offset 2, nanoseconds at 6 and the signature at 11 and 12 (0xAF 0x12); filler
// brings the total to 19. An unsigned trailer differs in one bit of byte 11, so only the signature
// check can tell the two apart.
Bytes trailer19(uint32_t sec, uint32_t nsec, bool signature = true) {
  Bytes t = {0x11, 0x22};
  putBe(t, sec, 4);
  putBe(t, nsec, 4);
  t.push_back(0x33);
  t.push_back(signature ? 0xAF : 0xAE);
  t.push_back(0x12);
  t.resize(19, 0x44);
  return t;
}

// 16 bytes: fraction at 0, seconds at 4, nanoseconds at 8, flags at 12, device at 13 and port at
// 15.
Bytes metawatch(uint32_t fractionWord, uint32_t sec, uint32_t nsec, uint8_t flags, uint16_t device, uint8_t port) {
  Bytes t;
  putBe(t, fractionWord, 4);
  putBe(t, sec, 4);
  putBe(t, nsec, 4);
  t.push_back(flags);
  putBe(t, device, 2);
  t.push_back(port);
  return t;
}

Bytes ticks(uint32_t count) {
  Bytes t;
  putBe(t, count, 4);
  return t;
}

// A broadcast IPv4 frame of protocol 253 carrying ticks and UTC nanoseconds.
Bytes keyFrame(uint32_t tickCount, uint64_t utcNs, bool tagged = false) {
  // The tick count takes payload bytes 4 to 7 and the UTC time bytes 8 to 15, both big-endian. The
  // length of 46 is the shortest that the decoder accepts as a key-frame.
  Bytes payload(46, 0);
  for (int i = 0; i < 4; i++) payload[4 + i] = static_cast<uint8_t>(tickCount >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) payload[8 + i] = static_cast<uint8_t>(utcNs >> (56 - 8 * i));
  Bytes ip = testsupport::ipv4(253, payload);
  // With the VLAN tag the IPv4 header starts four bytes later, so the decoder has to step over the
  // tag to find protocol 253.
  Bytes frame = tagged ? testsupport::ethernet(0x8100, testsupport::vlanTag(7, 0x0800, ip))
                       : testsupport::ethernet(0x0800, ip);
  std::memset(frame.data(), 0xff, 6);
  return frame;
}

// A frame behind the Arista timestamp header.
Bytes aristaHeaderFrame(uint32_t sec, uint32_t nsec) {
  // The 14 header bytes go in at offset 12, right after the two MAC addresses. The frame's own
  // EtherType moves from 12 to 26.
  Bytes frame = udpFrame();
  Bytes header = {0xD2, 0x8B, 0x00, 0x01, 0x00, 0x00};
  putBe(header, sec, 4);
  putBe(header, nsec, 4);
  frame.insert(frame.begin() + 12, header.begin(), header.end());
  return frame;
}

// The bytes are copied out because receive() uses one buffer for all packets.
struct Received {
  ZorvikPacketHeader hdr;
  Bytes data;
};

class TrailerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The reset takes no handle: the last key-frame is kept outside of one. Left from an earlier
    // test, it would give a time to a tick trailer that should have none.
    zorvik_tstamp_reset_arista();
  }

  // Every packet zorvik_recv hands out of a file of the records.
  std::vector<Received> receive(const std::vector<PcapRecord>& records, uint32_t flags) {
    // The counter gives each call its own file, so a test can receive twice without overwriting
    // the first capture.
    std::string path = dir_.file("t" + std::to_string(files_++) + ".pcap");
    EXPECT_TRUE(testsupport::writePcap(path, DLT_EN10MB, records));
    std::vector<Received> out;
    ZorvikHandle* h = zorvik_open(("pcap:" + path).c_str(), 1536, flags);
    EXPECT_NE(h, nullptr) << strerror(errno);
    // A function that returns a value cannot use ASSERT, so a failed open gives an empty list and
    // the caller's size check stops the test.
    if (h == nullptr) return out;
    EXPECT_EQ(zorvik_enable(h), 0);
    uint8_t buf[2048];
    for (;;) {
      Received r;
      // p is set again for each packet because zorvik_recv gets its address and may change it; the
      // copy below therefore reads from p, not from buf.
      uint8_t* p = buf;
      // An error ends the loop just as the end of the file does, so callers have to check the
      // number of packets.
      if (zorvik_recv(h, &p, sizeof(buf), &r.hdr, 1) != 1) break;
      r.data.assign(p, p + r.hdr.caplen);
      out.push_back(r);
    }
    zorvik_close(h);
    return out;
  }

  testsupport::TempDir dir_{"zorvik-tstamp"};
  int files_ = 0;
};

// The tap's local time becomes UTC; lengths lose the trailer. Without the
// signature, shorter than the trailer, or cut short by the capture length,
// the packet keeps its file time and lengths.
TEST_F(TrailerFiles, Trailer19) {
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  long offset = zorvik_local_time_offset(0);
  ASSERT_EQ(offset, 7200);
  // The trailer holds local time: 1700007200 less the offset of 7200 gives the 1700000000 expected
  // below.
  Bytes good = withTrailer(udpFrame(), trailer19(1700007200, 123456789));
  Bytes unsigned_ = withTrailer(udpFrame(), trailer19(1700007200, 5, false));
  // Cut to 12 bytes, the packet still holds the seconds, the nanoseconds and the first signature
  // byte, so it has to be refused by its length.
  Bytes shortOne = trailer19(1700007200, 5);
  shortOne.resize(12);
  // A record is data, wire length, seconds and microseconds; a wire length of 0 stands for the
  // size of the data. The last record claims ten bytes more than were captured, so its real end,
  // where a trailer would be, is absent even though the captured bytes end like one.
  std::vector<PcapRecord> records = {{good, 0, 100, 0}, {unsigned_, 0, 200, 0}, {shortOne, 0, 300, 0},
                                     {good, static_cast<uint32_t>(good.size() + 10), 400, 0}};
  auto got = receive(records, ZORVIK_OPEN_TRAILER19);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].hdr.ts_sec, 1700000000);
  EXPECT_EQ(got[0].hdr.ts_usec, 123456);
  EXPECT_EQ(got[0].hdr.timestamp_ns, 1700000000 * kNs + 123456789);
  EXPECT_EQ(got[0].hdr.len, good.size() - 19);
  EXPECT_EQ(got[0].hdr.caplen, good.size() - 19);
  // The file times 200, 300 and 400 must survive, and timestamp_ns stays 0 to show that no packet
  // time was decoded.
  for (size_t i = 1; i < 4; i++) {
    EXPECT_EQ(got[i].hdr.ts_sec, static_cast<int64_t>(100 * (i + 1))) << i;
    EXPECT_EQ(got[i].hdr.timestamp_ns, 0u) << i;
    EXPECT_EQ(got[i].hdr.caplen, records[i].data.size()) << i;
  }
  // Without the flag the trailer is only bytes.
  got = receive({{good, 0, 100, 0}}, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdr.len, good.size());
}

TEST_F(TrailerFiles, Metawatch) {
  Bytes frame = withTrailer(udpFrame(), metawatch(0x80000000u, 1700000001, 999999999, 1, 0x1234, 9));
  Bytes tiny = {1, 2, 3, 4, 5, 6, 7, 8};
  // The second packet has 8 bytes, fewer than the trailer's 16; the third was captured one byte
  // short of its wire length.
  std::vector<PcapRecord> records = {{frame, 0, 10, 0}, {tiny, 0, 20, 0},
                                     {frame, static_cast<uint32_t>(frame.size() + 1), 30, 0}};
  auto got = receive(records, ZORVIK_OPEN_METAWATCH);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hdr.ts_sec, 1700000001);
  // The microseconds are cut, not rounded: 999999999 ns gives 999999, where rounding would carry
  // into the next second. The fraction word adds nothing to the result.
  EXPECT_EQ(got[0].hdr.ts_usec, 999999);
  EXPECT_EQ(got[0].hdr.timestamp_ns, 1700000001 * kNs + 999999999);
  EXPECT_EQ(got[0].hdr.device_id, 0x1234);
  EXPECT_EQ(got[0].hdr.port_id, 9);
  EXPECT_EQ(got[0].hdr.len, frame.size() - 16);
  EXPECT_EQ(got[0].hdr.caplen, frame.size() - 16);
  EXPECT_EQ(got[1].hdr.caplen, tiny.size());
  EXPECT_EQ(got[1].hdr.ts_sec, 20);
  EXPECT_EQ(got[2].hdr.caplen, frame.size());
  EXPECT_EQ(got[2].hdr.ts_sec, 30);
  // A packet without a trailer must not show the device of the packet before it.
  EXPECT_EQ(got[2].hdr.device_id, 0);
}

// Header frames carry UTC; key-frames set the clock and never reach the
// caller; tick trailers count from the last key-frame (0 before any), and
// a counter that wrapped since the key-frame still counts forward.
TEST_F(TrailerFiles, Arista) {
  Bytes before = withTrailer(udpFrame(), ticks(500));
  // 1000 ticks after the key-frame at tick 1000. At 2.857 ns a tick that is 2857 ns, hence
  // 5000002857 below.
  Bytes after = withTrailer(udpFrame(), ticks(1000 + 1000));
  // The key-frame before it is at 0xFFFFFFF0, so the 32-bit difference is 16 + 10 = 26 ticks, or
  // 74.282 ns; the fraction is dropped and the time is 7000000074.
  Bytes wrapped = withTrailer(udpFrame(), ticks(10));
  std::vector<PcapRecord> records = {
      {aristaHeaderFrame(1700000000, 42000), 0, 1, 0},
      {before, 0, 2, 0},
      {keyFrame(1000, 5000000000ull), 0, 3, 0},
      {after, 0, 4, 0},
      {keyFrame(0xFFFFFFF0u, 7000000000ull, true), 0, 5, 0},
      {wrapped, 0, 6, 0},
  };
  auto got = receive(records, ZORVIK_OPEN_ARISTA_TS);
  ASSERT_EQ(got.size(), 4u) << "both key-frames are consumed";
  EXPECT_EQ(got[0].hdr.timestamp_ns, 1700000000 * kNs + 42000);
  EXPECT_EQ(got[0].hdr.ts_usec, 42);
  EXPECT_EQ(got[0].hdr.len, records[0].data.size()) << "the header stays";

  // With no key-frame yet the time is 0, not the file's second 2, but the four tick bytes are
  // still removed from the length.
  EXPECT_EQ(got[1].hdr.timestamp_ns, 0u);
  EXPECT_EQ(got[1].hdr.ts_sec, 0);
  EXPECT_EQ(got[1].hdr.len, before.size() - 4);

  EXPECT_EQ(got[2].hdr.timestamp_ns, 5000002857ull);
  EXPECT_EQ(got[2].hdr.ts_sec, 5);
  EXPECT_EQ(got[2].hdr.ts_usec, 2);
  EXPECT_EQ(got[2].hdr.caplen, after.size() - 4);

  // 0xFFFFFFF0 -> 10 is 26 ticks.
  EXPECT_EQ(got[3].hdr.timestamp_ns, static_cast<uint64_t>(7000000000.0 + 26 * 2.857));
}

// The receive loop decodes too, after the filter, and skips key-frames.
TEST_F(TrailerFiles, ReceiveLoopDecodesAndSkipsKeyFrames) {
  std::string path = dir_.file("loop.pcap");
  // The trailer is 350 ticks after the key-frame: 350 * 2.857 = 999.95 ns, cut to 9000000999.
  ASSERT_TRUE(testsupport::writePcap(path, DLT_EN10MB,
                                     {{keyFrame(100, 9 * kNs), 0, 1, 0},
                                      {withTrailer(udpFrame(), ticks(100 + 350)), 0, 2, 0}}));
  ZorvikHandle* h = zorvik_open(("pcap:" + path).c_str(), 1536, ZORVIK_OPEN_ARISTA_TS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_enable(h), 0);
  struct Seen {
    std::vector<uint64_t> ns;
  } seen;
  // A lambda without captures converts to the plain function pointer that the loop takes, so the
  // results travel through the user pointer.
  auto cb = [](const ZorvikPacketHeader* hdr, const uint8_t*, const uint8_t* user) {
    reinterpret_cast<Seen*>(const_cast<uint8_t*>(user))->ns.push_back(hdr->timestamp_ns);
  };
  EXPECT_EQ(zorvik_recv_loop(h, cb, reinterpret_cast<const uint8_t*>(&seen), 1), -2) << "end of the file";
  zorvik_close(h);
  // One entry for two records: the key-frame did not reach the callback.
  ASSERT_EQ(seen.ns.size(), 1u);
  EXPECT_EQ(seen.ns[0], static_cast<uint64_t>(9e9 + 350 * 2.857));
}

// Bytes that the decoders must not take for a trailer.
TEST(TrailerDecoders, ShortPacketsHaveNoTrailer) {
  uint8_t bytes[32] = {};
  // The outputs start at values other than those expected, so a passing check shows that the
  // decoder wrote them, even when it found no trailer.
  uint32_t sec = 1, nsec = 1;
  uint64_t ns = 1, utc = 0;
  uint32_t tk = 0;
  EXPECT_EQ(zorvik_parse_metawatch_trailer(bytes, 15, &sec, &nsec), 0u);
  EXPECT_EQ(sec, 0u);
  // Sixteen zero bytes are accepted: this format has no signature, so the open flag and the length
  // alone decide.
  EXPECT_EQ(zorvik_parse_metawatch_trailer(bytes, 16, &sec, &nsec), 16u);
  EXPECT_EQ(zorvik_parse_ts_trailer19(bytes, 18, &sec, &nsec), 0u);
  EXPECT_EQ(zorvik_arista_ticks_to_ns(bytes, 3, &ns), 0u);
  // 13 bytes are one short of an Ethernet header, so not even the EtherType may be read.
  EXPECT_EQ(zorvik_parse_arista_keyframe(bytes, 13, &utc, &tk), -1);
  // A key-frame whose payload is short of 46 bytes is a plain packet.
  Bytes kf = keyFrame(1, 2);
  EXPECT_EQ(zorvik_parse_arista_keyframe(kf.data(), static_cast<uint32_t>(kf.size()), &utc, &tk), 0);
  EXPECT_EQ(utc, 2u);
  EXPECT_EQ(tk, 1u);
  EXPECT_EQ(zorvik_parse_arista_keyframe(kf.data(), static_cast<uint32_t>(kf.size() - 1), &utc, &tk), -1);
}

// Local minus UTC, across a year's end both ways.
TEST(LocalTimeOffset, AcrossDaysAndYears) {
  // POSIX gives the hours to add to local time to reach UTC, so XYZ-3 lies east and its offset is
  // positive. In the second case 22:30 plus three hours is 01:30 on 1 January: the day of the year
  // falls from 365 to 1, and an offset taken from that difference alone would be almost a year
  // wrong.
  struct Case {
    const char* tz;
    time_t at;
    long offset;
  } cases[] = {
      {"UTC", 1700000000, 0},
      {"XYZ-3", 1704061800, 10800},   // 2023-12-31 22:30 UTC, already 2024 locally
      {"XYZ+5", 1704074400, -18000},  // 2024-01-01 02:00 UTC, still 2023 locally
      {"XYZ-5:30", 1700000000, 19800},
      {"XYZ+10", 1700000000, -36000},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(zorvik_local_time_offset(c.at), c.offset) << c.tz;
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow.
  setenv("TZ", "UTC", 1);
  tzset();
}

// NIC trailers by mode and marker; the bytes past len are read only when
// the caller says they are there.
TEST(HwTrailer, Forms) {
  // In mode 2 the seconds are the last four bytes within len and the nanoseconds the four after
  // it, without the top bit: 0x80000007 gives 7. Otherwise 0xC3 ends seconds, nanoseconds and
  // marker (9 bytes), and 0xC2 ends nanoseconds and marker (5 bytes), with the second taken from
  // the state. A count of 500 after 999999000 means that a second has passed, so 7 becomes 8. The
  // trailer length counts only bytes within len.
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t len;
    int mode;
    ZorvikHwTsState before;
    int found;
    uint32_t trailerLen;
    ZorvikHwTsState after;
  } cases[] = {
      {"mode 2", {9, 0, 0, 0, 5, 0x80, 0, 0, 7}, 5, 2, {0, 0}, 1, 4, {5, 7}},
      {"mode 2 without the bytes past len", {9, 0, 0, 0, 5}, 5, 2, {1, 1}, 0, 0, {1, 1}},
      {"0xC3 at the end", {0, 0, 0, 0x2A, 0, 0, 0, 0x10, 0xC3}, 9, 0, {0, 0}, 1, 9, {0x2A, 0x10}},
      {"0xC2 keeps the second", {0x3B, 0x9A, 0xC6, 0x18, 0xC2}, 5, 0, {7, 0}, 1, 5, {7, 999999000}},
      {"0xC2 count that went back adds a second", {0, 0, 1, 0xF4, 0xC2}, 5, 0, {7, 999999000}, 1, 5, {8, 500}},
      {"0xC2 marker past len", {0, 0, 0, 3, 0xEE, 0, 0, 0, 0xC2}, 5, 0, {2, 1}, 1, 5, {2, 3}},
      {"no marker", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, 0, {3, 3}, 0, 0, {3, 3}},
      {"0xC3 in a packet too short for it", {0, 0, 0, 0xC3}, 4, 0, {3, 3}, 0, 0, {3, 3}},
  };
  for (Case& c : cases) {
    ZorvikHwTsState st = c.before;
    // 99 is no valid answer, so a 0 afterwards was written by the parser.
    uint32_t tl = 99;
    int found = zorvik_parse_hw_ts_trailer(&st, &tl, c.bytes.data(), c.len, static_cast<uint32_t>(c.bytes.size()), c.mode);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(tl, c.trailerLen) << c.name;
    EXPECT_EQ(st.sec, c.after.sec) << c.name;
    EXPECT_EQ(st.nsec, c.after.nsec) << c.name;
  }
}

// ---- The probe, through a proc folder and a control device of the test's.

struct FakeDevice {
  std::map<int32_t, int32_t> status;  // port -> answer of the status request
  std::map<int32_t, std::pair<int32_t, int32_t>> mapping;  // port -> answer, mapped port
  bool fail = false;
  // Filled before the failure check, so failed requests are listed too.
  std::vector<std::pair<unsigned long, int32_t>> calls;
};
// The ioctl replacement is a plain function without a context argument, so it finds its device
// here. It has to be set before a probe runs.
FakeDevice* fake;

// Stands in for ioctl on a record with the answer at offset 0, the port at 8 and the mapped port
// at 64. memcpy is used because the record arrives as untyped bytes.
int fakeIoctl(int, unsigned long request, void* arg) {
  auto* rec = static_cast<uint8_t*>(arg);
  int32_t port;
  std::memcpy(&port, rec + 8, 4);
  fake->calls.push_back({request, port});
  if (fake->fail) {
    errno = ENOTTY;
    return -1;
  }
  // A port missing from the status map answers 0, which sends the probe on to the mapping request.
  int32_t answer = 0, mapped = -1;
  if (request == 0xC0804A0Aul) {
    answer = fake->status.count(port) ? fake->status[port] : 0;
  } else if (request == 0xC0804A0Bul && fake->mapping.count(port)) {
    answer = fake->mapping[port].first;
    mapped = fake->mapping[port].second;
  } else {
    // A port without a mapping ends here as well, so its request fails just like an unknown one.
    errno = EINVAL;
    return -1;
  }
  std::memcpy(rec, &answer, 4);
  std::memcpy(rec + 64, &mapped, 4);
  return 0;
}

class TstampProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &dev_;
    device_ = dir_.file("tsctl0");
    // The probe makes no request when the device path does not exist, so an ordinary file has to
    // stand there.
    std::ofstream(device_).put('\n');
    proc_ = dir_.file("tstamp");
    mkdir(proc_.c_str(), 0755);
    zorvik_tstamp_set_paths(proc_.c_str(), device_.c_str(), fakeIoctl);
  }
  // The library keeps the paths and the function beyond the test, while dev_ goes away with the
  // fixture.
  void TearDown() override { zorvik_tstamp_set_paths(nullptr, nullptr, nullptr); }

  // mkdir fails harmlessly when the folder exists, and the stream replaces the old contents.
  void crcFile(const std::string& sub, const std::string& text) {
    mkdir((proc_ + "/" + sub).c_str(), 0755);
    std::ofstream(proc_ + "/" + sub + "/ts_crc") << text;
  }

  testsupport::TempDir dir_{"zorvik-probe"};
  std::string device_, proc_;
  FakeDevice dev_;
};

TEST_F(TstampProbe, ChecksumOffNeedsAHandleAndTheFirstFolder) {
  const ZorvikHandle* any = reinterpret_cast<const ZorvikHandle*>(&dev_);  // only its presence counts
  crcFile(".hidden", "on\n");
  // b0 and .hidden both say "on" and are created before a0, so the result 2 can come neither from
  // them nor from the order of creation.
  crcFile("b0", "on\n");
  crcFile("a0", "off\n");
  EXPECT_EQ(zorvik_hw_tstamp_probe(any, 1), 2);
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 1), 0) << "without a handle the device answers";
  std::ofstream(proc_ + "/a0/ts_crc") << "on\n";
  EXPECT_EQ(zorvik_hw_tstamp_probe(any, 1), 0);
}

TEST_F(TstampProbe, DeviceAnswers) {
  // Port 1 is settled by its own status. Port 2 answers 0, is mapped to 20, and counts because 20
  // answers without an error, although that answer is 0 too. Port 3 stops at its negative status,
  // port 4 has the mapped port -1, and port 5 is refused for the mapping answer 0 even though a
  // port is given.
  dev_.status = {{1, 1}, {2, 0}, {3, -1}, {4, 0}, {20, 0}, {5, 0}};
  dev_.mapping = {{2, {1, 20}}, {4, {1, -1}}, {5, {0, 20}}};
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 1), 1) << "stamping port";
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 2), 1) << "mapped to a port that answers";
  // One request for port 1, then three for port 2: its status, its mapping and the status of port
  // 20.
  ASSERT_GE(dev_.calls.size(), 4u);
  EXPECT_EQ(dev_.calls.back(), std::make_pair(0xC0804A0Aul, int32_t{20}));
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 3), 0) << "negative answer";
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 4), 0) << "no mapped port";
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 5), 0) << "mapping answered 0";
  dev_.fail = true;
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 1), 0) << "failed request";
  zorvik_tstamp_set_paths(proc_.c_str(), dir_.file("none").c_str(), fakeIoctl);
  // Cleared so that the last check sees only requests made without a device.
  dev_.calls.clear();
  EXPECT_EQ(zorvik_hw_tstamp_probe(nullptr, 1), 0) << "no device";
  EXPECT_TRUE(dev_.calls.empty());
}

}  // namespace
