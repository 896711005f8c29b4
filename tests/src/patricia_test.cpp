#include "patricia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

prefix_t keyOf(int family, const uint8_t *address, unsigned bits) {
  prefix_t key;
  memset(&key, 0, sizeof(key));
  key.family = static_cast<uint16_t>(family);
  key.bitlen = static_cast<uint16_t>(bits);
  memcpy(key.add.bytes, address, family == AF_INET ? 4 : 16);
  return key;
}

prefix_t keyOf(const char *text) {
  prefix_t *heap = ascii2prefix(0, text);
  EXPECT_NE(heap, nullptr) << text;
  prefix_t key = keyOf(heap->family, heap->add.bytes, heap->bitlen);
  Deref_Prefix(heap);
  return key;
}

patricia_node_t *indexBest(const patricia_tree_t *tree, const prefix_t &key) {
  if (key.family == AF_INET) {
    uint32_t a;
    memcpy(&a, key.add.bytes, 4);
    return patricia_best_ipv4(tree, ntohl(a), key.bitlen);
  }
  return patricia_best_ipv6(tree, key.add.bytes, key.bitlen);
}

// Checks the tree's links: parents own their children, bits grow downwards,
// glue nodes have two children, and the node count is right.
int checkNode(const patricia_node_t *node, const patricia_node_t *parent, uint32_t maxbits) {
  if (!node) return 0;
  EXPECT_EQ(node->parent, parent);
  if (parent) {
    EXPECT_GT(node->bit, parent->bit);
  }
  EXPECT_LE(node->bit, maxbits);
  if (!node->prefix) {
    EXPECT_TRUE(node->l && node->r) << "glue node with one child";
  } else {
    EXPECT_EQ(node->prefix->bitlen, node->bit);
  }
  return 1 + checkNode(node->l, node, maxbits) + checkNode(node->r, node, maxbits);
}

void checkTree(const patricia_tree_t *tree) {
  EXPECT_EQ(checkNode(tree->head, nullptr, tree->maxbits), tree->num_active_node);
}

// Random prefixes, random removals: the index answers exactly as the plain
// tree search, for hosts and for prefix keys, and the tree stays tidy.
void randomAgreement(int family, unsigned maxbits, unsigned seed) {
  std::mt19937 rng(seed);
  patricia_tree_t *tree = New_Patricia(maxbits);
  size_t bytes = family == AF_INET ? 4 : 16;
  auto randomKey = [&](bool host) {
    uint8_t a[16] = {};
    // Few distinct leading bytes so that prefixes nest and share paths.
    for (size_t i = 0; i < bytes; i++) a[i] = static_cast<uint8_t>(i < 2 ? rng() % 4 : rng());
    unsigned bits = host ? maxbits : static_cast<unsigned>(rng() % (maxbits + 1));
    return keyOf(family, a, bits);
  };
  std::vector<patricia_node_t *> nodes;
  for (int round = 0; round < 4000; round++) {
    if (nodes.empty() || rng() % 3 != 0) {
      prefix_t key = randomKey(false);
      patricia_node_t *node = patricia_lookup(tree, &key);
      ASSERT_NE(node, nullptr);
      ASSERT_NE(node->prefix, nullptr);
      EXPECT_EQ(patricia_search_exact(tree, &key), node);
      if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
    } else {
      size_t at = rng() % nodes.size();
      patricia_remove(tree, nodes[at]);
      nodes.erase(nodes.begin() + static_cast<long>(at));
    }
    for (int probe = 0; probe < 4; probe++) {
      prefix_t key = randomKey(probe < 2);
      ASSERT_EQ(indexBest(tree, key), patricia_search_best2(tree, &key, 1))
          << prefix_toa2x(&key, nullptr, 1) << " round " << round;
    }
  }
  checkTree(tree);
  for (patricia_node_t *node : nodes) patricia_remove(tree, node);
  EXPECT_EQ(tree->head, nullptr);
  EXPECT_EQ(tree->num_active_node, 0);
  EXPECT_EQ(patricia_index_bytes(tree), 0u);
  Destroy_Patricia(tree, nullptr, nullptr);
}

