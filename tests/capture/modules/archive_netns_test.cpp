// Recorder archives of real traffic: tcpdump's captures in two namespaces,
// compressed with each codec in chunks of 4 KiB to 1 MiB so records span
// chunks, then read back whole, by offset, and through their indexes.
#include <gtest/gtest.h>

#include "ArchiveTestUtil.h"
#include "LabTraffic.h"
#include "TempDir.h"
#include "TestSupport.h"

using namespace archivetest;

namespace {

// Records lab traffic once for the suite, then puts the untagged and tagged captures through the
// archive tools. One test compresses and restores them and reads each record by offset; the other
// compares index digests with the header builder and libpcap's filters. Both rely on the static
// directory, error text and capture details that suite setup fills first.
class ArchiveLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root both pointers stay null, so SetUp has to skip before it dereferences error_.
    if (!testsupport::isRoot()) return;
    dir_ = new testsupport::TempDir("archlab");
    error_ = new std::string(testsupport::recordLabTraffic(dir_->path(), &lab_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete error_;
    dir_ = nullptr;
    error_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    // A failed recording fails each test here with its message, before a capture is opened.
    ASSERT_EQ(*error_, "");
  }
  static testsupport::TempDir *dir_;
  static std::string *error_;
  static testsupport::LabTraffic lab_;
};

testsupport::TempDir *ArchiveLab::dir_ = nullptr;
std::string *ArchiveLab::error_ = nullptr;
testsupport::LabTraffic ArchiveLab::lab_;

TEST_F(ArchiveLab, EveryCodecAndChunkSizeGivesTheCaptureBack) {
  for (const std::string &pcap : {lab_.untaggedPcap, lab_.taggedPcap}) {
    Bytes plain = readBytes(pcap);
    std::vector<Frame> frames = pcapFrames(pcap);
    ASSERT_GT(frames.size(), 20u);
    for (const char *codecs : {"0", "1", "2", "2,1,0"})
      for (const char *chunk : {"4096", "65536", "1048576"}) {
        SCOPED_TRACE(pcap + " codecs " + codecs + " chunk " + chunk);
        std::string c = dir_->file("lab.cpcap"), out = dir_->file("lab.out.pcap");
        ASSERT_EQ(runWriter({"cpcap", pcap, c, "--chunk", chunk, "--codecs", codecs}), "");
        int status = -1;
        testsupport::commandOutput({readerPath(), "to-pcap", c, out}, &status);
        ASSERT_EQ(status, 0);
        testsupport::commandOutput({"cmp", pcap, out}, &status);
        EXPECT_EQ(status, 0);
        BrollaCompressedPcapReader *r = brolla_compressed_pcap_open(c.c_str(), 0);
        ASSERT_NE(r, nullptr);
        // Offsets count bytes of the uncompressed pcap: 24 for the global header, then 16 plus
        // caplen per record, so a first frame of 60 bytes puts the second record at 100.
        size_t at = 24, spanning = 0;
        for (const Frame &f : frames) {
          const uint8_t *rec, *data;
          ASSERT_EQ(cpcap_read_at(r, at, &rec, &data), 0) << at;
          ASSERT_TRUE(std::equal(rec, rec + 16 + f.header.caplen, plain.begin() + long(at))) << at;
          spanning += rec == r->side_buffer;
          at += 16 + f.header.caplen;
        }
        // Larger chunks may hold a whole capture, so records returned through side_buffer are
        // demanded only at 4 KiB.
        if (std::string(chunk) == "4096") {
          EXPECT_GT(spanning, 0u);
        }
        brolla_compressed_pcap_close(r);
      }
  }
}

TEST_F(ArchiveLab, IndexesOfRealTrafficAgreeWithTheBuilderAndBpf) {
  std::string v4 = lab_.ipv4A, v4b = lab_.ipv4B;
  std::vector<std::string> filters = {"tcp", "udp", "icmp", "not tcp", "ip host " + v4, "ip src host " + v4b,
                                      "tcp port " + std::to_string(lab_.httpPort),
                                      "udp dst port " + std::to_string(lab_.dnsPort),
                                      "port " + std::to_string(lab_.iperfPort) + " and ip dst host " + v4,
                                      "ip6 host " + lab_.ipv6A, "ip6 and tcp"};
  checkIndexVariants(dir_->path(), lab_.untaggedPcap, filters);
  // Tagged frames have their digests checked but are skipped in the filter comparison. A fatal
  // assertion in the call above returns only from the helper, so this one still runs.
  checkIndexVariants(dir_->path(), lab_.taggedPcap, filters);
}

}  // namespace
