// The "nt" module over the stand-in NTAPI library: device names and stream
// ids, link speed, enable and its unwinding, NTPL filters, descriptors and
// timestamps, packet and segment receive, bursts, sends, bounce, flow
// offload and flow records, statistics, listing, close and the loading.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "NtTestUtil.h"
#include "TempDir.h"
#include "filter/teskar.h"
#include "filter/teskar_rules.h"

namespace {

using nttest::ipFrame;
using nttest::NtTest;
using nttest::priv;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The final digit matters. Packet descriptors here count in 10 ns steps, so the 9 is lost on the
// way and a received stamp ends in 780, which is why a later check compares with kNs / 10 * 10.
constexpr uint64_t kNs = 1700000000ull * 1000000000ull + 123456789;

// Joins the numbers from..to with commas after the prefix, both ends included: names("", 0, 3)
// gives "0,1,2,3". The comma goes before each number but the first, and a range with from above to
// gives the prefix alone.
std::string names(const std::string &prefix, int from, int to) {
  std::string s = prefix;
  for (int i = from; i <= to; i++) s += (i > from ? "," : "") + std::to_string(i);
  return s;
}

// ---- Device names, stream ids, link speed -------------------------------

TEST_F(NtTest, DeviceNamesPickAdapterPortsAndStream) {
  // The table depends on this layout. Port numbers run on across adapters, so 41 is the second
  // port of adapter 1, "0,40" spans both adapters and 50 exists on neither.
  ntfake_reset();
  ntfake_add_adapter(40);  // ports 0-39
  ntfake_add_adapter(4);   // ports 40-43
  // Ids in taken are claimed before the open. The fields adapter, ports and stream are compared
  // only when opens is true; ports is the number of ports kept, which is 0 for the names that give
  // a stream instead of ports.
  struct Case {
    std::string name;
    std::vector<int> taken;
    bool opens;
    int adapter, ports, stream;
  } cases[] = {
      {"0,40", {}, false, 0, 0, 0},                        // two adapters
      {"1:stream5", {}, true, 1, 0, 5},
      {"stream254", {}, true, 0, 0, 254},
      {"stream255", {}, false, 0, 0, 0},
      {"stream", {}, false, 0, 0, 0},
      {"3", {}, true, 0, 1, 3},                            // stream 3 free
      {"3", {3}, true, 0, 1, 0},                           // taken: the lowest free
      {"3", {0, 1, 3}, true, 0, 1, 2},
      {"41,42", {}, true, 1, 2, 41},
      {"1:41", {}, true, 1, 1, 41},
      {"0:41", {}, false, 0, 0, 0},                        // port not on the named adapter
      {names("", 0, 31) + ",39", {}, true, 0, 32, 0},     // a 33rd port is ignored
      {names("", 0, 31) + ",x", {}, true, 0, 32, 0},
      {"0,a", {}, false, 0, 0, 0},                         // non-numeric ports
      {"1x", {}, false, 0, 0, 0},
      {"0,,1", {}, false, 0, 0, 0},
      {"", {}, false, 0, 0, 0},
      {"x:1", {}, false, 0, 0, 0},
      {"300", {}, false, 0, 0, 0},                         // no such port
      {"50", {}, false, 0, 0, 0},
      {std::string(128, '1'), {}, false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    for (int id : c.taken) ntfake_take_stream_id(id);
    CaptureStderr();
    // The last argument leaves the handle disabled, so the name parsing and the choice of stream
    // id are looked at before enable assigns anything.
    ZorvikHandle *h = open("nt:" + c.name, 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
    GetCapturedStderr();
    EXPECT_EQ(h != nullptr, c.opens) << c.name;
    if (h != nullptr) {
      EXPECT_EQ(priv(h)->adapter, c.adapter) << c.name;
      EXPECT_EQ(priv(h)->port_count, c.ports) << c.name;
      EXPECT_EQ(priv(h)->stream_id, c.stream) << c.name;
      // With 32 ports kept, the last slot must still hold port 31. This shows that the extra entry
      // after it, whether a valid port or the letter x, neither overwrote a slot nor failed the
      // open.
      if (c.ports == 32) {
        EXPECT_EQ(priv(h)->ports[31], 31);
      }
      close(h);
    }
    // The reset frees the ids claimed for this case, which would otherwise change the id that the
    // next one gets. It takes the adapters away as well, so both are added again in the same
    // order.
    ntfake_reset();
    ntfake_add_adapter(40);
    ntfake_add_adapter(4);
  }
}

// Each inner list holds one bit mask per port, and the handle is opened on as many ports as the
// list has entries. The answer is the highest speed found in those masks: {0x4, 0x20} opens ports
// 0 and 1 and gives 100000 from the second.
TEST_F(NtTest, LinkSpeedIsTheHighestOverThePorts) {
  struct Case {
    std::vector<uint32_t> bits;
    uint32_t mbits;
  } cases[] = {
      {{0x8}, 10000},         {{0x8 | 0x4}, 10000},   {{0x4, 0x20}, 100000}, {{0x400}, 800000},
      {{0x40 | 0x10}, 50000}, {{0x80}, 25000},        {{0x1}, 10},           {{0x2, 0x200}, 400000},
      {{0x100}, 200000},      {{0}, 0},
  };
  for (const Case &c : cases) {
    std::string name = "nt:";
    for (size_t i = 0; i < c.bits.size(); i++) {
      // Masks stay set from one case to the next, but a port left out of the name does not count:
      // port 1 keeps 0x20 after the third case, and {0x400} still reads 800000 from port 0 alone.
      ntfake_set_port(int(i), c.bits[i], 0, nullptr);
      name += (i ? "," : "") + std::to_string(i);
    }
    CaptureStderr();
    ZorvikHandle *h = open(name, 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
    std::string err = GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zorvik_get_link_speed(h), c.mbits) << name;
    // A mask without a known speed does not fail the open. The handle works with speed 0 and the
    // only sign is the message on stderr.
    if (c.mbits == 0) {
      EXPECT_NE(err.find("Unable to detect link speed (0)"), std::string::npos);
    }
    close(h);
  }
}

// ---- Enable ------------------------------------------------------------------

TEST_F(NtTest, EnableAssignsEachPortAndReadsTheAllowance) {
  // The priority is limited to the range -1 to 100: "150" becomes 100 and "-5" becomes -1. That
  // last result equals the value for an unset variable, so allowance_set and the printed line are
  // what tell the two apart.
  struct Case {
    const char *prio;
    int allowance;
  } cases[] = {{nullptr, -1}, {"150", 100}, {"-5", -1}, {"40", 40}};
  for (const Case &c : cases) {
    // This has to come before the open, because open enables the handle here and the allowance is
    // applied to the stream during enable.
    if (c.prio) setenv("ZORVIK_PACKET_CAPTURE_PRIO", c.prio, 1);
    CaptureStderr();
    ZorvikHandle *h = open("nt:1,2");
    std::string err = GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    int stream = priv(h)->stream_id;
    EXPECT_EQ(ntfake_stream_allowance(stream), c.allowance) << (c.prio ? c.prio : "unset");
    EXPECT_EQ(priv(h)->allowance_set, c.prio != nullptr);
    std::string line = "Napatech Host Buffer Allowance set to " + std::to_string(c.allowance) + "\n";
    EXPECT_EQ(err.find(line) != std::string::npos, c.prio != nullptr) << err;
    // One assignment is made per port, in the order of the ports in the device name, and all carry
    // the same stream id. The texts are compared whole, since the adapter parses them as NTPL
    // commands.
    ASSERT_EQ(ntfake_assignments(stream), 2);
    EXPECT_STREQ(ntfake_assignment_text(0), ("Assign[StreamId=" + std::to_string(stream) + "] = Port == 1").c_str());
    EXPECT_STREQ(ntfake_assignment_text(1), ("Assign[StreamId=" + std::to_string(stream) + "] = Port == 2").c_str());
    EXPECT_EQ(ntfake_stream_interface(stream), NT_RX_INTERFACE_PACKET);
    close(h);
    // The argument -1 counts assignments over all streams, so an assignment left behind under
    // another stream id would show up as well.
    EXPECT_EQ(ntfake_assignments(-1), 0);
    EXPECT_EQ(ntfake_open_streams(), 0);
    unsetenv("ZORVIK_PACKET_CAPTURE_PRIO");
  }
}

// Each failure strikes at a different stage of enable, so a different amount of work has to be
// undone. With two ports, a refused second assignment is the case where the first one already
// exists and must be deleted again.
TEST_F(NtTest, AFailedEnableGivesBackWhatItOpenedAndCanBeRetried) {
  struct Case {
    NtFakeFailure what;
    int value;
  } cases[] = {{NTFAKE_FAIL_ASSIGN, 2},     {NTFAKE_FAIL_ASSIGN, 1}, {NTFAKE_FAIL_CONFIG_OPEN, 1},
               {NTFAKE_FAIL_RX_OPEN, 3},    {NTFAKE_FAIL_STAT_OPEN, 1}, {NTFAKE_FAIL_TX_OPEN, 1},
               {NTFAKE_FAIL_INFO, NT_INFO_ADAPTER}};
  for (const Case &c : cases) {
    ZorvikHandle *h = open("nt:0,1", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
    ASSERT_NE(h, nullptr);
    ntfake_fail(c.what, c.value);
    CaptureStderr();
    EXPECT_EQ(zorvik_enable(h), -1) << c.what;
    GetCapturedStderr();
    // The three checks cover what enable can leave behind: assignments on the adapter, open
    // streams and the interface the receive stream was opened with. The handle itself stays open
    // and owned by the caller.
    EXPECT_EQ(ntfake_assignments(-1), 0) << c.what;
    EXPECT_EQ(ntfake_open_streams(), 0) << c.what;
    EXPECT_EQ(ntfake_stream_interface(priv(h)->stream_id), 0) << c.what;
    // The failure is switched off before the second try on the same handle. The count of exactly 2
    // afterwards shows that nothing from the first try was kept, as a leftover assignment would
    // make it 3 or more.
    ntfake_fail(c.what, 0);
    EXPECT_EQ(zorvik_enable(h), 0) << c.what;
    EXPECT_EQ(ntfake_assignments(-1), 2) << c.what;
    close(h);
  }
}

// The open flag only states a preference. If the stream refuses that interface, enable takes the
// other one, in either direction, so callers must look at vendor_mode after enable and not at the
// flags they passed.
TEST_F(NtTest, EnableSwitchesModeWhenTheStreamRefusesOne) {
  struct Case {
    uint32_t flags;
    int refused, interface;
  } cases[] = {{0, NT_RX_INTERFACE_PACKET, NT_RX_INTERFACE_SEGMENT},
               {ZORVIK_OPEN_VENDOR_MODE, NT_RX_INTERFACE_SEGMENT, NT_RX_INTERFACE_PACKET},
               {ZORVIK_OPEN_VENDOR_MODE, 0, NT_RX_INTERFACE_SEGMENT}};
  for (const Case &c : cases) {
    // The refusal is set before the open, as open enables the handle. The 0 in the last case lifts
    // the refusal left by the case before it, so segment mode is then granted as asked.
    ntfake_fail(NTFAKE_FAIL_RX_OPEN, c.refused);
    ZorvikHandle *h = open("nt:0", c.flags);
    ASSERT_NE(h, nullptr);
    bool segments = c.interface == NT_RX_INTERFACE_SEGMENT;
    EXPECT_EQ(ntfake_stream_interface(priv(h)->stream_id), c.interface);
    EXPECT_EQ(h->vendor_mode, segments ? 1 : 0);
    // The operation table has to follow the interface really obtained. Chunk and burst receive
    // need a segment to walk, while hardware rules and bounce work only in packet mode, so leaving
    // the wrong entries set would send calls into code for the other kind of buffer.
    EXPECT_EQ(h->ops.recv_chunk != nullptr, segments);
    EXPECT_EQ(h->ops.recv_burst != nullptr, segments);
    EXPECT_EQ(h->ops.add_hw_rule != nullptr, !segments);
    EXPECT_EQ(h->ops.bounce_packet != nullptr, !segments);
    close(h);
  }
}

// The flow API version is checked in enable and not in open: with version 1 the handle is created,
// enable gives -1 with a message, and no stream may stay open after that.
TEST_F(NtTest, FlowOffloadNeedsFlowApiVersion2AndCanDeleteFlows) {
  ntfake_set_flow_version(1);
  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_NT_FLOW_OFFLOAD, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(h, nullptr);
  CaptureStderr();
  EXPECT_EQ(zorvik_enable(h), -1);
  EXPECT_NE(GetCapturedStderr().find("Unsupported Napatech Flow API version (v2 required)\n"), std::string::npos);
  EXPECT_EQ(ntfake_open_streams(), 0);
  close(h);

  ntfake_set_flow_version(2);
  ntfake_reset();
  ntfake_add_adapter(2);
  ntfake_add_adapter(2);
  h = open("nt:3", ZORVIK_OPEN_NT_FLOW_OFFLOAD | ZORVIK_OPEN_NT_FLUSH_FLOWS);
  ASSERT_NE(h, nullptr);
  // With two adapters of two ports each, port 3 belongs to adapter 1. The flow stream must be
  // opened there, because flows learnt on adapter 0 would never match this port's traffic.
  EXPECT_EQ(ntfake_flow_adapter(), 1);
  // The flush has to be the first command after the reset, ahead of the port assignment, so that
  // flows from an earlier run cannot act on the first packets of this one.
  EXPECT_STREQ(ntfake_ntpl_command(0), "Delete = Flows");
  close(h);
  EXPECT_STREQ(ntfake_ntpl_command(ntfake_ntpl_count() - 2), "Delete = Flows");  // then the assignment goes
}

// ---- Filters ---------------------------------------------------------------------

// Frames sent on the port that reached the handle, by their source port.
std::vector<uint16_t> arrivals(ZorvikHandle *h, int port, const std::vector<testsupport::Bytes> &frames) {
  // All frames are injected first and then drained without waiting, so the loop ends as soon as
  // the stream is empty. The source port is read at offset 34, which is 14 bytes of Ethernet and
  // 20 of IPv4 without options, high byte first: 04 57 gives 1111.
  for (const auto &f : frames) ntfake_inject_port(port, f.data(), uint32_t(f.size()), kNs);
  std::vector<uint16_t> got;
  // A null pointer and a length of 0 ask for the packet in place. The bytes belong to the buffer
  // the module holds until the next receive, so each port is read before the loop goes round
  // again.
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  while (zorvik_recv(h, &p, 0, &hdr, 0) == 1) got.push_back(uint16_t(p[34] << 8 | p[35]));
  return got;
}

TEST_F(NtTest, TcpPort80RunsTheMacrosAndTheTranslatorsAssignmentsPerPort) {
  ZorvikHandle *h = open("nt:0,1");
  ASSERT_NE(h, nullptr);
  int stream = priv(h)->stream_id;
  // Enable has already run commands of its own. Remembering the count lets the comparison below
  // start at the first command caused by the filter.
  int before = ntfake_ntpl_count();
  ASSERT_EQ(zorvik_set_bpf_filter(h, "tcp port 80"), 0);
  EXPECT_TRUE(priv(h)->filter_assigned);
  EXPECT_EQ(h->bpf_active, 0);  // the adapter filters, not the core

  // What the translator gives, the macros first.
  struct Sink {
    std::vector<std::string> commands;
  } sink;
  // The lambda captures nothing so that it can be passed as a plain function pointer. The sink
  // therefore travels through the context argument and is cast back here.
  auto collect = [](void *ctx, const char *command) { static_cast<Sink *>(ctx)->commands.push_back(command); };
  teskar_ntpl_emit_macros(nullptr, &sink, collect);
  TeskarTree *tree = teskar_tree_from_text("tcp port 80", nullptr);
  ASSERT_NE(tree, nullptr);
  TeskarRule *list = teskar_tree_to_rule_list(tree);
  ASSERT_NE(list, nullptr);
  char buf[1024];
  // The expected order is rule by rule and, within a rule, port by port. The lists are compared
  // element by element, so swapping the two loops could fail the test although the same set of
  // commands ran.
  for (TeskarRule *r = list; r != nullptr; r = r->next)
    for (int port : {0, 1})
      ASSERT_EQ(teskar_rule_list_to_ntpl(uint32_t(stream), uint32_t(port), &sink, buf, sizeof(buf), r, collect), 0);
  teskar_rule_list_release(list);
  teskar_tree_release(tree);
  // Eight macro commands are followed by two assignments for each of the two ports, one matching
  // port 80 as source and one as destination, which makes 12 in all.
  ASSERT_EQ(sink.commands.size(), 8u + 2u * 2u);  // one rule, both directions, two ports

  std::vector<std::string> ran;
  for (int i = before; i < ntfake_ntpl_count(); i++) ran.push_back(ntfake_ntpl_command(i));
  // This must stop the test when too few commands ran, because the iterator ranges below would
  // otherwise reach past the end of the vector.
  ASSERT_GE(ran.size(), sink.commands.size());
  EXPECT_EQ(std::vector<std::string>(ran.begin(), ran.begin() + long(sink.commands.size())), sink.commands);
  // Then the plain assignments went.
  EXPECT_EQ(std::vector<std::string>(ran.begin() + long(sink.commands.size()), ran.end()),
            (std::vector<std::string>{"Delete = 1", "Delete = 2"}));
  // Two directions on two ports leave 4 assignments, with the plain ones gone. Those are deleted
  // only after the new ones are in place; the other order would leave a moment in which the stream
  // gets no packets at all.
  EXPECT_EQ(ntfake_assignments(stream), 4);

  // 1111 to 80 matches by destination and 80 to 3333 by source. The UDP frame has the right port
  // but the wrong protocol, and 4444 to 81 the right protocol but the wrong port, so both stay
  // out.
  EXPECT_EQ(arrivals(h, 1, {ipFrame(6, 1111, 80), ipFrame(17, 2222, 80), ipFrame(6, 80, 3333), ipFrame(6, 4444, 81)}),
            (std::vector<uint16_t>{1111, 80}));

  // Running it again: the macros answer the quiet code, which is no failure.
  ASSERT_EQ(zorvik_set_bpf_filter(h, "tcp port 80"), 0);
  // The count is 4 and not 8, so the assignments of the first filter were replaced and not added
  // to.
  EXPECT_EQ(ntfake_assignments(stream), 4);
}

// Each host becomes an assignment of its own on the single port. The handle has to remember all 40
// ids, since an id missing from its list would leave that assignment on the adapter after close.
TEST_F(NtTest, FortySourceHostsThenCloseLeaveNoAssignment) {
  ZorvikHandle *h = open("nt:2");
  ASSERT_NE(h, nullptr);
  std::string expr;
  for (int i = 1; i <= 40; i++) expr += (i > 1 ? " or " : "") + std::string("src host 10.0.0.") + std::to_string(i);
  ASSERT_EQ(zorvik_set_bpf_filter(h, expr.c_str()), 0);
  EXPECT_EQ(ntfake_assignments(-1), 40);
  EXPECT_EQ(priv(h)->ntpl_id_count, 40u);
  EXPECT_EQ(arrivals(h, 2, {ipFrame(17, 7, 9, 0x0A000021), ipFrame(17, 8, 9, 0x0A000029), ipFrame(17, 9, 9, 0x0A000001)}),
            (std::vector<uint16_t>{7, 9}));
  close(h);
  EXPECT_EQ(ntfake_assignments(-1), 0);
}

TEST_F(NtTest, ARefusedFilterLeavesThePlainAssignmentsForTheSoftwareFilter) {
  ZorvikHandle *h = open("nt:0,1");
  ASSERT_NE(h, nullptr);
  int stream = priv(h)->stream_id;
  ASSERT_EQ(zorvik_set_bpf_filter(h, "tcp port 80"), 0);
  // What NTPL cannot say goes to the core's software filter, over every
  // packet of the ports.
  std::string many;
  // The 64 hosts are each expressible, as the 40 hosts of the test before show. It is the size of
  // the list that makes the module decline here and leave the work to the software filter.
  for (int i = 1; i <= 64; i++) many += (i > 1 ? " or " : "") + std::string("src host 10.0.1.") + std::to_string(i);
  struct Case {
    std::string expr;
  } cases[] = {{"portrange 1000-2000"}, {many}, {"vlan 5 and tcp"}};
  for (const Case &c : cases) {
    // Setting a filter the adapter accepts first makes each case start from assignments that
    // select. The fallback then has to remove those; if they stayed, the software filter would see
    // only TCP port 80 and miss matching packets.
    ASSERT_EQ(zorvik_set_bpf_filter(h, "tcp port 80"), 0) << c.expr;
    ASSERT_EQ(zorvik_set_bpf_filter(h, c.expr.c_str()), 0) << c.expr;  // the core took it
    // Both flags must change together: bpf_active turns on the filter in the core, and
    // filter_assigned goes off because the adapter now passes everything. If both were off,
    // unfiltered packets would reach the caller.
    EXPECT_EQ(h->bpf_active, 1) << c.expr;
    EXPECT_FALSE(priv(h)->filter_assigned) << c.expr;
    ASSERT_EQ(ntfake_assignments(stream), 2) << c.expr;
    EXPECT_STREQ(ntfake_assignment_text(0), ("Assign[StreamId=" + std::to_string(stream) + "] = Port == 0").c_str());
  }
  ASSERT_EQ(zorvik_set_bpf_filter(h, "portrange 1000-2000"), 0);
  // One end inside the range is enough: 1500 matches by source, and 5000 to 2000 by destination,
  // which also shows that the upper limit is included. 999 is just below the lower limit and 3333
  // to 80 has neither end inside.
  EXPECT_EQ(arrivals(h, 0, {ipFrame(6, 3333, 80), ipFrame(17, 1500, 53), ipFrame(6, 5000, 2000), ipFrame(17, 999, 53)}),
            (std::vector<uint16_t>{1500, 5000}));

  // An assignment the adapter refuses: -4, and the plain assignments stay.
  ASSERT_EQ(zorvik_set_bpf_filter(h, "tcp port 80"), 0);
  ntfake_fail(NTFAKE_FAIL_ASSIGN, 2);
  CaptureStderr();
  EXPECT_EQ(zorvik_set_bpf_filter(h, "udp port 53"), -4);
  EXPECT_NE(GetCapturedStderr().find("[NAPATECH] NT_NTPL() failed [Assign[StreamId"), std::string::npos);
  EXPECT_FALSE(priv(h)->filter_assigned);
  EXPECT_EQ(ntfake_assignments(stream), 2);
  // Both frames arrive, the TCP one to port 80 and the UDP one to port 53. So neither the earlier
  // filter nor the refused one is in force after the error, and a caller that gets -4 must expect
  // unfiltered traffic.
  EXPECT_EQ(arrivals(h, 1, {ipFrame(6, 1111, 80), ipFrame(17, 2222, 53)}).size(), 2u);
}

// A filter on a disabled handle has to enable it, as the stream must exist before something can be
// assigned to it. The assignment made is then the filter's own, and a later enable must not add a
// plain one beside it, which would let every packet through.
TEST_F(NtTest, AFilterBeforeEnableEnablesAndHandlesWithoutConfigurationRefuse) {
  ZorvikHandle *h = open("nt:3", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp"), 0);
  EXPECT_TRUE(priv(h)->enabled);
  EXPECT_EQ(ntfake_assignments(-1), 1);
  EXPECT_NE(std::string(ntfake_assignment_text(0)).find("Layer4Protocol == UDP"), std::string::npos);
  EXPECT_EQ(zorvik_enable(h), 0);  // already enabled: nothing is assigned again
  EXPECT_EQ(ntfake_assignments(-1), 1);
  close(h);

  // A handle opened by stream number leaves the assignments to whoever configured the stream, and
  // a send-only handle has nothing to filter. The operation is called directly because the core
  // may answer a module's refusal by filtering in software, which would hide the -1.
  ZorvikHandle *stream = open("nt:0:stream7");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->ops.set_bpf_filter(stream, "udp"), -1);
  ZorvikHandle *sendOnly = open("nt:1", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(sendOnly, nullptr);
  EXPECT_EQ(sendOnly->ops.set_bpf_filter(sendOnly, "udp"), -1);
  EXPECT_EQ(ntfake_assignments(-1), 0);
}

// ---- Descriptors and timestamps ----------------------------------------------------

struct Got {
  // The header has meaning only when rc is 1; otherwise it holds the zeros recvOne put there.
  int rc;
  ZorvikPacketHeader hdr;
};

Got recvOne(ZorvikHandle *h) {
  Got g;
  std::memset(&g.hdr, 0, sizeof(g.hdr));
  uint8_t *p = nullptr;
  g.rc = zorvik_recv(h, &p, 0, &g.hdr, 0);
  return g;
}

// The cases share one handle and run in order, because the module keeps the time of the previous
// packet. The packets 50 ns and 0.9 s later test the step from that kept time, so moving or
// removing a case changes what the next one covers.
TEST_F(NtTest, TimestampTypesAndDescriptorKinds) {
  ZorvikHandle *h = open("nt:0");
  ASSERT_NE(h, nullptr);
  int s = priv(h)->stream_id;
  std::vector<uint8_t> data(60, 0x11);
  // The timestamp type goes in with each descriptor, so one stream can switch types between
  // packets and the conversion has to follow.
  auto put = [&](const std::vector<uint8_t> &d, uint32_t type) {
    ntfake_inject_descriptor(s, d.data(), uint32_t(d.size()), data.data(), uint32_t(data.size()), type);
  };
  // This is the distance from 1601 to 1970, 11644473600 seconds, in units of 10 ns. Adding
  // 100000000 units, which is one second, must therefore give second 1 of the Unix epoch.
  const uint64_t base1601 = 1164447360000000000ull;
  // Lengths in the result are 4 below those in the descriptor: 44 stored of 64 gives caplen 40 and
  // len 60. For dynamic descriptors the descriptor's own length goes off first, so 32 + 44 stored
  // gives 76 - 32 - 4 = 40. Sizes too small for these subtractions give no packet, as the unsigned
  // result would wrap to a huge length.
  struct Case {
    const char *what;
    std::vector<uint8_t> desc;
    uint32_t type;
    int rc;
    int64_t sec, usec;
    uint64_t ns;
    uint32_t len, caplen;
  } cases[] = {
      {"type 1 first packet", nttest::standardDescriptor(base1601 + 100000000, 64, 64), 1, 1, 1, 0, 1000000000, 60, 60},
      {"type 2", nttest::standardDescriptor(170000000012345678ull, 64, 64), 2, 1, 1700000000, 123456,
       1700000000123456780ull, 60, 60},
      {"type 2, 50 ns later", nttest::standardDescriptor(170000000012345683ull, 64, 64), 2, 1, 1700000000, 123456,
       1700000000123456830ull, 60, 60},
      {"type 2, 0.9 s later: the nanoseconds carry into the seconds",
       nttest::standardDescriptor(170000000102345683ull, 64, 64), 2, 1, 1700000001, 23456, 1700000001023456830ull, 60,
       60},
      {"type 6", nttest::standardDescriptor(1700000001999999999ull, 64, 64), 6, 1, 1700000001, 999999,
       1700000001999999999ull, 60, 60},
      {"stored shorter than the packet", nttest::standardDescriptor(1700000002ull * 100000000, 44, 64), 2, 1,
       1700000002, 0, 1700000002000000000ull, 60, 40},
      {"dynamic, length 0 is 64", nttest::dynamicDescriptor(0, 64 + 64, 1700000003ull * 100000000), 2, 1, 1700000003,
       0, 1700000003000000000ull, 60, 60},
      {"dynamic, length 32", nttest::dynamicDescriptor(32, 32 + 44, 1700000004ull * 100000000), 2, 1, 1700000004, 0,
       1700000004000000000ull, 40, 40},
      {"packet length below 4", nttest::standardDescriptor(1, 64, 3), 2, 0, 0, 0, 0, 0, 0},
      {"stored length below 4", nttest::standardDescriptor(1, 2, 64), 2, 0, 0, 0, 0, 0, 0},
      {"dynamic stored below its descriptor", nttest::dynamicDescriptor(32, 20, 1), 2, 0, 0, 0, 0, 0, 0},
      {"dynamic packet below 4", nttest::dynamicDescriptor(32, 34, 1), 2, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    put(c.desc, c.type);
    Got g = recvOne(h);
    ASSERT_EQ(g.rc, c.rc) << c.what;
    // A malformed descriptor gives 0, the same as an empty stream, yet it is consumed: the next
    // case receives its own descriptor. It also leaves the kept time alone, as the check on sec
    // after the loop still finds the last good packet's second.
    if (c.rc != 1) continue;
    EXPECT_EQ(g.hdr.ts_sec, c.sec) << c.what;
    EXPECT_EQ(g.hdr.ts_usec, c.usec) << c.what;
    EXPECT_EQ(g.hdr.timestamp_ns, c.ns) << c.what;
    EXPECT_EQ(g.hdr.len, c.len) << c.what;
    EXPECT_EQ(g.hdr.caplen, c.caplen) << c.what;
    // The interface index is the stream id and not a port number.
    EXPECT_EQ(g.hdr.if_index, s);
    EXPECT_EQ(g.hdr.rx_direction, 1);
  }
  // Two packets 50 ns apart keep the seconds and add to the nanoseconds.
  EXPECT_EQ(priv(h)->sec, 1700000004u);
}

TEST_F(NtTest, RelativeAndUnsupportedTimestampsAndColours) {
  ZorvikHandle *h = open("nt:0");
  ASSERT_NE(h, nullptr);
  int s = priv(h)->stream_id;
  std::vector<uint8_t> data(60, 0x22);
  // Relative: the first packet is now; the next 25 ns later.
  auto d = nttest::standardDescriptor(5000, 64, 64);
  // Relative stamps have no fixed start, so the module anchors the first one to the clock and
  // counts from there. The value 5000 matters only as the base for the next packet.
  ntfake_inject_descriptor(s, d.data(), uint32_t(d.size()), data.data(), 60, NT_TS_RELATIVE);
  d = nttest::standardDescriptor(5000 + 100000000 + 3, 64, 64, 0x80);  // a second and 30 ns later, colour
  // With the colour flag set in the descriptor, these three bytes become the hash, lowest byte
  // first: 01 02 03 reads as 0x030201. The first packet has no flag and must report 0.
  d[16] = 0x01, d[17] = 0x02, d[18] = 0x03;
  ntfake_inject_descriptor(s, d.data(), uint32_t(d.size()), data.data(), 60, NT_TS_RELATIVE);
  // The clock is read just before the receives, since the first relative packet is stamped on
  // receipt. The 2 seconds of tolerance cover a change of second and a slow machine, while the
  // distance between the two packets is checked exactly.
  time_t now = time(nullptr);
  Got a = recvOne(h), b = recvOne(h);
  ASSERT_EQ(a.rc, 1);
  ASSERT_EQ(b.rc, 1);
  EXPECT_NEAR(double(a.hdr.ts_sec), double(now), 2.0);
  EXPECT_EQ(b.hdr.timestamp_ns - a.hdr.timestamp_ns, 1000000030u);
  EXPECT_EQ(a.hdr.hash, 0u);
  EXPECT_EQ(b.hdr.hash, 0x030201u);
  // A type the module does not know reads as type 2, with a message.
  d = nttest::standardDescriptor(1700000005ull * 100000000, 64, 64);
  ntfake_inject_descriptor(s, d.data(), uint32_t(d.size()), data.data(), 60, 9);
  CaptureStderr();
  Got c = recvOne(h);
  EXPECT_EQ(GetCapturedStderr(), "Time stamp type not supported\n");
  EXPECT_EQ(c.hdr.ts_sec, 1700000005);
}

// ---- Packet receive, bounce, break ---------------------------------------------------

TEST_F(NtTest, PortFramesArriveCopiedOrInPlaceOnlyOnTheirStream) {
  ZorvikHandle *h = open("nt:1,2");
  ASSERT_NE(h, nullptr);
  auto f = ipFrame(17, 1000, 2000, 0xC6120001, 200);
  // The injection returns the id of the stream that got the frame, or -1 when no assignment covers
  // the port. Port 3 is not in the device name, so its frame must never reach this handle.
  ASSERT_EQ(ntfake_inject_port(2, f.data(), uint32_t(f.size()), kNs), priv(h)->stream_id);
  ASSERT_EQ(ntfake_inject_port(3, f.data(), uint32_t(f.size()), kNs), -1);  // not assigned
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  ASSERT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.len, 200u);
  EXPECT_EQ(hdr.caplen, 200u);
  EXPECT_EQ(std::vector<uint8_t>(p, p + hdr.caplen), f);
  EXPECT_EQ(hdr.ts_sec, int64_t(kNs / 1000000000));
  EXPECT_EQ(hdr.timestamp_ns, kNs / 10 * 10);
  EXPECT_EQ(hdr.l3_offset, 0);

  ASSERT_EQ(ntfake_inject_port(1, f.data(), uint32_t(f.size()), kNs), priv(h)->stream_id);
  uint8_t buf[100];
  // Receive takes the address of a pointer, so the array needs a pointer variable of its own.
  // Given a buffer and its size, the module copies at most that many bytes: caplen becomes 100
  // while len still tells the 200 of the frame.
  uint8_t *bp = buf;
  ASSERT_EQ(zorvik_recv(h, &bp, sizeof(buf), &hdr, 0), 1);
  EXPECT_EQ(hdr.len, 200u);
  EXPECT_EQ(hdr.caplen, 100u);
  EXPECT_EQ(std::memcmp(buf, f.data(), 100), 0);
  EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 0);
  EXPECT_EQ(ntfake_outstanding(priv(h)->stream_id), 0);  // the empty look gave the last one back
}

TEST_F(NtTest, FlowStateBounceAndTheNoRetransmitBit) {
  ZorvikHandle *plain = open("nt:0");
  ASSERT_NE(plain, nullptr);
  // The two errors differ: -5 says that the handle was opened without the bounce flag, and -3
  // below that the flag is there but no packet is held yet.
  EXPECT_EQ(zorvik_bounce_packet(plain, 0), -5);
  ZorvikHwRule rule;
  std::memset(&rule, 0, sizeof(rule));
  rule.rule_type = 4;
  rule.u.general.ip_version = 4;
  EXPECT_EQ(zorvik_add_hw_rule(plain, &rule), -1);  // no flow stream without the flag
  close(plain);

  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_RX_BOUNCE | ZORVIK_OPEN_NT_FLOW_OFFLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zorvik_bounce_packet(h, 0), -3);
  int s = priv(h)->stream_id;
  std::vector<uint8_t> data(60, 0);
  // Indexed by the two top bits of descriptor byte 17. The fourth value has no state of its own
  // and reports 0.
  const uint32_t states[4] = {32, 64, 128, 0};
  for (int state = 0; state < 4; state++) {
    auto d = nttest::standardDescriptor(1, 64, 64);
    d[17] = uint8_t(state << 6);
    ntfake_inject_descriptor(s, d.data(), uint32_t(d.size()), data.data(), 60, 2);
    Got g = recvOne(h);
    ASSERT_EQ(g.rc, 1);
    EXPECT_EQ(g.hdr.flow_offload_state, states[state]);
    // The pointer leads to the live descriptor in the held buffer, so the same byte can be read
    // before and after the bounce. Receive sets the no-retransmit bit, which makes dropping the
    // default; bounce clears it and must keep the flow bits beside it.
    const uint8_t *desc = ntfake_held_descriptor(s);
    EXPECT_EQ(desc[17] & NT_DESC_NO_RETRANSMIT, NT_DESC_NO_RETRANSMIT);
    EXPECT_EQ(zorvik_bounce_packet(h, 0), 0);
    EXPECT_EQ(desc[17] & NT_DESC_NO_RETRANSMIT, 0);
    EXPECT_EQ(desc[17] >> 6, state);
  }
}

TEST_F(NtTest, AWaitingReceiveEndsOnTheBreakFlagAfterATimeOut) {
  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_NT_FLOW_OFFLOAD);
  ASSERT_NE(h, nullptr);
  // The break flag is looked at when a wait times out, so a short poll duration keeps the delay
  // between the break and the return small.
  ASSERT_EQ(zorvik_set_poll_duration(h, 20), 0);
  using Recv = int (*)(ZorvikHandle *);
  // Packet receive and flow receive each have a waiting loop, and both have to honour the flag.
  // Lambdas without captures fit the plain function pointer type, so one loop can test the two.
  Recv calls[] = {
      [](ZorvikHandle *x) {
        uint8_t *p;
        ZorvikPacketHeader hdr;
        return zorvik_recv(x, &p, 0, &hdr, 1);
      },
      [](ZorvikHandle *x) {
        ZorvikFlowRecord r;
        return zorvik_recv_flow(x, &r, 1);
      },
  };
  for (Recv call : calls) {
    // The delay gives the main thread time to enter the wait, so that the flag is set during the
    // call and not before it.
    std::thread breaker([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      zorvik_break_recv(h);
    });
    // Cleared so that EINTR can come only from this call. A return of 0 alone would not tell a
    // break from a receive that found nothing.
    errno = 0;
    EXPECT_EQ(call(h), 0);
    EXPECT_EQ(errno, EINTR);
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // ends the program.
    breaker.join();
  }
}

// ---- Segments and bursts -----------------------------------------------------------------

TEST_F(NtTest, SegmentsWalkPcapRecordsInRecvChunksAndBursts) {
  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_VENDOR_MODE);
  ASSERT_NE(h, nullptr);
  int s = priv(h)->stream_id;
  std::vector<nttest::Record> recs = {{10, 500000, std::vector<uint8_t>(60, 1)},
                                      {11, 600000, std::vector<uint8_t>(70, 2)},
                                      {12, 700000, std::vector<uint8_t>(80, 3)}};
  auto seg = nttest::segment(recs);
  // The record's fraction field is read according to the segment type. 500000 means 500000
  // microseconds in the first case, but in the second it is nanoseconds and gives ts_usec 500.
  struct Case {
    uint32_t type, usecDivisor;
  } cases[] = {{NT_TS_PCAP_USEC, 1}, {NT_TS_PCAP_NSEC, 1000}};
  for (const Case &c : cases) {
    ntfake_inject_segment(s, seg.data(), uint32_t(seg.size()), c.type);
    for (const auto &r : recs) {
      uint8_t *p = nullptr;
      ZorvikPacketHeader hdr;
      // A microsecond segment has no nanosecond stamp to offer, so the module must write 0. The
      // value set here would show through if it skipped the field.
      hdr.timestamp_ns = 12345;  // what the caller's header held
      ASSERT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 1);
      EXPECT_EQ(hdr.ts_sec, r.sec);
      EXPECT_EQ(hdr.ts_usec, r.fraction / c.usecDivisor);
      // The expected nanosecond stamp is the whole time and not only the fraction: second 10 with
      // fraction 500000 gives 10000500000.
      EXPECT_EQ(hdr.timestamp_ns, c.usecDivisor == 1 ? 0 : r.sec * 1000000000ull + r.fraction);
      EXPECT_EQ(hdr.len, r.bytes.size());
      EXPECT_EQ(std::vector<uint8_t>(p, p + hdr.caplen), r.bytes);
    }
    uint8_t *p = nullptr;
    ZorvikPacketHeader hdr;
    EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 0);
  }

  // Bursts stop at the end of the segment.
  ntfake_inject_segment(s, seg.data(), uint32_t(seg.size()), NT_TS_PCAP_NSEC);
  ZorvikBurstPacket burst[8];
  // A burst of size 0 must not use up a record, which the next call proves by still getting the
  // first two.
  EXPECT_EQ(zorvik_recv_burst(h, burst, 0, 0), 0);
  ASSERT_EQ(zorvik_recv_burst(h, burst, 2, 0), 2);
  EXPECT_EQ(burst[1].caplen, 70);
  EXPECT_EQ(burst[1].ts_usec, 600u);
  // Room for 8 yields only the one record left, since a burst never joins two segments. Callers
  // have to go by the returned count and not take a short burst for an empty stream.
  ASSERT_EQ(zorvik_recv_burst(h, burst, 8, 0), 1);
  EXPECT_EQ(burst[0].len, 80);
  EXPECT_EQ(burst[0].ts_sec, 12u);
  EXPECT_EQ(burst[0].hash, 0u);
  EXPECT_EQ(std::vector<uint8_t>(burst[0].data, burst[0].data + 80), recs[2].bytes);
  EXPECT_EQ(zorvik_recv_burst(h, burst, 8, 0), 0);

  // The segment receive itself.
  ntfake_inject_segment(s, seg.data(), uint32_t(seg.size()), 3);
  void *data = nullptr;
  ZorvikNtSegmentInfo info;
  // Here the module hands over the segment as a whole, with its length and its type as kind, and
  // leaves the record walk to the caller. The type is passed on as it is, so even 3, which is
  // injected here, gives no error.
  ASSERT_EQ(zorvik_recv_chunk(h, &data, &info, 0), 1);
  EXPECT_EQ(info.length, seg.size());
  EXPECT_EQ(info.kind, 3u);
  EXPECT_EQ(std::memcmp(data, seg.data(), seg.size()), 0);
  // Two segments from the loop, one from the bursts and this one make 4; the counter goes by
  // segments and not by records.
  EXPECT_EQ(priv(h)->segments, 4u);
  // The segment stays held while the caller uses the pointer. The next receive gives it back, even
  // when it finds nothing new, so the data must not be touched after that call.
  EXPECT_EQ(ntfake_outstanding(s), 1);
  EXPECT_EQ(zorvik_recv_chunk(h, &data, &info, 0), 0);
  EXPECT_EQ(ntfake_outstanding(s), 0);
}