// Removes the nodes in random order, a batch at a time, while present() holds,
// calling check() after each batch.
template <typename Present, typename Check>
void removeShuffled(patricia_tree_t *tree, std::vector<patricia_node_t *> &nodes, std::mt19937 &rng, int batch,
                    Present present, Check check) {
  std::shuffle(nodes.begin(), nodes.end(), rng);
  while (present()) {
    for (int i = 0; i < batch && !nodes.empty(); i++) {
      patricia_remove(tree, nodes.back());
      nodes.pop_back();
    }
    check();
  }
}

prefix_t keyAt(uint32_t hostOrderAddress, unsigned bits) {
  uint32_t net = htonl(hostOrderAddress);
  return keyOf(AF_INET, reinterpret_cast<uint8_t *>(&net), bits);
}

// Finds or adds the prefix, remembering its node once. Host bits are left in
// the keys: the tree compares only the prefix bits.
void addTracked(patricia_tree_t *tree, std::vector<patricia_node_t *> &nodes, uint32_t address, unsigned bits) {
  prefix_t key = keyAt(address, bits);
  patricia_node_t *node = patricia_lookup(tree, &key);
  ASSERT_NE(node, nullptr);
  if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
}

TEST(Patricia, IndexAgreesWithTreeSearchIPv4) { randomAgreement(AF_INET, 32, 1); }
TEST(Patricia, IndexAgreesWithTreeSearchIPv6) { randomAgreement(AF_INET6, 128, 2); }

// A large IPv4 tree: host lookups through the flat table agree with the tree
// search while nested prefixes of every length come and go.
TEST(Patricia, FlatTableOfLargeIPv4Trees) {
  std::mt19937 rng(3);
  patricia_tree_t *tree = New_Patricia(32);
  std::vector<patricia_node_t *> nodes;
  auto add = [&](uint32_t address, unsigned bits) {
    address &= bits ? ~0u << (32 - bits) : 0;
    uint32_t net = htonl(address);
    prefix_t key = keyOf(AF_INET, reinterpret_cast<uint8_t *>(&net), bits);
    patricia_node_t *node = patricia_lookup(tree, &key);
    ASSERT_NE(node, nullptr);
    if (node->entry->data == nullptr) {
      node->entry->data = node;
      nodes.push_back(node);
    }
  };
  // Hosts, and now and then a prefix key, which may need the tree.
  auto agree = [&](int probes) {
    for (int i = 0; i < probes; i++) {
      uint32_t address = rng();
      if (i % 2 && !nodes.empty()) address = ntohl(nodes[rng() % nodes.size()]->prefix->add.v4) | (rng() & 0x3F);
      unsigned bits = i % 5 ? 32 : static_cast<unsigned>(rng() % 33);
      prefix_t key = keyAt(address, bits);
      ASSERT_EQ(patricia_best_ipv4(tree, address, bits), patricia_search_best2(tree, &key, 1))
          << prefix_toa2x(&key, nullptr, 1);
    }
  };
  // Addresses inside 16.0.0.0/4 so that prefixes of every length nest.
  auto random = [&]() { return 0x10000000u | (rng() & 0x0FFFFFFFu); };
  add(0x10000000u, 4);
  add(0x12000000u, 8);
  add(0x12200000u, 11);
  while (tree->num_prefix_node < 60000) add(random(), 16 + rng() % 17);
  agree(2000);
  add(0x12100000u, 12);
  agree(20000);
  // Short and long prefixes over the existing ones, and the default.
  add(0, 0);
  add(0x12010000u, 16);
  add(0x12010100u, 25);
  add(0x12010180u, 32);
  agree(20000);
  // One row grows run by run from one value past what a single line holds, with
  // runs at both ends of the row, then shrinks back: all 256 hosts agree.
  auto agreeRow = [&](uint32_t row) {
    for (uint32_t low = 0; low < 256; low++) {
      uint32_t net = htonl(row | low);
      prefix_t key = keyOf(AF_INET, reinterpret_cast<uint8_t *>(&net), 32);
      ASSERT_EQ(patricia_best_ipv4(tree, row | low, 32), patricia_search_best2(tree, &key, 1)) << low;
    }
  };
  const uint32_t row = 0x1E0A0B00u;
  std::vector<patricia_node_t *> inRow;
  const std::pair<uint32_t, unsigned> rowPrefixes[] = {{255, 32}, {0, 32}, {128, 25}, {192, 30}, {7, 32}, {64, 26},
                                                       {100, 32}, {101, 32}, {254, 31}, {30, 32}, {128, 32}};
  for (auto [low, bits] : rowPrefixes) {
    size_t before = nodes.size();
    add(row | low, bits);
    ASSERT_EQ(nodes.size(), before + 1);
    inRow.push_back(nodes.back());
    agreeRow(row);
  }
  for (size_t i = 0; i < inRow.size(); i++) {
    patricia_node_t *node = inRow[(i * 7) % inRow.size()];
    patricia_remove(tree, node);
    nodes.erase(std::find(nodes.begin(), nodes.end(), node));
    agreeRow(row);
  }
  // Remove in random order, short ones included, checking as we go.
  removeShuffled(tree, nodes, rng, 5000, [&] { return nodes.size() > 5000; }, [&] { agree(2000); });
  add(0x12010200u, 24);
  agree(5000);
  checkTree(tree);
  Destroy_Patricia(tree, nullptr, nullptr);
}

