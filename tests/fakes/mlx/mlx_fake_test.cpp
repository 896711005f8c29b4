// The stand-in verbs provider on its own, through the verbs calls of the
// public headers: the bytes of its completion entries and doorbell
// records, its Toeplitz hash, its steering and its sends.
#include <gtest/gtest.h>

#include <endian.h>
#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_mlx.h"

namespace {

// The published verification vectors of the Toeplitz hash: source and
// destination address and port with the well-known key.
TEST(MlxFakeToeplitz, PublishedVectors) {
  const uint8_t key[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                           0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                           0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
  // One vector: the IPv4 source and destination as address bytes in wire order, the ports as host
  // integers, and the two expected hashes, one over addresses and ports and one over the addresses
  // alone.
  struct Case {
    uint8_t src[4], dst[4];
    uint16_t sport, dport;
    uint32_t with_ports, addresses_only;
  } cases[] = {
      {{66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, 0x51ccc178, 0x323e8fc2},
      {{199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739, 0xc626b0ea, 0xd718262a},
      {{24, 19, 198, 95}, {12, 22, 207, 184}, 12898, 38024, 0x5c2b394a, 0xd2d0a5de},
      {{38, 27, 205, 30}, {209, 142, 163, 6}, 48228, 2217, 0xafc7327f, 0x82989176},
      {{153, 39, 163, 191}, {202, 188, 127, 2}, 44251, 1303, 0x10e828a2, 0x5d1809c5},
  };
  for (const Case &c : cases) {
    uint8_t in[12];
    std::memcpy(in, c.src, 4);
    std::memcpy(in + 4, c.dst, 4);
    // The hash reads its input in network byte order, so each port goes in high byte first: 2794
    // is 0x0AEA and becomes 0x0A, 0xEA. The order source address, destination address, source
    // port, destination port is part of the definition; swapping two fields changes the result.
    in[8] = uint8_t(c.sport >> 8);
    in[9] = uint8_t(c.sport);
    in[10] = uint8_t(c.dport >> 8);
    in[11] = uint8_t(c.dport);
    EXPECT_EQ(fakemlx_toeplitz(key, sizeof(key), in, 12), c.with_ports) << int(c.src[0]);
    // The same buffer cut to 8 bytes leaves the ports out, which gives the hash for addresses
    // only.
    EXPECT_EQ(fakemlx_toeplitz(key, sizeof(key), in, 8), c.addresses_only) << int(c.src[0]);
  }
}

uint64_t addr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Builds an Ethernet frame filled with one byte value: broadcast destination in bytes 0 to 5, and
// the type big-endian in bytes 12 and 13. The source address keeps the fill. The size must be at
// least 14, because the header bytes are written without a check.
std::vector<uint8_t> frame(size_t size, uint8_t fill, uint16_t type = 0x88B5) {
  std::vector<uint8_t> f(size, fill);
  std::memset(f.data(), 0xFF, 6);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  return f;
}

// Builds a 60-byte IPv4/UDP frame. Byte 14 holds version 4 and a header of five words (20 bytes),
// so UDP starts at 14 + 20 = 34, with the source port there and the destination port at 36. The
// length and checksum fields stay zero.
std::vector<uint8_t> udp4(uint16_t dport) {
  std::vector<uint8_t> f = frame(60, 0, 0x0800);
  f[14] = 0x45;
  f[23] = 17;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&f[26], src, 4);
  std::memcpy(&f[30], dst, 4);
  f[34] = 0x30;
  f[35] = 0x39;
  f[36] = uint8_t(dport >> 8);
  f[37] = uint8_t(dport);
  return f;
}

// One device with a receive queue of four slots behind a hash queue pair.
class MlxFakeQueue : public ::testing::Test {
 protected:
  // Four slots are few enough for a test to fill the rings, and to wrap them to the second pass,
  // with a handful of frames.
  static constexpr uint32_t kSlots = 4, kBuffer = 256;

  void SetUp() override {
    char dir[] = "/tmp/mlxfakeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_EQ(system(("mkdir -p " + root_ + "/ports/1/hw_counters").c_str()), 0);
    fakemlx_reset();
    ASSERT_EQ(fakemlx_add_device("fk0", root_.c_str()), 0);
    int n = 0;
    list_ = ibv_get_device_list(&n);
    ASSERT_EQ(n, 1);
    ctx_ = ibv_open_device(list_[0]);
    pd_ = ibv_alloc_pd(ctx_);
    // The memory is twice as large as the region registered below. Its second half is valid to
    // address but belongs to no region, which the tests for refused buffers use.
    memory_.assign(kSlots * kBuffer * 2, 0);
    mr_ = ibv_reg_mr(pd_, memory_.data(), kSlots * kBuffer, IBV_ACCESS_LOCAL_WRITE);
    ASSERT_NE(mr_, nullptr);
    ibv_cq_init_attr_ex ca{};
    ca.cqe = kSlots;
    cq_ = mlx5dv_create_cq(ctx_, &ca, nullptr);
    ASSERT_NE(cq_, nullptr);
    ibv_wq_init_attr wa{};
    wa.wq_type = IBV_WQT_RQ;
    wa.max_wr = kSlots;
    wa.max_sge = 1;
    wa.pd = pd_;
    // Completions of the receive queue go to cq_, the queue whose raw entries the tests read.
    wa.cq = ibv_cq_ex_to_cq(cq_);
    wq_ = ibv_create_wq(ctx_, &wa);
    ASSERT_NE(wq_, nullptr);
    // A work queue is created in the reset state and has to be moved to ready before it can
    // receive.
    ibv_wq_attr ready{};
    ready.attr_mask = IBV_WQ_ATTR_STATE;
    ready.wq_state = IBV_WQS_RDY;
    ASSERT_EQ(ibv_modify_wq(wq_, &ready), 0);
    // Asks for the direct view of both queues: the ring addresses and doorbell records that
    // entry(), setConsumer() and the tests then read and write without a verbs call.
    mlx5dv_obj obj{};
    obj.cq.in = ibv_cq_ex_to_cq(cq_);
    obj.cq.out = &cqv_;
    obj.rwq.in = wq_;
    obj.rwq.out = &wqv_;
    ASSERT_EQ(mlx5dv_init_obj(&obj, MLX5DV_OBJ_CQ | MLX5DV_OBJ_RWQ), 0);
    // entry() wraps at kSlots and steps by 64 bytes, so it is right only if the provider made the
    // ring with exactly this count and entry size.
    ASSERT_EQ(cqv_.cqe_cnt, kSlots);
    ASSERT_EQ(cqv_.cqe_size, 64u);
    ibv_wq *entries[1] = {wq_};
    ibv_rwq_ind_table_init_attr ta{};
    // The table size is a base-2 logarithm: 0 means 2^0 = 1 entry. With a single entry, whatever
    // the hash gives leads to wq_.
    ta.log_ind_tbl_size = 0;
    ta.ind_tbl = entries;
    table_ = ibv_create_rwq_ind_table(ctx_, &ta);
    ASSERT_NE(table_, nullptr);
    static uint8_t key[40] = {1};
    ibv_qp_init_attr_ex qa{};
    qa.qp_type = IBV_QPT_RAW_PACKET;
    qa.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
    qa.pd = pd_;
    qa.rwq_ind_tbl = table_;
    qa.rx_hash_conf.rx_hash_function = IBV_RX_HASH_FUNC_TOEPLITZ;
    qa.rx_hash_conf.rx_hash_key_len = 40;
    qa.rx_hash_conf.rx_hash_key = key;
    qp_ = ibv_create_qp_ex(ctx_, &qa);
    ASSERT_NE(qp_, nullptr);
  }

  void TearDown() override {
    // Objects go in the reverse order of their creation, users before what they use: flows, queue
    // pair, table, work queue, completion queue. The null checks matter because a failed assertion
    // in SetUp leaves the later members unset, and TearDown still runs.
    for (ibv_flow *f : flows_) ibv_destroy_flow(f);
    if (qp_) ibv_destroy_qp(qp_);
    if (table_) ibv_destroy_rwq_ind_table(table_);
    if (wq_) ibv_destroy_wq(wq_);
    if (cq_) ibv_destroy_cq(ibv_cq_ex_to_cq(cq_));
    if (mr_) ibv_dereg_mr(mr_);
    if (pd_) ibv_dealloc_pd(pd_);
    // Counted once the objects are destroyed but before the context closes, so a test that forgets
    // one of its own queues fails here.
    EXPECT_EQ(fakemlx_live_objects(), 0u);
    if (ctx_) ibv_close_device(ctx_);
    if (list_) ibv_free_device_list(list_);
    fakemlx_reset();
    (void)system(("rm -rf " + root_).c_str());
  }

  // Verbs reads the match items back to back behind the attribute, each found by the size of the
  // one before. The member order is therefore the order in which they are parsed, and a shorter
  // flow just ends earlier.
  struct Flow {
    ibv_flow_attr attr;
    ibv_flow_spec_eth eth;
    ibv_flow_spec_ipv4 ip;
    ibv_flow_spec_tcp_udp udp;
    ibv_flow_spec_action_drop drop;
  };

  // An Ethernet wildcard flow, or with udp_port an IPv4/UDP flow on that
  // destination port, dropping with drop.
  ibv_flow *addFlow(uint16_t priority, uint16_t udp_port = 0, bool drop = false) {
    Flow f{};
    f.attr.size = sizeof(f.attr) + sizeof(f.eth);
    f.attr.priority = priority;
    f.attr.port = 1;
    f.attr.num_of_specs = 1;
    // The mask of the Ethernet item stays zero, so no header field is compared and each frame
    // matches.
    f.eth.type = IBV_FLOW_SPEC_ETH;
    f.eth.size = sizeof(f.eth);
    if (udp_port != 0) {
      f.ip.type = IBV_FLOW_SPEC_IPV4;
      f.ip.size = sizeof(f.ip);
      f.udp.type = IBV_FLOW_SPEC_UDP;
      f.udp.size = sizeof(f.udp);
      // Match values are in network byte order. The mask of all ones compares the whole port, and
      // reads the same in either byte order.
      f.udp.val.dst_port = htobe16(udp_port);
      f.udp.mask.dst_port = 0xFFFF;
      f.attr.size += sizeof(f.ip) + sizeof(f.udp);
      f.attr.num_of_specs += 2;
      // The drop item sits behind the UDP item, so it is added only with a UDP port; drop has no
      // effect on a wildcard flow.
      if (drop) {
        f.drop.type = IBV_FLOW_SPEC_ACTION_DROP;
        f.drop.size = sizeof(f.drop);
        f.attr.size += sizeof(f.drop);
        f.attr.num_of_specs++;
      }
    }
    ibv_flow *flow = ibv_create_flow(qp_, &f.attr);
    if (flow) flows_.push_back(flow);
    return flow;
  }

  // Posts the next slots in ring order, one buffer of 256 bytes each: with posted_ at 5 the buffer
  // starts at (5 % 4) * 256 = 256. posted_ runs on across calls, so buffers are reused in the
  // order they were first posted.
  void post(uint32_t slots) {
    for (uint32_t i = 0; i < slots; i++) {
      ibv_sge sge{addr(memory_.data() + (posted_ % kSlots) * kBuffer), kBuffer, mr_->lkey};
      ibv_recv_wr wr{};
      wr.sg_list = &sge;
      wr.num_sge = 1;
      ibv_recv_wr *bad = nullptr;
      ASSERT_EQ(ibv_post_wq_recv(wq_, &wr, &bad), 0);
      posted_++;
    }
  }

  // The index counts on without wrapping, as the consumer does: entry(4) is the memory of entry(0)
  // on the second pass.
  const uint8_t *entry(uint32_t i) const { return static_cast<const uint8_t *>(cqv_.buf) + (i % kSlots) * 64; }
  uint32_t be32At(const uint8_t *p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return be32toh(v);
  }
  // Tells the provider how many completion entries have been consumed. The doorbell record is
  // big-endian, and the count is a running total, not an index into the ring.
  void setConsumer(uint32_t ci) { cqv_.dbrec[0] = htobe32(ci); }

  std::string root_;
  ibv_device **list_ = nullptr;
  ibv_context *ctx_ = nullptr;
  ibv_pd *pd_ = nullptr;
  ibv_mr *mr_ = nullptr;
  ibv_cq_ex *cq_ = nullptr;
  ibv_wq *wq_ = nullptr;
  ibv_rwq_ind_table *table_ = nullptr;
  ibv_qp *qp_ = nullptr;
  std::vector<ibv_flow *> flows_;
  mlx5dv_cq cqv_{};
  mlx5dv_rwq wqv_{};
  std::vector<uint8_t> memory_;
  uint32_t posted_ = 0;
};

TEST_F(MlxFakeQueue, EntriesCarryOwnerBitCountsAndFollowTheDoorbells) {
  ASSERT_NE(addFlow(5), nullptr);
  // Fresh entries are invalid, and nothing is posted yet: out of buffer,
  // counted in the sysfs file.
  EXPECT_EQ(entry(0)[63] >> 4, MLX5_CQE_INVALID);
  EXPECT_EQ(fakemlx_inject("fk0", frame(60, 1).data(), 60), FAKEMLX_NO_BUFFER);
  std::ifstream oob(root_ + "/ports/1/hw_counters/out_of_buffer");
  uint64_t counted = 0;
  oob >> counted;
  EXPECT_EQ(counted, 1u);

  post(kSlots);
  // The receive doorbell record holds the running count of posted slots, big-endian, so it reads 4
  // after four posts.
  EXPECT_EQ(be32toh(wqv_.dbrec[0]), kSlots);
  for (uint32_t i = 0; i < kSlots; i++) {
    std::vector<uint8_t> f = frame(60 + i, uint8_t(0x10 + i));
    ASSERT_EQ(fakemlx_inject("fk0", f.data(), uint32_t(f.size())), 0) << i;
    const uint8_t *e = entry(i);
    // The top four bits of the last byte are the opcode and the lowest bit is the owner, which
    // changes with each pass over the ring. That is how a reader tells a new entry from one left
    // by the pass before.
    EXPECT_EQ(e[63], MLX5_CQE_RESP_SEND << 4 | 0) << "first pass: owner 0";
    // The byte count at offset 44 includes the four bytes of FCS: a frame of 60 bytes reports 64.
    EXPECT_EQ(be32At(e + 44), f.size() + 4);
    EXPECT_EQ(e[60] << 8 | e[61], int(i)) << "wqe counter";
    EXPECT_EQ(std::memcmp(memory_.data() + i * kBuffer, f.data(), f.size()), 0);
  }
  // Every slot taken: the next frame finds no buffer.
  EXPECT_EQ(fakemlx_inject("fk0", frame(60, 9).data(), 60), FAKEMLX_NO_BUFFER);
  // Slots handed back, but no entry consumed: the completion queue is full.
  post(kSlots);
  EXPECT_EQ(fakemlx_inject("fk0", frame(60, 9).data(), 60), FAKEMLX_CQ_FULL);
  // Entries consumed: the second pass writes owner 1.
  setConsumer(kSlots);
  ASSERT_EQ(fakemlx_inject("fk0", frame(64, 7).data(), 64), 0);
  EXPECT_EQ(entry(kSlots)[63], MLX5_CQE_RESP_SEND << 4 | 1);
  EXPECT_EQ(fakemlx_bad_buffers(), 0u);
}

TEST_F(MlxFakeQueue, BuffersOutsideRegisteredRegionsAreRefused) {
  ASSERT_NE(addFlow(5), nullptr);
  // Posting: an address past the region, and the right address with another key.
  std::vector<std::pair<uint64_t, uint32_t>> refused = {
      {addr(memory_.data() + kSlots * kBuffer), mr_->lkey},
      {addr(memory_.data()), mr_->lkey + 1},
  };
  // The first pair starts right behind the registered half of memory_; the second has a good
  // address and a key that is one off.
  for (auto [addr, key] : refused) {
    ibv_sge sge{addr, kBuffer, key};
    ibv_recv_wr wr{};
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr *bad = nullptr;
    EXPECT_NE(ibv_post_wq_recv(wq_, &wr, &bad), 0);
    EXPECT_EQ(bad, &wr);
  }
  // A slot written straight into the ring is checked when the adapter takes it.
  mlx5_wqe_data_seg *ring = static_cast<mlx5_wqe_data_seg *>(wqv_.buf);
  ring[0].byte_count = htobe32(kBuffer);
  ring[0].lkey = htobe32(mr_->lkey);
  // This buffer starts 8 bytes before the end of the region and is 256 long, so it runs 248 bytes
  // past it. Only a check of the whole range, not just of the start, catches it.
  ring[0].addr = htobe64(addr(memory_.data() + kSlots * kBuffer - 8));
  wqv_.dbrec[0] = htobe32(1);
  EXPECT_EQ(fakemlx_inject("fk0", frame(60, 1).data(), 60), FAKEMLX_BAD_BUFFER);
  // Two refused posts and the one slot refused on arrival make three.
  EXPECT_EQ(fakemlx_bad_buffers(), 3u);
}

TEST_F(MlxFakeQueue, SteersByPriorityAndDropsOnTheDropAction) {
  post(kSlots);
  struct Case {
    const char *what;
    std::vector<uint8_t> f;
    int want;
  };
  // No flow yet: nothing is steered.
  EXPECT_EQ(fakemlx_inject("fk0", udp4(53).data(), 60), FAKEMLX_NOT_STEERED);
  ASSERT_NE(addFlow(5), nullptr);
  // The lower number is the higher priority, so this flow is tried before the wildcard although it
  // was added later.
  ASSERT_NE(addFlow(1, 53, true), nullptr);
  const Case cases[] = {
      {"udp 53 hits the drop flow", udp4(53), FAKEMLX_DROPPED},
      {"udp 54 falls to the wildcard", udp4(54), 0},
      {"non-IP falls to the wildcard", frame(60, 3), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(fakemlx_inject("fk0", c.f.data(), uint32_t(c.f.size())), c.want) << c.what;

  // Match items must have their documented sizes and fill the attribute.
  Flow f{};
  f.attr.size = sizeof(f.attr) + sizeof(f.eth);
  f.attr.num_of_specs = 1;
  f.attr.port = 1;
  f.eth.type = IBV_FLOW_SPEC_ETH;
  // An item one byte short is refused. With its size put right, an attribute that claims four
  // bytes more than its items fill is refused as well.
  f.eth.size = sizeof(f.eth) - 1;
  EXPECT_EQ(ibv_create_flow(qp_, &f.attr), nullptr);
  f.eth.size = sizeof(f.eth);
  f.attr.size += 4;
  EXPECT_EQ(ibv_create_flow(qp_, &f.attr), nullptr);
}

TEST_F(MlxFakeQueue, SendsLogFramesAndCompleteSignalledRequests) {
  ibv_cq *scq = ibv_create_cq(ctx_, 64, nullptr, nullptr, 0);
  ASSERT_NE(scq, nullptr);
  ibv_qp_init_attr qa{};
  qa.send_cq = qa.recv_cq = scq;
  qa.cap.max_send_wr = 16;
  qa.cap.max_send_sge = 1;
  qa.qp_type = IBV_QPT_RAW_PACKET;
  ibv_qp *qp = ibv_create_qp(pd_, &qa);
  ASSERT_NE(qp, nullptr);
  std::memcpy(memory_.data(), "first-frame", 11);
  std::memcpy(memory_.data() + kBuffer, "second", 6);
  ibv_sge sges[2] = {{addr(memory_.data()), 11, mr_->lkey},
                     {addr(memory_.data() + kBuffer), 6, mr_->lkey}};
  ibv_send_wr wrs[2]{};
  for (int i = 0; i < 2; i++) {
    wrs[i].wr_id = 0x40000000u + i;
    wrs[i].sg_list = &sges[i];
    wrs[i].num_sge = 1;
    wrs[i].opcode = IBV_WR_SEND;
    // Only the second request asks for a completion, so one entry stands for both sends.
    wrs[i].send_flags = i == 1 ? IBV_SEND_SIGNALED : 0;
  }
  wrs[0].next = &wrs[1];
  ibv_send_wr *bad = nullptr;
  // Not ready to send before it is moved to RTS.
  EXPECT_NE(ibv_post_send(qp, wrs, &bad), 0);
  ibv_qp_attr m{};
  // A queue pair has to pass through INIT and RTR to reach RTS, and the port is set on the first
  // step.
  m.qp_state = IBV_QPS_INIT;
  m.port_num = 1;
  ASSERT_EQ(ibv_modify_qp(qp, &m, IBV_QP_STATE | IBV_QP_PORT), 0);
  m.qp_state = IBV_QPS_RTR;
  ASSERT_EQ(ibv_modify_qp(qp, &m, IBV_QP_STATE), 0);
  m.qp_state = IBV_QPS_RTS;
  ASSERT_EQ(ibv_modify_qp(qp, &m, IBV_QP_STATE), 0);
  ASSERT_EQ(ibv_post_send(qp, wrs, &bad), 0);
  EXPECT_EQ(fakemlx_sent_count(), 2u);
  uint8_t out[32];
  ASSERT_EQ(fakemlx_sent(0, out, sizeof(out)), 11u);
  EXPECT_EQ(std::memcmp(out, "first-frame", 11), 0);
  ASSERT_EQ(fakemlx_sent(1, out, sizeof(out)), 6u);
  ibv_wc wc[4];
  ASSERT_EQ(ibv_poll_cq(scq, 4, wc), 1) << "only the signalled request completes";
  EXPECT_EQ(wc[0].wr_id, 0x40000001u);
  EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
  // A buffer in no registered region is refused.
  sges[0].addr = addr(memory_.data() + kSlots * kBuffer + 1);
  wrs[0].next = nullptr;
  EXPECT_NE(ibv_post_send(qp, wrs, &bad), 0);
  EXPECT_EQ(fakemlx_sent_count(), 2u);
  // The queue pair goes before the completion queue it uses, and both before TearDown counts the
  // live objects.
  ibv_destroy_qp(qp);
  ibv_destroy_cq(scq);
}

}  // namespace
