// Runs the real tarvex-pcap on small captures written by the test.
#include <pcap/pcap.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "PcapFile.h"
#include "Process.h"

using namespace testsupport;

namespace {

// Writes small captures to a temporary directory, runs the built tool on them as a separate
// process and compares its exit status, standard output and standard error. Most tests go through
// the fixture's summarise and build the expected text with totals, followed by flagLine for each
// TCP flag combination seen. The comparison is exact, so spacing, tabs and line order are part of
// what is tested. The later tests cover refused link types, option handling and files that cannot
// be read to the end.
const std::string kTool = std::string(TARVEX_BINARY_DIR) + "/tools/pcap/tarvex-pcap";
const std::string kUsage = "tarvex-pcap [-h] -i <pcap>\n";

// All six lines are expected even when a count is zero. The bytes argument must already include
// the 24 added per packet.
std::string totals(int packets, long bytes, int fragments, int tcp, int udp, int gre) {
  return "Packets:  \t" + std::to_string(packets) + "\n" + "Bytes:    \t" + std::to_string(bytes) +
         "\n" + "Fragments:\t" + std::to_string(fragments) + "\n" + "TCP:      \t" +
         std::to_string(tcp) + "\n" + "UDP:      \t" + std::to_string(udp) + "\n" +
         "GRE:      \t" + std::to_string(gre) + "\n";
}

std::string flagLine(const std::string &letters, int count) {
  return "TCP " + letters + ":    \t" + std::to_string(count) + "\n";
}

// Each test gets its own fixture object, and with it its own dir_, so tests can reuse the name
// capture.pcap.
class TarvexPcap : public ::testing::Test {
 protected:
  // Writes the records as an Ethernet capture and runs the tool on it.
  ProcessResult summarise(const std::vector<PcapRecord> &records, int linkType = DLT_EN10MB) {
    std::string path = dir_.file("capture.pcap");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a result.
    EXPECT_TRUE(writePcap(path, linkType, records));
    return runProgram({kTool, "-i", path});
  }

  // A wire length of 0 stands for the size of the data; pass a larger one to describe a packet cut
  // at capture.
  static PcapRecord frame(const Bytes &b, uint32_t wire = 0) { return {b, wire}; }

  // With no options or payload the frame is 14 + 20 + 20 = 54 bytes, which the tool counts as 78.
  static Bytes tcpFrame(uint8_t flags, const Ipv4Options &o = {}) {
    return ethernet(0x0800, ipv4(6, tcp(40000, 80, flags, {}), o));
  }

  TempDir dir_;
};

}  // namespace

TEST_F(TarvexPcap, EmptyCapture) {
  ProcessResult r = summarise({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, totals(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(r.err, "");
}

// The packets arrive as 0x02, 0x12, 0x10, but the lines come out by value: 0x02, 0x10, 0x12.
TEST_F(TarvexPcap, HandshakeFlagLinesInFlagsByteOrder) {
  ProcessResult r = summarise({frame(tcpFrame(0x02)), frame(tcpFrame(0x12)), frame(tcpFrame(0x10))});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, totals(3, 3 * (54 + 24), 0, 3, 0, 0) + flagLine("S", 1) + flagLine(".", 1) +
                       flagLine(".S", 1));
}

// Letters run from the highest bit to the lowest, so 0x19 is ".PF" and 0xC2 is "WES". No flags
// still gives a line, with no letters, and the two 0xFF packets share one line with a count of 2.
TEST_F(TarvexPcap, FlagLetters) {
  ProcessResult r = summarise({frame(tcpFrame(0x00)), frame(tcpFrame(0xFF)), frame(tcpFrame(0xFF)),
                               frame(tcpFrame(0x19)), frame(tcpFrame(0x04)), frame(tcpFrame(0xC2))});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, totals(6, 6 * 78, 0, 6, 0, 0) + flagLine("", 1) + flagLine("R", 1) +
                       flagLine(".PF", 1) + flagLine("WES", 1) + flagLine("WEU.PRSF", 2));
}

// Only 60 of 1514 bytes are captured. The total is 1514 + 24 = 1538, where the captured length
// would give 84. The 60 bytes still hold all 54 of headers, so the flags can be read.
TEST_F(TarvexPcap, BytesCountTheWireLengthPlus24) {
  Bytes full = ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, filler(1460))));
  ASSERT_EQ(full.size(), 1514u);
  ProcessResult r = summarise({frame(Bytes(full.begin(), full.begin() + 60), 1514)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, totals(1, 1538, 0, 1, 0, 0) + flagLine(".", 1));
}

TEST_F(TarvexPcap, FragmentsOfATcpDatagram) {
  Ipv4Options first;
  first.fragmentWord = 0x2000;  // MF, offset 0
  Ipv4Options later;
  // Offsets count units of 8 bytes: 185 * 8 = 1480, just past the 20 of TCP header and 1460 of
  // data in the first fragment. Both fragments count as TCP from the IP protocol, but the later
  // one has no TCP header and so adds no flag line.
  later.fragmentWord = 185;
  Bytes a = ethernet(0x0800, ipv4(6, tcp(1, 2, 0x18, filler(1460)), first));
  Bytes b = ethernet(0x0800, ipv4(6, filler(100), later));
  ProcessResult r = summarise({frame(a), frame(b)});
  EXPECT_EQ(r.status, 0);
  long bytes = static_cast<long>(a.size() + b.size() + 48);
  EXPECT_EQ(r.out, totals(2, bytes, 2, 2, 0, 0) + flagLine(".P", 1));
}