// Trees grow past the IPv6 small-array size and shrink below it again, for
// both families: the lookups (the small array and the index for IPv6) and the
// tree search agree throughout, for hosts and prefix keys, covering prefixes
// of every length.
TEST(Patricia, SmallTreesAgreeAcrossTheSmallSize) {
  for (int family : {AF_INET, AF_INET6}) {
    unsigned maxbits = family == AF_INET ? 32 : 128;
    size_t bytes = maxbits / 8;
    std::mt19937 rng(family);
    patricia_tree_t *tree = New_Patricia(maxbits);
    EXPECT_EQ(tree->small.count, 0u);
    uint8_t zero[16] = {};
    prefix_t empty = keyOf(family, zero, maxbits);
    EXPECT_EQ(indexBest(tree, empty), nullptr);
    auto randomKey = [&](unsigned bits) {
      uint8_t a[16] = {};
      for (size_t i = 0; i < bytes; i++) a[i] = static_cast<uint8_t>(i == 0 ? rng() % 2 : rng() % 3);
      return keyOf(family, a, bits);
    };
    std::vector<patricia_node_t *> nodes;
    for (int round = 0; round < 3000; round++) {
      // Wander between empty and twice the small size.
      bool grow = nodes.size() < PATRICIA_SMALL / 2 ||
                  (nodes.size() < 2 * PATRICIA_SMALL && rng() % 2 == 0);
      if (grow) {
        prefix_t key = randomKey(static_cast<unsigned>(rng() % (maxbits + 1)));
        patricia_node_t *node = patricia_lookup(tree, &key);
        ASSERT_NE(node, nullptr);
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
      } else {
        size_t at = rng() % nodes.size();
        patricia_remove(tree, nodes[at]);
        nodes.erase(nodes.begin() + static_cast<long>(at));
      }
      ASSERT_EQ(static_cast<size_t>(tree->num_prefix_node), nodes.size());
      if (family == AF_INET6) {
        ASSERT_EQ(tree->small.count <= PATRICIA_SMALL, nodes.size() <= PATRICIA_SMALL);
        if (nodes.size() <= PATRICIA_SMALL) {
          ASSERT_EQ(tree->small.count, nodes.size());
        }
      }
      for (int probe = 0; probe < 8; probe++) {
        prefix_t key = randomKey(probe < 4 ? maxbits : static_cast<unsigned>(rng() % (maxbits + 1)));
        patricia_node_t *expected = patricia_search_best2(tree, &key, 1);
        ASSERT_EQ(indexBest(tree, key), expected) << prefix_toa2x(&key, nullptr, 1) << " round " << round;
        if (family == AF_INET6) {
          ASSERT_EQ(patricia_best_ipv6_index(tree, key.add.bytes, key.bitlen), expected)
              << prefix_toa2x(&key, nullptr, 1);
        }
      }
    }
    checkTree(tree);
    Clear_Patricia(tree, nullptr, nullptr);
    EXPECT_EQ(tree->small.count, 0u);
    EXPECT_EQ(indexBest(tree, empty), nullptr);
    Destroy_Patricia(tree, nullptr, nullptr);
  }
}

