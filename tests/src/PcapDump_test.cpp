/*
 * Writes two frames through a PcapDump and reads the file back with libpcap to check the link
 * type, the timestamp and the stored lengths. A second test expects the constructor to throw the
 * int 1 when the file cannot be created.
 */
#include "PcapDump.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "FakeClock.h"
#include "FrameLayers.h"
#include "TempDir.h"
#include "TimeSource.h"

using namespace testsupport;

TEST(PcapDump, FramesCarryTheClockAndTheSnapshotLength) {
  TempDir dir("pcapdump");
  std::string path = dir.path() + "/dump.pcap";
  FakeClock clock(1700000123, 456000);
  TimeSource time(&clock);
  time.tick();
  {
    // The inner scope ends the dump's life before libpcap opens the same file for reading.
    PcapDump dump(path.c_str(), time);
    Bytes small = filler(60);
    Bytes big = filler(20000);
    dump.dump(small.data(), static_cast<uint32_t>(small.size()));
    dump.dump(big.data(), static_cast<uint32_t>(big.size()));
  }
  char error[PCAP_ERRBUF_SIZE];
  pcap_t *file = pcap_open_offline(path.c_str(), error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_EQ(pcap_datalink(file), DLT_EN10MB);
  EXPECT_EQ(pcap_snapshot(file), PcapDump::kSnapshotLength);
  struct pcap_pkthdr *h;
  const u_char *data;
  ASSERT_EQ(pcap_next_ex(file, &h, &data), 1);
  EXPECT_EQ(h->ts.tv_sec, 1700000123);
  // The clock's second argument is in nanoseconds, while pcap stores microseconds: 456000 / 1000 =
  // 456.
  EXPECT_EQ(h->ts.tv_usec, 456);
  EXPECT_EQ(h->caplen, 60u);
  ASSERT_EQ(pcap_next_ex(file, &h, &data), 1);
  // The 20000-byte frame is cut to 16384 stored bytes; len keeps the full size.
  EXPECT_EQ(h->caplen, 16384u);
  EXPECT_EQ(h->len, 20000u);
  pcap_close(file);
}

TEST(PcapDump, UncreatableFileThrowsOne) {
  FakeClock clock;
  TimeSource time(&clock);
  int thrown = 0;
  try {
    PcapDump dump("/nonexistent/dir/dump.pcap", time);
  } catch (int e) {
    thrown = e;
  }
  EXPECT_EQ(thrown, 1);
}