// PPP carrying IPv4 is counted by the inner packet, giving one UDP, and one TCP that also counts
// as a fragment because of its inner header. PPP with another protocol and plain GRE stay under
// GRE, even though the plain one carries the same UDP packet.
TEST_F(TarvexPcap, GreCountedByWhatItCarries) {
  Bytes inner = ipv4(17, udp(1, 53, filler(20)));
  Bytes pppIpv4 = ethernet(0x0800, ipv4(47, grePpp(0x0021, inner)));
  Bytes pppOther = ethernet(0x0800, ipv4(47, grePpp(0x0057, filler(40))));
  Bytes plain = ethernet(0x0800, ipv4(47, grePlain(0x0800, inner)));
  Ipv4Options firstFragment;
  firstFragment.fragmentWord = 0x2000;
  Bytes pppTcpFragment =
      ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(6, tcp(1, 2, 0x02, {}), firstFragment))));
  ProcessResult r = summarise({frame(pppIpv4), frame(pppOther), frame(plain), frame(pppTcpFragment)});
  EXPECT_EQ(r.status, 0);
  long bytes = static_cast<long>(pppIpv4.size() + pppOther.size() + plain.size() +
                                 pppTcpFragment.size() + 4 * 24);
  EXPECT_EQ(r.out, totals(4, bytes, 1, 1, 1, 2) + flagLine("S", 1));
}

// The first four have no usable transport: a single byte, ARP, a header length of 3 words where
// IPv4 needs at least 5, and 19 bytes where TCP needs 20. The last is valid IPv6 UDP and is
// counted, which shows that the frames before it do not stop the run.
TEST_F(TarvexPcap, FramesWithoutTransportCountOnlyAsPackets) {
  Ipv4Options badIhl;
  badIhl.ihl = 3;
  std::vector<PcapRecord> records = {
      frame(filler(1)),
      frame(ethernet(0x0806, filler(28))),
      frame(ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {}), badIhl))),
      frame(ethernet(0x0800, ipv4(6, filler(19)))),
      frame(ethernet(0x86DD, ipv6(17, udp(1, 2, filler(4))))),
  };
  ProcessResult r = summarise(records);
  EXPECT_EQ(r.status, 0);
  long bytes = 0;
  for (const PcapRecord &rec : records) bytes += static_cast<long>(rec.data.size()) + 24;
  EXPECT_EQ(r.out, totals(5, bytes, 0, 0, 1, 0));
}

// The link type is checked before any packet is read, so the filler content does not matter. The
// message goes to standard output.
TEST_F(TarvexPcap, CookedCaptureIsRefused) {
  ProcessResult r = summarise({frame(filler(40))}, DLT_LINUX_SLL);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Linux 'cooked' packets not supported\n");
}

TEST_F(TarvexPcap, OtherLinkTypesAreRefused) {
  for (int linkType : {DLT_RAW, DLT_NULL, DLT_IEEE802_11}) {
    ProcessResult r = summarise({frame(ipv4(6, tcp(1, 2, 0x02, {})))}, linkType);
    EXPECT_EQ(r.status, 255) << linkType;
    EXPECT_NE(r.out.find("not supported"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Packets:"), std::string::npos);
  }
}

// Having no input file is treated like -h: usage on standard output and status 0. Bad options give
// 255 with usage on standard error, where getopt's own message comes first, hence find and not
// equality. The unknown option ends the run before -i is handled, so capture.pcap need not exist.
TEST_F(TarvexPcap, UsageAndOptionErrors) {
  ProcessResult help = runProgram({kTool, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kUsage);

  ProcessResult none = runProgram({kTool});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, kUsage);

  ProcessResult unknown = runProgram({kTool, "-x", "-i", dir_.file("capture.pcap")});
  EXPECT_EQ(unknown.status, 255);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find(kUsage), std::string::npos);

  ProcessResult noArgument = runProgram({kTool, "-i"});
  EXPECT_EQ(noArgument.status, 255);
  EXPECT_NE(noArgument.err.find(kUsage), std::string::npos);
}

// The two files give different totals, 0 and 1 packets, so the output tells which was read and
// that they were not added up.
TEST_F(TarvexPcap, LastInputWins) {
  std::string empty = dir_.file("empty.pcap");
  ASSERT_TRUE(writePcap(empty, DLT_EN10MB, {}));
  std::string one = dir_.file("one.pcap");
  ASSERT_TRUE(writePcap(one, DLT_EN10MB, {frame(tcpFrame(0x02))}));
  ProcessResult r = runProgram({kTool, "-i", empty, "-i", one});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, totals(1, 78, 0, 1, 0, 0) + flagLine("S", 1));
}

TEST_F(TarvexPcap, UnreadableFileReportsLibpcapError) {
  std::string missing = dir_.file("missing.pcap");
  ProcessResult r = runProgram({kTool, "-i", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;

  std::string garbage = dir_.file("garbage.pcap");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool starts.
  std::ofstream(garbage) << "this is not a capture file at all";
  ProcessResult g = runProgram({kTool, "-i", garbage});
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.out, "");
  EXPECT_NE(g.err, "");
}

TEST_F(TarvexPcap, TruncatedFilePrintsTotalsSoFar) {
  std::string path = dir_.file("capture.pcap");
  ASSERT_TRUE(writePcap(path, DLT_EN10MB, {frame(tcpFrame(0x02)), frame(tcpFrame(0x10))}));
  // Cuts into the last record's data, leaving 44 of its 54 bytes. The first record is intact and
  // counted; the read error goes to standard error, and the status stays 0.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  ProcessResult r = runProgram({kTool, "-i", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, totals(1, 78, 0, 1, 0, 0) + flagLine("S", 1));
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}