// Lookups in 16.0.0.0/6, half of them beside stored prefixes, a third with a
// prefix key: the tree's lookup tables agree with the tree search.
void agreeIn16Slash6(patricia_tree_t *tree, const std::vector<patricia_node_t *> &nodes, std::mt19937 &rng,
                     int probes) {
  for (int i = 0; i < probes; i++) {
    uint32_t address = 0x10000000u | (rng() & 0x03FFFFFFu);
    if (i % 2 && !nodes.empty()) address = ntohl(nodes[rng() % nodes.size()]->prefix->add.v4) ^ (rng() & 0x1FF);
    unsigned bits = i % 3 ? 32 : static_cast<unsigned>(rng() % 33);
    prefix_t key = keyAt(address, bits);
    ASSERT_EQ(patricia_best_ipv4(tree, address, bits), patricia_search_best2(tree, &key, 1))
        << prefix_toa2x(&key, nullptr, 1);
  }
}

// Lookups of hosts and of prefix keys of every length agree with the tree
// search while covers of every length up to /17 and longer prefixes inside
// them come and go.
TEST(Patricia, CoversOverMediumIPv4Trees) {
  std::mt19937 rng(4);
  patricia_tree_t *tree = New_Patricia(32);
  std::vector<patricia_node_t *> nodes;
  auto add = [&](uint32_t address, unsigned bits) { addTracked(tree, nodes, address, bits); };
  // Inside 16.0.0.0/6 so that rows are shared and prefixes nest.
  auto random = [&]() { return 0x10000000u | (rng() & 0x03FFFFFFu); };
  auto agree = [&](int probes) { agreeIn16Slash6(tree, nodes, rng, probes); };
  // First long prefixes only, then a cover over many rows.
  while (tree->num_prefix_node < 16384) add(random(), 18 + rng() % 15);
  agree(5000);
  add(0x10000000u, 6);
  agree(5000);
  // Covers of every length up to 17 bits, and the default, over existing rows.
  add(0, 0);
  for (unsigned bits = 1; bits < 18; bits++) add(random(), bits);
  add(0x12345678u, 18);
  add(0x12345678u, 17);
  agree(20000);
  // Remove in random order, short ones included, checking as we go.
  removeShuffled(tree, nodes, rng, 1000, [&] { return nodes.size() > 8000; }, [&] { agree(2000); });
  checkTree(tree);
  removeShuffled(tree, nodes, rng, 1000, [&] { return !nodes.empty(); }, [&] { agree(500); });
  EXPECT_EQ(patricia_index_bytes(tree), 0u);
  Destroy_Patricia(tree, nullptr, nullptr);
}

// Rows of lone hosts: every address of the row agrees with the tree search
// while hosts, longer prefixes and covers of the row come and go in each
// order, and across the switch to reading rows without the present bits (more
// than half of them set) and back.
TEST(Patricia, LoneHostRowsAndDenseTables) {
  patricia_tree_t *tree = New_Patricia(32);
  const uint32_t row = 0x2A0B0C00u;
  auto agreeRow = [&](const char *step) {
    for (uint32_t low = 0; low < 256; low++) {
      prefix_t key = keyAt(row | low, 32);
      ASSERT_EQ(patricia_best_ipv4(tree, row | low, 32), patricia_search_best2(tree, &key, 1)) << step << " " << low;
    }
  };
  struct Step {
    const char *name;
    uint32_t low;
    unsigned bits;
    bool add;
  };
  // Prefix addresses relative to the row; bits below 24 cover the whole row.
  const Step steps[] = {
      {"host", 77, 32, true},        {"second host", 3, 32, true},    {"first host gone", 77, 32, false},
      {"cover over a host", 0, 20, true}, {"host under cover gone", 3, 32, false}, {"host under cover", 9, 32, true},
      {"cover gone", 0, 20, false},  {"/25 beside the host", 128, 25, true}, {"/25 gone", 128, 25, false},
      {"last host gone", 9, 32, false}, {"host at 0", 0, 32, true}, {"host at 255", 255, 32, true},
      {"/8 cover", 0, 8, true},      {"host at 0 gone", 0, 32, false}, {"/8 gone", 0, 8, false},
  };
  for (const Step &step : steps) {
    prefix_t key = keyAt(step.bits < 24 ? (row | step.low) & (~0u << (32 - step.bits)) : row | step.low, step.bits);
    if (step.add) {
      ASSERT_NE(patricia_lookup(tree, &key), nullptr);
    } else {
      patricia_node_t *node = patricia_search_exact(tree, &key);
      ASSERT_NE(node, nullptr) << step.name;
      patricia_remove(tree, node);
    }
    agreeRow(step.name);
  }
  // Every /9 of the lower half and one more: more than half the present bits
  // set; hosts under them and far from them keep agreeing, then the /9s go.
  ASSERT_FALSE(tree->flat->dense);
  std::vector<patricia_node_t *> wide;
  for (uint32_t i = 0; i <= 256; i++) {
    prefix_t key = keyAt(i << 23, 9);
    wide.push_back(patricia_lookup(tree, &key));
    ASSERT_NE(wide.back(), nullptr);
  }
  EXPECT_TRUE(tree->flat->dense);
  std::mt19937 rng(11);
  auto agreeEverywhere = [&](const char *step) {
    for (int i = 0; i < 20000; i++) {
      uint32_t address = i % 4 ? static_cast<uint32_t>(rng()) : row | (rng() & 0xFF);
      prefix_t key = keyAt(address, 32);
      ASSERT_EQ(patricia_best_ipv4(tree, address, 32), patricia_search_best2(tree, &key, 1)) << step;
    }
  };
  agreeEverywhere("dense");
  agreeRow("dense");
  for (patricia_node_t *node : wide) patricia_remove(tree, node);
  EXPECT_FALSE(tree->flat->dense);
  agreeEverywhere("sparse again");
  agreeRow("sparse again");
  checkTree(tree);
  Destroy_Patricia(tree, nullptr, nullptr);
}