TEST_F(NtTest, SegmentsOfOtherTypesAndCutRecordsGiveNoPacket) {
  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_VENDOR_MODE);
  ASSERT_NE(h, nullptr);
  int s = priv(h)->stream_id;
  auto seg = nttest::segment({{1, 2, std::vector<uint8_t>(60, 1)}});
  ntfake_inject_segment(s, seg.data(), uint32_t(seg.size()), NT_TS_NSEC_1970);
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  CaptureStdout();
  // An unreadable type is an error, -1, and not an empty stream, because waiting for more segments
  // would not help until the adapter's configuration changes.
  EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), -1);
  EXPECT_EQ(GetCapturedStdout(),
            "Segment type not supported, please configure the adapter with:\nTimestampFormat = PCAP\n"
            "PacketDescriptor = PCAP\n");

  // A record whose bytes pass the segment's end, a header cut short, an
  // empty segment: no packet, and the walk goes on with the next segment.
  auto two = nttest::segment({{5, 0, std::vector<uint8_t>(60, 5)}, {6, 0, std::vector<uint8_t>(60, 6)}});
  // Each record takes 76 bytes, 16 of header and 60 of data. The first copy lacks the last data
  // byte of record two, and the second ends 10 bytes into that record's header, so in both only
  // the first record is complete.
  std::vector<uint8_t> cutData(two.begin(), two.end() - 1), cutHeader(two.begin(), two.begin() + 76 + 10);
  ntfake_inject_segment(s, cutData.data(), uint32_t(cutData.size()), NT_TS_PCAP_USEC);
  ntfake_inject_segment(s, cutHeader.data(), uint32_t(cutHeader.size()), NT_TS_PCAP_USEC);
  auto last = nttest::segment({{7, 0, std::vector<uint8_t>(60, 7)}});
  ntfake_inject_segment(s, last.data(), uint32_t(last.size()), NT_TS_PCAP_USEC);
  std::vector<int64_t> secs;
  int rc;
  while ((rc = zorvik_recv(h, &p, 0, &hdr, 0)) == 1) secs.push_back(hdr.ts_sec);
  // The expected seconds are 5 from each damaged segment and 7 from the intact one. A final 0 and
  // not -1 shows that a cut record ends its segment without counting as an error.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(secs, (std::vector<int64_t>{5, 5, 7}));
  ntfake_inject_segment(s, nullptr, 0, NT_TS_PCAP_USEC);
  void *data;
  ZorvikNtSegmentInfo info;
  // An empty segment is also reported as 0, and its buffer has to go back at once, because the
  // caller gets no pointer and may never call again.
  EXPECT_EQ(zorvik_recv_chunk(h, &data, &info, 0), 0);
  EXPECT_EQ(ntfake_outstanding(s), 0);
}

