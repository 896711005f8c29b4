// Timelines of real traffic: tcpdump's captures in two namespaces re-timed
// over 40 minutes by the recorder's stand-in, then extracted through the
// timeline module and held against tcpdump -r on the re-timed capture.
#include <gtest/gtest.h>

#include "ArchiveTestUtil.h"
#include "LabTraffic.h"
#include "TempDir.h"
#include "TestSupport.h"

using namespace archivetest;

namespace {

// Each IPv6 frame of ipv6 followed by a decoy: the same frame from an
// address sharing its last 32 bits.
Bytes withDecoys(const Bytes &pcap) {
  Bytes out(pcap.begin(), pcap.begin() + 24);
  for (size_t at = 24; at + 16 <= pcap.size();) {
    size_t len = 16 + pcapWord(pcap, at + 8);
    Bytes rec(pcap.begin() + long(at), pcap.begin() + long(at + len));
    out.insert(out.end(), rec.begin(), rec.end());
    if (rec.size() >= 16 + 54 && rec[16 + 12] == 0x86 && rec[16 + 13] == 0xdd && rec[16 + 22] != 0xff) {
      rec[16 + 22] ^= 0x5a;  // first source byte
      out.insert(out.end(), rec.begin(), rec.end());
    }
    at += len;
  }
  return out;
}

TEST(ArchiveTimelineLab, ExtractionMatchesTcpdump) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  testsupport::TempDir dir("tlab");
  testsupport::LabTraffic lab;
  ASSERT_EQ(testsupport::recordLabTraffic(dir.path(), &lab), "");
  setenv("TZ", "UTC", 1);
  tzset();
  std::string in = dir.file("decoys.pcap");
  writeBytes(in, withDecoys(readBytes(lab.untaggedPcap)));
  const std::vector<std::string> filters = {"",
                                            "host " + lab.ipv4A,
                                            "net " + lab.ipv4Net,
                                            "port " + std::to_string(lab.httpPort),
                                            "tcp",
                                            "udp",
                                            "tcp or udp",
                                            "host " + lab.ipv4B + " and not tcp",
                                            "ether host " + lab.macA,
                                            "ip6 host " + lab.ipv6A,
                                            "udp port " + std::to_string(lab.dnsPort) + " and host " + lab.ipv4B};
  // 2024-05-01 10:00:00 UTC onwards, 40 minutes.
  const std::string window = "start 2024-05-01 09:00:00 and end 2024-05-01 11:00:00";
  struct Variant {
    std::vector<std::string> opts;
  } variants[] = {
      {{"--version", "7", "--ts", "ns", "--bitmaps", "0x14f", "--files", "3"}},
      {{"--version", "7", "--type", "1", "--ts", "us", "--cpcap", "--files", "12"}},
      {{"--version", "5", "--bitmaps", "0x14f", "--bitmap-codec", "2", "--record-codec", "1"}},
      {{"--version", "5", "--type", "1", "--cpcap", "--devices"}},
  };
  int k = 0;
  for (const Variant &v : variants) {
    std::string name = "v" + std::to_string(k++);
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"timeline", in, dir.file(name), "--span", "2400", "--start", "1714557600",
                                     "--reference", dir.file(name + ".ref.pcap")};
    args.insert(args.end(), v.opts.begin(), v.opts.end());
    ASSERT_EQ(runWriter(args), "");
    // No filter: the re-timed capture byte for byte.
    std::string got = dir.file("all.pcap");
    ASSERT_GT(extractTimeline("timeline:" + dir.file(name), window, got), 20);
    EXPECT_TRUE(readBytes(got) == readBytes(dir.file(name + ".ref.pcap")));
    compareWithTcpdump(dir.file("want.pcap"), got, dir.file(name), dir.file(name + ".ref.pcap"), filters, window);
  }
}

}  // namespace