// A tree changed on a processing thread keeps its rows on small pages as it
// grows (a fault would wait for compaction) and frees nothing as it shrinks;
// one handed over after growing large keeps huge pages only where every
// region is already backed. Lookups answer right throughout.
TEST(Patricia, DatapathTreesBuildAndDropNothing) {
  std::mt19937 rng(8);
  auto random = [&]() { return 0x10000000u | (rng() & 0x03FFFFFFu); };
  auto agree = [&](patricia_tree_t *tree, const std::vector<patricia_node_t *> &nodes, int probes) {
    agreeIn16Slash6(tree, nodes, rng, probes);
  };

  patricia_tree_t *grown = New_Patricia(32);
  patricia_set_datapath(grown);
  std::vector<patricia_node_t *> grownNodes;
  while (grown->num_prefix_node < PATRICIA_FLAT_HUGE + 100) addTracked(grown, grownNodes, random(), 18 + rng() % 15);
  ASSERT_NE(grown->flat, nullptr);
  EXPECT_FALSE(grown->flat->hugePages);  // prefixes in 16.0.0.0/6 write one region of rows
  agree(grown, grownNodes, 5000);
  Destroy_Patricia(grown, nullptr, nullptr);

  patricia_tree_t *handed = New_Patricia(32);
  std::vector<patricia_node_t *> nodes;
  while (handed->num_prefix_node < PATRICIA_FLAT_HUGE + 100) addTracked(handed, nodes, random(), 18 + rng() % 15);
  ASSERT_NE(handed->flat, nullptr);
  EXPECT_TRUE(handed->flat->hugePages);
  patricia_set_datapath(handed);
  EXPECT_TRUE(!handed->flat->hugePages || handed->flat->written == v4flat::kAllRegions);
  removeShuffled(handed, nodes, rng, 1000, [&] { return !nodes.empty(); }, [&] { agree(handed, nodes, 500); });
  EXPECT_NE(handed->flat, nullptr);  // kept when empty: freeing it is left to the control side
  for (int i = 0; i < 2000; i++) addTracked(handed, nodes, random(), 18 + rng() % 15);
  agree(handed, nodes, 5000);
  checkTree(handed);
  Destroy_Patricia(handed, nullptr, nullptr);
}