// ---- Send ----------------------------------------------------------------------------------

TEST_F(NtTest, SendsLeaveOnTheFirstPortWithTheirDescriptorBits) {
  // Sending uses the first port of the name, so "nt:2,3" leaves on port 2. A name that gives only
  // a stream has no port list, and its frames go out on port 0.
  struct Case {
    std::string name;
    uint32_t flags;
    int port;
    uint8_t byte10;
  } cases[] = {{"nt:2,3", 0, 2, NT_DESC_TX_BIT10}, {"nt:3", ZORVIK_OPEN_NT_TX_NO_BIT10, 3, 0},
               {"nt:0:stream9", 0, 0, NT_DESC_TX_BIT10}};
  for (const Case &c : cases) {
    ZorvikHandle *h = open(c.name, c.flags, ZORVIK_SOCKET_SEND_ONLY);
    ASSERT_NE(h, nullptr);
    auto f = ipFrame(17, 1, 2, 0xC6120001, 300);
    // The sent frames are kept over the whole test, so the count before the send is also the index
    // of the frame about to be added.
    uint64_t before = ntfake_sent_count();
    ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 300);
    ASSERT_EQ(ntfake_sent_count(), before + 1);
    int port;
    uint8_t b10, b11;
    uint32_t len;
    const uint8_t *bytes = ntfake_sent_frame(before, &port, &b10, &b11, &len);
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(b10, c.byte10) << c.name;
    EXPECT_EQ(b11, NT_DESC_TX_BIT11) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + len), f);
    EXPECT_EQ(ntfake_assignments(-1), 0);  // a send-only handle assigns nothing
    // Without a transmit buffer the send has to return -1 and name the wanted length, 300, in its
    // message. The failure is lifted again before the next handle sends.
    ntfake_fail(NTFAKE_FAIL_TX_GET, 1);
    CaptureStderr();
    EXPECT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), -1);
    EXPECT_NE(GetCapturedStderr().find("NT_NetTxGet(len=300) failed: "), std::string::npos);
    ntfake_fail(NTFAKE_FAIL_TX_GET, 0);
    close(h);
  }
}

