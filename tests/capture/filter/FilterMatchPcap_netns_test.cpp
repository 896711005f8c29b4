// Teskar matching against libpcap's BPF on real captures: two namespaces,
// real TCP, UDP, ICMP and ICMPv6 traffic recorded by tcpdump. Where both
// languages mean the same, every packet must get the same answer; where
// they differ by design, the difference is shown as it is.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LabCapture.h"
#include "Process.h"
#include "filter/teskar.h"

using filtertest::Packet;
using filtertest::Tree;
using testsupport::CapturedFrame;

namespace {

constexpr uint16_t kEthTypeArp = filtertest::kEthTypeArp;

class FilterMatchPcap : public filtertest::LabCapture {};

// libpcap's optimised program for a text, on Ethernet frames.
class Bpf {
 public:
  explicit Bpf(const std::string &text) : dead_(pcap_open_dead(DLT_EN10MB, 65535)) {
    ok_ = pcap_compile(dead_, &program_, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
  }
  ~Bpf() {
    if (ok_)
      pcap_freecode(&program_);
    pcap_close(dead_);
  }
  bool ok() const { return ok_; }
  int match(const CapturedFrame &f) const { return pcap_offline_filter(&program_, &f.header, f.data.data()) != 0; }

 private:
  pcap_t *dead_;
  bpf_program program_{};
  bool ok_ = false;
};

struct Agreement {
  int compared = 0, matched = 0;
  std::string mismatches;  // the first few, one per line
};

// Calls fn(index, teskar, pcap) with both answers for every packet that
// `take` accepts; false when either language refuses the text.
template <typename Take, typename Fn>
bool eachAnswer(const std::string &text, const std::vector<Packet> &packets, Take take, Fn fn) {
  Tree tree(teskar_tree_from_text(text.c_str(), nullptr));
  Bpf bpf(text);
  EXPECT_TRUE(tree) << "Teskar refuses " << text;
  EXPECT_TRUE(bpf.ok()) << "pcap refuses " << text;
  if (!tree || !bpf.ok())
    return false;
  for (size_t i = 0; i < packets.size(); i++)
    if (take(packets[i]))
      fn(i, teskar_tree_match(tree.get(), &packets[i].header), bpf.match(*packets[i].frame));
  return true;
}

template <typename Take>
Agreement compare(const std::string &text, const std::vector<Packet> &packets, Take take) {
  Agreement a;
  int shown = 0;
  eachAnswer(text, packets, take, [&](size_t i, int teskar, int pcap) {
    a.compared++;
    a.matched += pcap;
    if (teskar != pcap && shown++ < 5)
      a.mismatches += "packet " + std::to_string(i) + ": teskar " + std::to_string(teskar) + ", pcap " +
                      std::to_string(pcap) + "\n";
  });
  return a;
}

bool notArp(const Packet &p) { return p.header.outer.eth_type != kEthTypeArp; }

// Whether the lab's traffic holds packets that match a filter: some (and
// others that do not), none, or either, as timing has it.
enum class Expect { kSome, kNone, kEither };

// A filter both languages mean alike.
struct Shared {
  const char *text;
  Expect expect;
};

void checkAgreement(const std::string &text, const Agreement &a, Expect expect);

// Every case of a table on the non-ARP packets, its names expanded.
template <size_t N>
void checkAll(const Shared (&cases)[N], const std::vector<Packet> &packets, std::string (*expand)(std::string)) {
  for (const Shared &c : cases) {
    std::string text = expand(c.text);
    checkAgreement(text, compare(text, packets, notArp), c.expect);
  }
}

void checkAgreement(const std::string &text, const Agreement &a, Expect expect) {
  EXPECT_EQ(a.mismatches, "") << text;
  EXPECT_GT(a.compared, 0) << text;
  if (expect == Expect::kSome) {
    EXPECT_GT(a.matched, 0) << text;
    EXPECT_LT(a.matched, a.compared) << text;
  } else if (expect == Expect::kNone) {
    EXPECT_EQ(a.matched, 0) << text;
  }
}

const Shared kUntagged[] = {
    {"host $A4", Expect::kSome},
    {"src host $A4", Expect::kSome},
    {"dst host $A4", Expect::kSome},
    {"src or dst host $B4", Expect::kSome},
    {"src and dst host $A4", Expect::kNone},
    {"host $A6", Expect::kSome},
    {"src host $B6", Expect::kSome},
    {"dst host $B6", Expect::kSome},
    {"net $A4NET", Expect::kSome},
    {"src net $A4NET", Expect::kSome},
    {"dst net $A4NET", Expect::kSome},
    {"net $A6NET", Expect::kSome},
    {"dst net $A6NET", Expect::kSome},
    {"net fe80::/10", Expect::kEither},
    {"src net ff00::/8", Expect::kNone},
    {"dst net ff00::/8", Expect::kSome},
    {"port 53", Expect::kSome},
    {"src port 53", Expect::kSome},
    {"dst port $HTTP", Expect::kSome},
    {"tcp port 53", Expect::kSome},
    {"udp port 53", Expect::kSome},
    {"tcp port $IPERF", Expect::kSome},
    {"udp port $IPERF", Expect::kSome},
    {"udp dst port 5999", Expect::kSome},
    {"tcp src port 53", Expect::kSome},
    {"portrange 1-1023", Expect::kSome},
    {"tcp portrange 5000-9000", Expect::kSome},
    {"udp portrange 30000-65535", Expect::kSome},
    {"src portrange 1024-65535", Expect::kSome},
    {"tcp", Expect::kSome},
    {"udp", Expect::kSome},
    {"icmp", Expect::kSome},
    {"ip", Expect::kSome},
    {"ip6", Expect::kSome},
    {"ether host $MACA", Expect::kSome},
    {"ether src $MACB", Expect::kSome},
    {"ether dst $MACB", Expect::kSome},
    {"ether dst ff:ff:ff:ff:ff:ff", Expect::kEither},
    {"host $A4 and port 53", Expect::kSome},
    {"host $A4 and (port 53 or port $HTTP)", Expect::kSome},
    {"tcp port 53 or $HTTP", Expect::kSome},
    {"host $A4 or $A6", Expect::kSome},
    {"src host $A4 and not dst port 53", Expect::kSome},
    {"not (tcp or udp)", Expect::kSome},
    {"not tcp and not udp and not icmp", Expect::kSome},
    {"ip6 and not tcp and not udp", Expect::kSome},
    {"(tcp or udp) and dst net $A4NET and not port 53", Expect::kSome},
    {"host $B6 and (tcp dst port $HTTP or udp port 53)", Expect::kSome},
    {"not ether src $MACA and ip", Expect::kSome},
    {"vlan", Expect::kNone},
};

TEST_F(FilterMatchPcap, UntaggedCaptureAgreesWithBpfPacketByPacket) {
  checkAll(kUntagged, packets(untagged_), expand);
}

// The traffic the comparison stands on: each kind is there.
TEST_F(FilterMatchPcap, CapturesHoldEveryKindOfTraffic) {
  std::map<std::string, int> seen;
  for (const Packet &p : packets(untagged_)) {
    const TeskarHeaderPart &o = p.header.outer;
    seen[o.eth_type == kEthTypeArp ? "arp" : o.ip_version == 4 ? "ip" : o.ip_version == 6 ? "ip6" : "other"]++;
    seen[std::to_string(o.ip_version) + "/" + std::to_string(o.l4_protocol)]++;
  }
  for (const char *kind : {"arp", "ip", "ip6", "4/6", "4/17", "4/1", "6/6", "6/17", "6/58"})
    EXPECT_GT(seen[kind], 0) << kind;
  int tagged = 0, plain = 0;
  for (const Packet &p : packets(tagged_))
    (p.header.outer_vlan_id == lab_.vlanId ? tagged : plain)++;
  EXPECT_GT(tagged, 0);
  EXPECT_GT(plain, 0);
}

TEST_F(FilterMatchPcap, TaggedCaptureAgreesOnVlanTests) {
  const Shared cases[] = {
      {"vlan", Expect::kSome},
      {"vlan $VLAN", Expect::kSome},
      {"vlan 200", Expect::kNone},
      {"vlan $VLAN and host $VA4", Expect::kSome},
      {"vlan $VLAN and host $VB6", Expect::kSome},
      {"vlan $VLAN and tcp port $HTTP", Expect::kSome},
      {"not vlan", Expect::kSome},
  };
  checkAll(cases, packets(tagged_), expand);
}

// Counts of packets by (teskar, pcap) answer among those `take` accepts.
template <typename Take>
std::map<std::pair<int, int>, int> answers(const std::string &text, const std::vector<Packet> &packets,
                                           Take take) {
  std::map<std::pair<int, int>, int> out;
  eachAnswer(text, packets, take, [&](size_t, int teskar, int pcap) { out[{teskar, pcap}]++; });
  return out;
}

// Where the languages part by design, each side keeps its own meaning.
TEST_F(FilterMatchPcap, DifferencesByDesignAreAsDocumented) {
  using Answer = std::pair<int, int>;  // teskar, pcap
  std::vector<Packet> plain = packets(untagged_);
  std::vector<Packet> tagged = packets(tagged_);
  auto arp = [](const Packet &p) { return p.header.outer.eth_type == kEthTypeArp; };

  // ARP frames: BPF's "host" also looks into ARP; a Teskar host test is IPv4
  // only. A link-level test agrees on them.
  auto hostOnArp = answers(expand("host $A4"), plain, arp);
  EXPECT_GT(hostOnArp[Answer(0, 1)], 0);
  EXPECT_EQ(hostOnArp[Answer(1, 1)] + hostOnArp[Answer(1, 0)], 0);
  auto etherOnArp = answers(expand("ether src $MACA"), plain, arp);
  EXPECT_EQ(etherOnArp[Answer(0, 1)] + etherOnArp[Answer(1, 0)], 0);
  EXPECT_GT(etherOnArp[Answer(1, 1)], 0);

  // Tagged frames: a BPF test without "vlan" reads the tag as the EtherType;
  // Teskar reads the header behind the tags.
  auto isTagged = [](const Packet &p) { return p.header.outer_vlan_id != 0; };
  for (const char *text : {"host $VA4", "tcp", "ip6"}) {
    auto a = answers(expand(text), tagged, isTagged);
    EXPECT_GT(a[Answer(1, 0)], 0) << text;
    EXPECT_EQ(a[Answer(1, 1)] + a[Answer(0, 1)], 0) << text;
  }

  // "ip proto N": BPF asks for IPv4; Teskar for the L4 protocol of any IP
  // version.
  auto ipv6Tcp = [](const Packet &p) { return p.header.outer.ip_version == 6 && p.header.outer.l4_protocol == 6; };
  auto proto = answers("ip proto 6", plain, ipv6Tcp);
  EXPECT_GT(proto[Answer(1, 0)], 0);
  EXPECT_EQ(proto[Answer(0, 0)] + proto[Answer(0, 1)] + proto[Answer(1, 1)], 0);
}

// tarvex-filter match prints the matcher's answer for every packet.
TEST_F(FilterMatchPcap, TarvexFilterMatchPrintsALinePerPacket) {
  const std::string program = std::string(TARVEX_BINARY_DIR) + "/tests/tarvex-filter/tarvex-filter";
  const std::string text = expand("tcp port $HTTP or icmp");
  testsupport::ProcessResult r = testsupport::runProgram({program, "match", text, lab_.untaggedPcap});
  ASSERT_EQ(r.status, 0) << r.err;
  Tree tree(teskar_tree_from_text(text.c_str(), nullptr));
  std::string expected;
  for (const Packet &p : packets(untagged_))
    expected += teskar_tree_match(tree.get(), &p.header) ? "1\n" : "0\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find("1\n"), std::string::npos);
  EXPECT_NE(r.out.find("0\n"), std::string::npos);
}

}  // namespace