// A sparse IPv4 tree of a few hundred prefixes spread over the whole space:
// hosts far from every prefix, hosts inside or beside them, and prefix keys
// agree with the tree search while short prefixes (whose /16 ranges end inside
// a bitmap word, fill one or span many) and the prefixes under them come and
// go, down to the small size and back.
TEST(Patricia, SparseIPv4TreesAgreeEverywhere) {
  std::mt19937 rng(5);
  patricia_tree_t *tree = New_Patricia(32);
  std::vector<patricia_node_t *> nodes;
  auto add = [&](uint32_t address, unsigned bits) { addTracked(tree, nodes, address, bits); };
  auto agree = [&](int probes) {
    for (int i = 0; i < probes; i++) {
      uint32_t address = rng();
      if (i % 2 && !nodes.empty()) address = ntohl(nodes[rng() % nodes.size()]->prefix->add.v4) ^ (rng() >> (rng() % 32));
      unsigned bits = i % 3 ? 32 : static_cast<unsigned>(rng() % 33);
      prefix_t key = keyAt(address, bits);
      ASSERT_EQ(patricia_best_ipv4(tree, address, bits), patricia_search_best2(tree, &key, 1))
          << prefix_toa2x(&key, nullptr, 1);
    }
  };
  for (int cycle = 0; cycle < 3; cycle++) {
    while (nodes.size() < 400) {
      unsigned r = rng() % 10;
      unsigned bits = r < 2 ? 1 + rng() % 15 : r < 4 ? 16 + rng() % 8 : 24 + rng() % 9;
      add(rng(), bits);
      if (nodes.size() % 50 == 0) agree(200);
    }
    // Short prefixes with others inside them and over them.
    add(0x0A000000u, 8);
    add(0x0A400000u, 10);
    add(0x0A410000u, 16);
    add(0x0A410100u, 24);
    add(0x0A800000u, 11);
    agree(5000);
    removeShuffled(tree, nodes, rng, 40, [&] { return nodes.size() > 4; }, [&] { agree(1000); });
  }
  checkTree(tree);
  Destroy_Patricia(tree, nullptr, nullptr);
}

TEST(Patricia, InsertSearchAndRemoveTidyGlueNodes) {
  patricia_tree_t *tree = New_Patricia(32);
  prefix_t a = keyOf("10.0.0.0/8"), b = keyOf("11.0.0.0/8"), c = keyOf("10.128.0.0/9");
  patricia_node_t *na = patricia_lookup(tree, &a);
  patricia_node_t *nb = patricia_lookup(tree, &b);
  EXPECT_EQ(tree->num_active_node, 3);  // two prefixes under a glue node at bit 7
  EXPECT_EQ(tree->head->prefix, nullptr);
  EXPECT_EQ(tree->head->bit, 7u);
  EXPECT_EQ(patricia_lookup(tree, &a), na);  // found, not added again
  EXPECT_EQ(tree->num_active_node, 3);
  patricia_node_t *nc = patricia_lookup(tree, &c);
  EXPECT_EQ(nc->parent, na);
  checkTree(tree);

  prefix_t host = keyOf("10.200.1.1");
  EXPECT_EQ(patricia_search_best2(tree, &host, 1), nc);
  prefix_t eight = keyOf("10.0.0.0/8");
  EXPECT_EQ(patricia_search_best2(tree, &eight, 1), na);
  EXPECT_EQ(patricia_search_best2(tree, &eight, 0), nullptr);
  prefix_t nine = keyOf("10.128.0.0/9");
  EXPECT_EQ(patricia_search_best2(tree, &nine, 0), na);
  EXPECT_EQ(patricia_search_exact(tree, &host), nullptr);

  // A node with two children stays as glue; removing a child then frees it.
  prefix_t d = keyOf("10.0.0.0/9");
  patricia_node_t *nd = patricia_lookup(tree, &d);
  EXPECT_EQ(nd->parent, na);
  patricia_remove(tree, na);
  EXPECT_EQ(na->prefix, nullptr);
  EXPECT_EQ(patricia_search_exact(tree, &a), nullptr);
  EXPECT_EQ(indexBest(tree, eight), nullptr);
  checkTree(tree);
  // The glue node takes the key when that prefix is added again.
  EXPECT_EQ(patricia_lookup(tree, &a), na);
  EXPECT_EQ(indexBest(tree, eight), na);
  patricia_remove(tree, na);
  patricia_remove(tree, nd);
  checkTree(tree);
  EXPECT_EQ(tree->num_active_node, 3);  // the 11/8, the 10.128/9 and the glue above them
  EXPECT_EQ(patricia_search_best2(tree, &host, 1), nc);
  patricia_remove(tree, nb);
  EXPECT_EQ(tree->head, nc);
  patricia_remove(tree, nc);
  EXPECT_EQ(tree->head, nullptr);
  EXPECT_EQ(tree->num_active_node, 0);
  Destroy_Patricia(tree, nullptr, nullptr);
}