// ---- Flow offload and flow records ------------------------------------------------------

ZorvikHwRule flowRule(uint8_t version, uint32_t action, uint8_t proto) {
  ZorvikHwRule r;
  std::memset(&r, 0, sizeof(r));
  r.rule_type = 4;
  r.u.general.action = action;
  r.u.general.ip_version = version;
  r.u.general.proto = proto;
  r.u.general.user_value = 0xA1B2C3D4;
  if (version == 4) {
    r.u.general.src.v4 = 0xC0A80002;  // 192.168.0.2, the higher end
    r.u.general.dst.v4 = 0x0A000001;  // 10.0.0.1
  } else {
    for (int i = 0; i < 16; i++) r.u.general.src.v6[i] = uint8_t(0x20 + i), r.u.general.dst.v6[i] = uint8_t(0x40 + i);
  }
  r.u.general.sport = 0x1234;
  r.u.general.dport = 0x0050;
  return r;
}

TEST_F(NtTest, FlowOffloadRecordBytes) {
  using B = std::vector<uint8_t>;
  auto flagWord = [](int lo, int hi) { return B{uint8_t(lo), uint8_t(hi)}; };
  // Action 0 gives operation 3, and actions 2 and 4 give 4. In the flag bytes, the two TCP passes
  // differ only in auto unlearn, 0x31 with it and 0x11 without. The second byte holds bit 8 of the
  // word, which the NO_BIT8 open flag leaves out.
  struct Case {
    const char *what;
    ZorvikHwRule rule;
    uint8_t unlearn;
    uint32_t flags;
    B key;  // bytes 0-35
    uint8_t keyType, op;
    B flagBytes;
  } cases[] = {
      {"IPv4 TCP drop", flowRule(4, 0, 6), 1, 0,
       B{10, 0, 0, 1, 192, 168, 0, 2, 0x00, 0x50, 0x12, 0x34}, 1, 3, flagWord(0x31, 0x01)},
      {"IPv4 UDP forward, no bit 8", flowRule(4, 4, 17), 1, ZORVIK_OPEN_NT_FLOW_NO_BIT8,
       B{10, 0, 0, 1, 192, 168, 0, 2, 0x00, 0x50, 0x12, 0x34}, 1, 4, flagWord(0x10, 0x00)},
      {"IPv4 TCP pass, no auto unlearn", flowRule(4, 2, 6), 0, 0,
       B{10, 0, 0, 1, 192, 168, 0, 2, 0x00, 0x50, 0x12, 0x34}, 1, 4, flagWord(0x11, 0x01)},
      {"IPv6 TCP pass", flowRule(6, 2, 6), 1, 0, B{}, 2, 4, flagWord(0x31, 0x01)},
  };
  for (auto &c : cases) {
    NtFlowRecord rec;
    ASSERT_EQ(zorvik_nt_flow_record(&c.rule, c.unlearn, c.flags, &rec), 0) << c.what;
    const uint8_t *b = rec.bytes;
    if (c.rule.u.general.ip_version == 4) {
      EXPECT_EQ(B(b, b + 12), c.key) << c.what;
      // IPv4 uses 12 of the key bytes and the rest must be zero, as leftovers would become part of
      // the key and keep the flow from matching. For IPv6 the addresses take 32 bytes and the
      // ports follow at 32.
      EXPECT_EQ(B(b + 12, b + 40), B(28, 0)) << c.what;
    } else {
      EXPECT_EQ(B(b, b + 16), B(c.rule.u.general.src.v6, c.rule.u.general.src.v6 + 16));
      EXPECT_EQ(B(b + 16, b + 32), B(c.rule.u.general.dst.v6, c.rule.u.general.dst.v6 + 16));
      EXPECT_EQ(B(b + 32, b + 36), (B{0x12, 0x34, 0x00, 0x50}));
    }
    // The user value is stored lowest byte first, in a field of 8 bytes whose upper half is zero,
    // while the addresses and ports above are stored highest byte first.
    EXPECT_EQ(B(b + 40, b + 48), (B{0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0})) << c.what;
    EXPECT_EQ(b[53], c.rule.u.general.proto) << c.what;
    EXPECT_EQ(b[54], c.keyType) << c.what;
    EXPECT_EQ(b[55], c.op) << c.what;
    EXPECT_EQ(B(b + 56, b + 58), c.flagBytes) << c.what;
  }
  struct Refused {
    const char *what;
    ZorvikHwRule rule;
  } refused[] = {{"type 2", flowRule(4, 0, 6)}, {"action 1", flowRule(4, 1, 6)}, {"IP version 5", flowRule(5, 0, 6)}};
  // Only the rule type is changed, so the refusal comes from that field and not from some other
  // part of the rule.
  refused[0].rule.rule_type = 2;
  for (auto &r : refused) {
    NtFlowRecord rec;
    EXPECT_EQ(zorvik_nt_flow_record(&r.rule, 1, 0, &rec), -1) << r.what;
  }

  // Through the handle: learnt by the adapter; auto unlearn from the
  // environment; a failed write is reported once.
  setenv("ZORVIK_FLOW_OFFLOAD_AUTO_UNLEARN", "0", 1);
  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_NT_FLOW_OFFLOAD);
  ASSERT_NE(h, nullptr);
  ZorvikHwRule rule = flowRule(4, 0, 6);
  ASSERT_EQ(zorvik_add_hw_rule(h, &rule), 0);
  ASSERT_EQ(ntfake_flows(), 1);
  // Byte 56 is 0x11 and not 0x31, the same as for the direct call without auto unlearn, so the
  // value from the environment reached the record.
  EXPECT_EQ(ntfake_flow_record(0)[56], 0x11);
  EXPECT_EQ(zorvik_add_hw_rule(h, &refused[0].rule), -1);
  ntfake_fail(NTFAKE_FAIL_FLOW_WRITE, 1);
  CaptureStderr();
  EXPECT_EQ(zorvik_add_hw_rule(h, &rule), -1);
  EXPECT_EQ(zorvik_add_hw_rule(h, &rule), -1);
  std::string err = GetCapturedStderr();
  // Two writes failed, but the message may appear once, or a busy capture would flood stderr. The
  // first full message and the last prefix start at the same position when only one was printed.
  EXPECT_EQ(err.find("[ZORVIK][FM] Failure offloading flow (NT_FlowWrite)\n"), err.rfind("[ZORVIK][FM]"));
  close(h);
  EXPECT_EQ(ntfake_flows(), 0);  // close deleted the flows
}

