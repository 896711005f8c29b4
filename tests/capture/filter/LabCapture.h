// The namespace lab's captures as the filter tests read them: recorded once
// per suite, each frame beside its Teskar header record, and the lab's
// addresses by name in filter texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LabTraffic.h"
#include "TempDir.h"
#include "TeskarHeaders.h"
#include "TestSupport.h"
#include "filter/teskar.h"

namespace filtertest {

constexpr uint16_t kEthTypeArp = 0x0806;

struct Packet {
  const testsupport::CapturedFrame *frame;
  TeskarPacketHeader header;
};

struct TreeDeleter {
  void operator()(TeskarTree *t) const { teskar_tree_release(t); }
};
using Tree = std::unique_ptr<TeskarTree, TreeDeleter>;

// A suite over the lab's untagged and tagged captures; skipped without root.
class LabCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::isRoot())
      return;
    dir_ = new testsupport::TempDir("flab");
    error_ = new std::string(testsupport::recordLabTraffic(dir_->path(), &lab_));
    untagged_ = testsupport::readPcapFrames(lab_.untaggedPcap);
    tagged_ = testsupport::readPcapFrames(lab_.taggedPcap);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete error_;
    dir_ = nullptr;
    error_ = nullptr;
    untagged_.clear();
    tagged_.clear();
  }
  void SetUp() override {
    if (!testsupport::isRoot())
      GTEST_SKIP() << "needs root to create network namespaces";
    ASSERT_EQ(*error_, "");
    ASSERT_FALSE(untagged_.empty());
    ASSERT_FALSE(tagged_.empty());
  }

  static std::vector<Packet> packets(const std::vector<testsupport::CapturedFrame> &frames) {
    std::vector<Packet> out;
    for (const testsupport::CapturedFrame &f : frames) {
      Packet p{&f, {}};
      teskar_header_from_frame(f.data.data(), f.header.caplen, f.header.len, &p.header);
      out.push_back(p);
    }
    return out;
  }

  // Replaces the names of the lab's addresses in a filter text.
  static std::string expand(std::string text) {
    const std::pair<const char *, std::string> names[] = {
        {"$A6NET", lab_.ipv6Net},   {"$A4NET", lab_.ipv4Net},   {"$VA4", lab_.vlanIpv4A},
        {"$VB4", lab_.vlanIpv4B},   {"$VA6", lab_.vlanIpv6A},   {"$VB6", lab_.vlanIpv6B},
        {"$A4", lab_.ipv4A},        {"$B4", lab_.ipv4B},        {"$A6", lab_.ipv6A},
        {"$B6", lab_.ipv6B},        {"$MACA", lab_.macA},       {"$MACB", lab_.macB},
        {"$VLAN", std::to_string(lab_.vlanId)}, {"$HTTP", std::to_string(lab_.httpPort)},
        {"$IPERF", std::to_string(lab_.iperfPort)},
    };
    for (const auto &[name, value] : names)
      for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, std::string(name).size(), value);
    return text;
  }

  static inline testsupport::TempDir *dir_ = nullptr;
  static inline std::string *error_ = nullptr;
  static inline testsupport::LabTraffic lab_;
  static inline std::vector<testsupport::CapturedFrame> untagged_, tagged_;
};

}  // namespace filtertest