TEST(Patricia, WalksAndClearCallback) {
  patricia_tree_t *tree = New_Patricia(32);
  const char *texts[] = {"192.168.0.0/16", "10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12", "0.0.0.0/0"};
  uintptr_t v = 1;
  for (const char *t : texts) {
    prefix_t key = keyOf(t);
    patricia_lookup(tree, &key)->entry->data = reinterpret_cast<void *>(v++);
  }
  static std::vector<std::string> seen;
  seen.clear();
  EXPECT_EQ(patricia_walk_inorder(tree->head, [](prefix_t *p, void *) { seen.push_back(prefix_toa2x(p, nullptr, 1)); }),
            5u);
  // In-order: a node's left subtree (next bit 0), the node, its right subtree.
  EXPECT_EQ(seen, std::vector<std::string>({"10.1.0.0/16", "10.0.0.0/8", "0.0.0.0/0", "172.16.0.0/12", "192.168.0.0/16"}));
  seen.clear();
  EXPECT_EQ(patricia_process(tree, [](prefix_t *p, void *) { seen.push_back(prefix_toa2x(p, nullptr, 1)); }), 5u);
  // Pre-order: the node first.
  EXPECT_EQ(seen, std::vector<std::string>({"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "172.16.0.0/12", "192.168.0.0/16"}));

  uintptr_t sum = 0;
  Clear_Patricia(tree, [](void *data, void *context) { *static_cast<uintptr_t *>(context) += reinterpret_cast<uintptr_t>(data); },
                 &sum);
  EXPECT_EQ(sum, 15u);
  EXPECT_EQ(tree->head, nullptr);
  EXPECT_EQ(tree->num_active_node, 0);
  EXPECT_EQ(patricia_index_bytes(tree), 0u);
  Destroy_Patricia(tree, nullptr, nullptr);
}

TEST(Patricia, TextKeys) {
  struct Case {
    int family;
    const char *text;
    const char *expected;  // nullptr: refused
  } cases[] = {
      {0, "10.1.2.3", "10.1.2.3/32"},
      {0, "10.1.2.0/24", "10.1.2.0/24"},
      {0, "10.1.2.0/40", "10.1.2.0/32"},  // clamped
      {0, "2001:db8::/32", "2001:db8::/32"},
      {0, "2001:db8::", "2001:db8::/128"},
      {AF_INET, "2001:db8::", nullptr},
      {0, "bogus", nullptr},
  };
  for (const Case &c : cases) {
    prefix_t *key = ascii2prefix(c.family, c.text);
    if (!c.expected) {
      EXPECT_EQ(key, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(key, nullptr) << c.text;
    char buffer[kPrefixTextSize];
    EXPECT_STREQ(prefix_toa2x(key, buffer, 1), c.expected);
    Deref_Prefix(key);
  }
  EXPECT_STREQ(prefix_toa2x(nullptr, nullptr, 1), "(Null)");
  prefix_t key = keyOf("10.0.0.1");
  EXPECT_STREQ(prefix_toa2x(&key, nullptr, 0), "10.0.0.1");
  // The rotating buffers keep earlier results readable.
  const char *first = prefix_toa2x(&key, nullptr, 1);
  prefix_t other = keyOf("10.0.0.2");
  const char *second = prefix_toa2x(&other, nullptr, 1);
  EXPECT_STREQ(first, "10.0.0.1/32");
  EXPECT_STREQ(second, "10.0.0.2/32");

  patricia_tree_t *tree = New_Patricia(32);
  testing::internal::CaptureStdout();
  make_and_lookup(tree, "10.0.0.0/8");
  EXPECT_NE(try_search_exact(tree, "10.0.0.0/8"), nullptr);
  EXPECT_EQ(try_search_exact(tree, "10.0.0.0/9"), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("make_and_lookup: 10.0.0.0/8\n"), std::string::npos);
  EXPECT_NE(out.find("try_search_exact: 10.0.0.0/8 found\n"), std::string::npos);
  EXPECT_NE(out.find("try_search_exact: not found"), std::string::npos);
  Destroy_Patricia(tree, nullptr, nullptr);
}

}  // namespace