TEST_F(NtTest, FlowRecordsComeBackInTheirFieldOrder) {
  ZorvikHandle *h = open("nt:0", ZORVIK_OPEN_NT_FLOW_OFFLOAD);
  ASSERT_NE(h, nullptr);
  NtFlowInfo info;
  std::memset(&info, 0, sizeof(info));
  // Packet counters are cut to 32 bits, so 0x100000007 reads as 7. The byte counters below use
  // more than 32 bits and must come through whole.
  info.word[0] = 0x100000007;  // packets a: the low half
  info.word[1] = 0x1111111111;
  info.word[2] = 9;
  info.word[3] = 0x2222222222;
  // A single count of nanoseconds, split on receipt into 1700000000 seconds and 42 nanoseconds.
  info.word[4] = 1700000000ull * 1000000000 + 42;
  info.word[5] = 0xFEEDFACECAFEBEEF;
  info.value = 0x01020304;
  info.cause = 3;
  ntfake_push_flow_info(&info);
  ZorvikFlowRecord r;
  ASSERT_EQ(zorvik_recv_flow(h, &r, 0), 1);
  EXPECT_EQ(r.user_value, 0xFEEDFACECAFEBEEFull);
  EXPECT_EQ(r.cause, 3);
  EXPECT_EQ(r.value, 0x01020304u);
  EXPECT_EQ(r.packets_a, 7u);
  EXPECT_EQ(r.packets_b, 9u);
  EXPECT_EQ(r.bytes_a, 0x1111111111ull);
  EXPECT_EQ(r.bytes_b, 0x2222222222ull);
  EXPECT_EQ(r.ts_sec, 1700000000u);
  EXPECT_EQ(r.ts_nsec, 42u);
  EXPECT_EQ(zorvik_recv_flow(h, &r, 0), 0);
}

// ---- Statistics, listing, close ----------------------------------------------------------

TEST_F(NtTest, StatisticsCountTheStreamAndThePortsDrops) {
  ZorvikHandle *h = open("nt:1,2");
  ASSERT_NE(h, nullptr);
  auto f = ipFrame(17, 1, 2);
  // The frames alternate between ports 1 and 2, three on the first and two on the second. They
  // count as received although the handle has not fetched one of them.
  for (int i = 0; i < 5; i++) ntfake_inject_port(1 + i % 2, f.data(), uint32_t(f.size()), kNs);
  ntfake_set_port_drops(1, 3);
  ntfake_set_port_drops(2, 4);
  // Port 3 is not part of the handle, so its 100 drops must stay out of the sum 3 + 4 = 7.
  ntfake_set_port_drops(3, 100);
  ZorvikStats st;
  ASSERT_EQ(zorvik_stats(h, &st), 0);
  EXPECT_EQ(st.recv, 5u);
  EXPECT_EQ(st.drop, 7u);

  // A handle opened by stream number has no ports to add up. It reports the stream's drops from
  // the statistics, 11, or, when an allowance is set, the counter read through the receive stream,
  // 22.
  struct Case {
    const char *prio;
    uint64_t drops;
  } cases[] = {{nullptr, 11}, {"50", 22}};
  for (const Case &c : cases) {
    if (c.prio) setenv("ZORVIK_PACKET_CAPTURE_PRIO", c.prio, 1);
    CaptureStderr();
    ZorvikHandle *s = open("nt:0:stream6");
    GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    ntfake_set_stream_drops(6, 11);
    ntfake_set_rx_drops(6, 22);
    uint64_t reads = ntfake_rx_reads();
    Got g = recvOne(s);  // the first receive reads the stream's drop counter
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(ntfake_rx_reads() - reads, c.prio ? 1u : 0u);
    ASSERT_EQ(zorvik_stats(s, &st), 0);
    EXPECT_EQ(st.drop, c.drops);
    if (c.prio) {
      // Then every 65536th call.
      for (int i = 1; i < 65536; i++) zorvik_nt_refresh_drops(priv(s));
      EXPECT_EQ(ntfake_rx_reads() - reads, 1u);
      zorvik_nt_refresh_drops(priv(s));
      EXPECT_EQ(ntfake_rx_reads() - reads, 2u);
    }
    close(s);
    unsetenv("ZORVIK_PACKET_CAPTURE_PRIO");
  }
  ZorvikHandle *sendOnly = open("nt:3", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_EQ(zorvik_stats(sendOnly, &st), 0);
  EXPECT_EQ(st.recv + st.drop, 0u);
}

TEST_F(NtTest, ListingNamesEveryPortAcrossAdapters) {
  ntfake_reset();
  ntfake_add_adapter(2);
  ntfake_add_adapter(1);
  // The third byte is the bus and the second the device: 0x3b prints as 59 and 0x5e as 94, with
  // device 2 for the last port.
  const uint8_t pci0[4] = {0x00, 0x00, 0x3b, 0x00}, pci2[4] = {0x01, 0x02, 0x5e, 0x01};
  ntfake_set_port(0, 0x8, 0, pci0);
  ntfake_set_port(1, 0x8, NT_LINK_DOWN, pci0);
  // Only NT_LINK_DOWN makes a port count as down. Another state, such as the 2 here, is listed as
  // up.
  ntfake_set_port(2, 0x8, 2, pci2);
  ZorvikDevice *list = zorvik_nt_list_devices();
  std::vector<std::string> got;
  for (ZorvikDevice *d = list; d != nullptr; d = d->next)
    got.push_back(std::string(d->name) + " " + d->module + " " + std::to_string(d->pci_domain) + ":" +
                  std::to_string(d->pci_bus) + ":" + std::to_string(d->pci_device) + "." +
                  std::to_string(d->pci_function) + " up=" + std::to_string(d->up));
  // The strings were copied into got, so the list can be freed before the comparison.
  zorvik_free_device_list(list);
  EXPECT_EQ(got, (std::vector<std::string>{"nt:0 napatech 0:59:0.0 up=1", "nt:1 napatech 0:59:0.0 up=0",
                                           "nt:2 napatech 1:94:2.1 up=1"}));
  EXPECT_EQ(ntfake_open_streams(), 0);
}

TEST_F(NtTest, CloseGivesBackHeldBuffersStreamsAndEveryId) {
  struct Case {
    std::string name;
    uint32_t flags;
    int mode;
  } cases[] = {{"nt:0,1", 0, ZORVIK_SOCKET_SEND_AND_RECV},
               {"nt:0,1", ZORVIK_OPEN_VENDOR_MODE, ZORVIK_SOCKET_RECV_ONLY},
               {"nt:2", ZORVIK_OPEN_NT_FLOW_OFFLOAD, ZORVIK_SOCKET_SEND_ONLY},
               {"nt:0:stream4", 0, ZORVIK_SOCKET_SEND_AND_RECV}};
  for (const Case &c : cases) {
    ZorvikHandle *h = open(c.name, c.flags, c.mode);
    ASSERT_NE(h, nullptr) << c.name;
    if (c.mode != ZORVIK_SOCKET_SEND_ONLY) {
      auto f = ipFrame(17, 1, 2);
      int s = priv(h)->stream_id;
      // Segments are readable only with a PCAP type. Without this the receive would give -1 and
      // close would have no held buffer to return.
      if (c.flags & ZORVIK_OPEN_VENDOR_MODE) ntfake_set_timestamp_type(s, NT_TS_PCAP_USEC);
      // A handle opened by stream number has assigned no port, so a frame injected on a port would
      // not reach it. The descriptor is put straight on the stream instead.
      if (priv(h)->port_count > 0) {
        ntfake_inject_port(0, f.data(), uint32_t(f.size()), kNs);
      } else {
        auto d = nttest::standardDescriptor(1, 64, 64);
        ntfake_inject_descriptor(s, d.data(), uint32_t(d.size()), f.data(), uint32_t(f.size()), 2);
      }
      uint8_t *p;
      ZorvikPacketHeader hdr;
      ASSERT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 1) << c.name;
      // The receive leaves one buffer held, so close is tested in the state where forgetting it
      // would leak; afterwards the count has to be 0.
      EXPECT_EQ(ntfake_outstanding(s), 1) << c.name;
      close(h);
      EXPECT_EQ(ntfake_outstanding(s), 0) << c.name;
    } else {
      close(h);
    }
    EXPECT_EQ(ntfake_open_streams(), 0) << c.name;
    EXPECT_EQ(ntfake_assignments(-1), 0) << c.name;
  }
  // A handle never enabled gives back nothing it did not take.
  ZorvikHandle *h = open("nt:0", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  // Counting commands catches a close that sends a delete for assignments it never made, which the
  // assignment count alone would not show.
  int before = ntfake_ntpl_count();
  close(h);
  EXPECT_EQ(ntfake_ntpl_count(), before);
}

// ---- Loading, each case in a process of its own ------------------------------------------

TEST(NtLoading, MissingSymbolOrLibraryGivesMinus99AndNoListing) {
  testsupport::TempDir dir("nt-load");
  const std::string missing = dir.file("libntapi.so");
  const std::string cases[] = {nttest::standin("libnt_fake_no_flow_status.so"), missing};
  for (const std::string &path : cases) {
    // The result of loading is kept for the life of the process, so each path needs a fresh one.
    // The child reports through its returned text, where an empty string means success, since a
    // failed check inside it would not be seen by the parent.
    std::string result = testsupport::runForked([&]() -> std::string {
      setenv("ZORVIK_KMOD", "user", 1);
      // The path has to be chosen before the first open or listing, because the library is loaded
      // only once.
      zorvik_nt_use_library(path.c_str());
      int before = zorvik_nt_load_count();
      ntfake_reset();
      ntfake_add_adapter(2);
      errno = 0;
      if (zorvik_open("nt:0", 1536, 0) != nullptr) return "open succeeded";
      ZorvikHandle h;
      std::memset(&h, 0, sizeof(h));
      // After the memset the descriptor would be 0, which is a valid one. With -1 the check below
      // can tell whether the module opened a socket before it noticed the failed load.
      h.socket_fd = -1;
      h.device_name = const_cast<char *>("0");
      // zorvik_open only returns null, so the module's own open is called on a handle made by hand
      // to see the error code.
      if (zorvik_nt_open(&h) != ZORVIK_ERR_MISSING_LIBRARY) return "open did not give -99";
      if (h.socket_fd != -1) return "a socket was opened";
      if (zorvik_nt_list_devices() != nullptr) return "listed devices";
      setenv("ZORVIK_NT_DEBUG", "1", 1);
      CaptureStderr();
      ZorvikDevice *none = zorvik_nt_list_devices();
      std::string said = GetCapturedStderr();
      unsetenv("ZORVIK_NT_DEBUG");
      if (none != nullptr || said != "nt mod initialization...\nUnable to load /opt/napatech3/lib/libntapi.so\n")
        return "verbose listing said: " + said;
      if (path == missing) {
        // A working library now appears at the path that failed. The module must still answer -99,
        // because it remembers the first failure and does not look again.
        std::ifstream in(nttest::standin(), std::ios::binary);
        std::ofstream out(missing, std::ios::binary);
        out << in.rdbuf();
        // Closing flushes the copy, so the file is complete before the next open; a half-written
        // library could fail for the wrong reason.
        out.close();
        if (zorvik_nt_open(&h) != ZORVIK_ERR_MISSING_LIBRARY) return "retried the load";
      }
      // Several opens and listings ran since the count was taken, and together they may have
      // caused a single load.
      int loads = zorvik_nt_load_count() - before;
      if (loads != 1) return "loaded " + std::to_string(loads) + " times";
      return "";
    });
    EXPECT_EQ(result, "") << path;
  }
}

// Unlike a failed load, a failed NT_Init is not remembered. The second open in the same process
// starts the library again and succeeds once the failure is lifted, so a driver that comes up late
// needs no restart of the program.
TEST(NtLoading, AFailedInitIsReportedAndTriedAgain) {
  std::string result = testsupport::runForked([]() -> std::string {
    setenv("ZORVIK_KMOD", "user", 1);
    zorvik_nt_use_library(nttest::standin().c_str());
    ntfake_reset();
    ntfake_add_adapter(2);
    ntfake_fail(NTFAKE_FAIL_INIT, 1);
    CaptureStderr();
    ZorvikHandle *h = zorvik_open("nt:0", 1536, 0);
    std::string err = GetCapturedStderr();
    if (h != nullptr) return "opened without NT_Init";
    if (err.find("NT_Init() failed: stand-in error") == std::string::npos) return "no message: " + err;
    ntfake_fail(NTFAKE_FAIL_INIT, 0);
    h = zorvik_open("nt:0", 1536, 0);
    if (h == nullptr) return "not tried again";
    zorvik_close(h);
    return "";
  });
  EXPECT_EQ(result, "");
}

}  // namespace
