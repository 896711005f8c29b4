#include "patricia_ipv6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <vector>

#include "IPSet.h"
#include "patricia.h"

namespace {

using Address = std::vector<uint8_t>;

prefix_t keyOf(const uint8_t *address, unsigned bits) {
  prefix_t key;
  memset(&key, 0, sizeof(key));
  key.family = AF_INET6;
  key.bitlen = static_cast<uint16_t>(bits);
  memcpy(key.add.bytes, address, 16);
  return key;
}

Address addressOf(const char *text) {
  Address a(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// A tree of IPv6 prefixes with the nodes that hold them.
struct Tree {
  patricia_tree_t *tree = New_Patricia(128);
  std::vector<patricia_node_t *> nodes;
  ~Tree() { Destroy_Patricia(tree, nullptr, nullptr); }

  patricia_node_t *add(const uint8_t *address, unsigned bits) {
    prefix_t key = keyOf(address, bits);
    patricia_node_t *node = patricia_lookup(tree, &key);
    EXPECT_NE(node, nullptr);
    if (node && !node->entry->data) {
      node->entry->data = node;  // marks it as listed
      nodes.push_back(node);
    }
    return node;
  }
  void removeAt(size_t at) {
    patricia_node_t *node = nodes[at];
    nodes[at] = nodes.back();
    nodes.pop_back();
    node->entry->data = nullptr;
    patricia_remove(tree, node);
  }
  // Random prefixes of minBits..maxBits under the leading bytes given, until
  // the tree keeps the trie.
  void fill(std::mt19937_64 &rng, const char *lead, size_t leadBytes, unsigned minBits, unsigned maxBits) {
    while (tree->num_prefix_node < PATRICIA_V6_ON) {
      uint8_t a[16];
      for (uint8_t &b : a) b = static_cast<uint8_t>(rng());
      memcpy(a, lead, leadBytes);
      add(a, minBits + static_cast<unsigned>(rng() % (maxBits - minBits + 1)));
    }
    EXPECT_NE(tree->v6, nullptr);
  }
  void remove(patricia_node_t *node) { removeAt(static_cast<size_t>(std::find(nodes.begin(), nodes.end(), node) - nodes.begin())); }
  // The host lookup and the plain tree search agree on the address.
  void agree(const uint8_t *address) const {
    prefix_t key = keyOf(address, 128);
    patricia_node_t *found = patricia_best_ipv6(tree, address, 128);
    patricia_node_t *expected = patricia_search_best2(tree, &key, 1);
    ASSERT_EQ(found, expected) << prefix_toa2x(&key, nullptr, 1) << " found "
                               << (found ? prefix_toa2x(found->prefix, nullptr, 1) : "none") << " expected "
                               << (expected ? prefix_toa2x(expected->prefix, nullptr, 1) : "none") << (tree->v6 ? " (trie, " : " (index, ")
                               << tree->num_prefix_node << " prefixes)";
  }
};

// Host bits left set: the tree and the trie look only at the prefix bits.
void randomAddress(std::mt19937_64 &rng, uint8_t out[16]) {
  for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(rng());
}

// Probes hosts at random inside region (the first bytes fixed) and next to
// stored prefixes: the same address, and one flipped at a random bit past it.
void probe(const Tree &t, std::mt19937_64 &rng, const uint8_t *region, size_t regionBytes, int count) {
  for (int i = 0; i < count; i++) {
    uint8_t a[16];
    randomAddress(rng, a);
    if (i % 2 == 0 || t.nodes.empty()) {
      memcpy(a, region, regionBytes);
    } else {
      const patricia_node_t *n = t.nodes[rng() % t.nodes.size()];
      unsigned length = n->prefix->bitlen;
      memcpy(a, n->prefix->add.bytes, 16);
      if (i % 4 == 1 && length < 128) {
        unsigned bit = length + static_cast<unsigned>(rng() % (128 - length));
        a[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      } else if (i % 4 == 3 && length > 0) {
        unsigned bit = static_cast<unsigned>(rng() % length);
        a[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
    }
    ASSERT_NO_FATAL_FAILURE(t.agree(a));
  }
}

// Prefix lengths that nest densely: every length, weighted towards /32../64
// and hosts, inside a few /24s so that buckets overflow into tables at many
// depths and shrink back.
unsigned randomLength(std::mt19937_64 &rng) {
  unsigned r = static_cast<unsigned>(rng() % 10);
  if (r < 2) return static_cast<unsigned>(rng() % 129);
  if (r < 7) return 32 + static_cast<unsigned>(rng() % 33);
  if (r < 9) return 128;
  return 96 + static_cast<unsigned>(rng() % 33);
}

TEST(PatriciaIPv6, TrieAgreesWithTreeSearchWhileGrowingAndShrinking) {
  std::mt19937_64 rng(61);
  Tree t;
  const uint8_t region[3] = {0x20, 0x01, 0x0d};
  auto addRandom = [&] {
    uint8_t a[16];
    randomAddress(rng, a);
    memcpy(a, region, 3);
    a[3] = static_cast<uint8_t>(rng() % 4);  // four /32s
    if (rng() % 3 == 0) a[6] = a[7] = 0;     // shared /48s and /64s
    t.add(a, randomLength(rng));
  };
  while (t.tree->num_prefix_node < PATRICIA_V6_ON - 1) addRandom();
  EXPECT_EQ(t.tree->v6, nullptr);
  probe(t, rng, region, 3, 2000);
  addRandom();
  ASSERT_NE(t.tree->v6, nullptr);
  size_t bytes = t.tree->v6->bytes;
  EXPECT_GT(patricia_index_bytes(t.tree), bytes);
  probe(t, rng, region, 3, 20000);
  // Growth with removals mixed in, then removal down past the lower figure.
  for (int round = 0; round < 20; round++) {
    for (int i = 0; i < 2000; i++) addRandom();
    for (int i = 0; i < 1000; i++) t.removeAt(rng() % t.nodes.size());
    probe(t, rng, region, 3, 2000);
  }
  EXPECT_GT(t.tree->v6->bytes, bytes);
  std::shuffle(t.nodes.begin(), t.nodes.end(), rng);
  while (t.tree->v6) {
    for (int i = 0; i < 500 && !t.nodes.empty(); i++) t.removeAt(t.nodes.size() - 1);
    probe(t, rng, region, 3, 1000);
  }
  EXPECT_LT(t.tree->num_prefix_node, PATRICIA_V6_OFF);
  probe(t, rng, region, 3, 1000);
  while (!t.nodes.empty()) t.removeAt(t.nodes.size() - 1);
  EXPECT_EQ(patricia_index_bytes(t.tree), 0u);
}

// Short prefixes over a large trie: /0, prefixes of the first-table width and
// around it, each added and removed over thousands of longer ones.
TEST(PatriciaIPv6, ShortCoversOverLongPrefixes) {
  std::mt19937_64 rng(62);
  Tree t;
  t.fill(rng, "\x20\x00", 2, 17, 128);
  const uint8_t region[2] = {0x20, 0x00};
  std::vector<patricia_node_t *> shorts;
  Address base = addressOf("2000::");
  for (unsigned bits : {0u, 1u, 3u, 8u, 15u, 16u, 17u, 23u, 24u, 25u}) {
    shorts.push_back(t.add(base.data(), bits));
    probe(t, rng, region, 2, 3000);
  }
  Address inside = addressOf("2000:8000::");
  for (unsigned bits : {17u, 24u, 33u}) {
    shorts.push_back(t.add(inside.data(), bits));
    probe(t, rng, region, 2, 3000);
  }
  std::shuffle(shorts.begin(), shorts.end(), rng);
  for (patricia_node_t *n : shorts) {
    t.remove(n);
    probe(t, rng, region, 2, 3000);
  }
}

// One address with a prefix of every length 0..128 over it, in a large trie:
// each host diverging from it at bit i is covered by the /i, and removing
// lengths in random order hands their hosts to the next shorter one left.
TEST(PatriciaIPv6, NestedPrefixesOfEveryLength) {
  std::mt19937_64 rng(63);
  Tree t;
  t.fill(rng, "\x20\x01\x0d\xb8", 4, 48, 128);
  Address a = addressOf("2001:db8:1234:5678:9abc:def0:1357:9bdf");
  std::vector<patricia_node_t *> chain(129);
  std::vector<unsigned> order(129);
  for (unsigned bits = 0; bits <= 128; bits++) order[bits] = bits;
  std::shuffle(order.begin(), order.end(), rng);
  for (unsigned bits : order) chain[bits] = t.add(a.data(), bits);
  auto hostAt = [&](unsigned bit) {
    Address h = a;
    if (bit < 128) h[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    return h;
  };
  std::vector<bool> present(129, true);
  auto check = [&] {
    for (unsigned bit = 0; bit <= 128; bit++) {
      Address h = hostAt(bit);
      ASSERT_NO_FATAL_FAILURE(t.agree(h.data()));
      patricia_node_t *found = patricia_best_ipv6(t.tree, h.data(), 128);
      // The longest remaining chain prefix of at most bit bits covers h, unless
      // a random prefix inside it is longer.
      int expected = static_cast<int>(bit);
      while (expected >= 0 && !present[static_cast<unsigned>(expected)]) expected--;
      if (expected < 0) continue;
      ASSERT_NE(found, nullptr);
      EXPECT_GE(static_cast<int>(found->prefix->bitlen), expected) << bit;
      if (bit == 128 && present[128]) {
        EXPECT_EQ(found, chain[128]);
      }
    }
  };
  check();
  std::shuffle(order.begin(), order.end(), rng);
  for (unsigned bits : order) {
    t.remove(chain[bits]);
    present[bits] = false;
    ASSERT_NO_FATAL_FAILURE(check());
  }
}

// Hosts packed into one /120 and prefixes of /121../127 over them: buckets
// split down to the deepest table and collapse again as they go.
TEST(PatriciaIPv6, DeepTablesSplitAndCollapse) {
  std::mt19937_64 rng(64);
  Tree t;
  t.fill(rng, "\x30", 1, 64, 64);
  size_t before = t.tree->v6->bytes;
  Address base = addressOf("2001:db8::1:0");
  std::vector<patricia_node_t *> packed;
  for (unsigned low = 0; low < 256; low++) {
    Address h = base;
    h[15] = static_cast<uint8_t>(low);
    packed.push_back(t.add(h.data(), 128));
    if (low % 16 == 0) packed.push_back(t.add(h.data(), 121 + low / 16 % 7));
  }
  packed.push_back(t.add(base.data(), 120));
  std::sort(packed.begin(), packed.end());
  packed.erase(std::unique(packed.begin(), packed.end()), packed.end());
  const uint8_t region[15] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  probe(t, rng, region, 15, 5000);
  EXPECT_GT(t.tree->v6->bytes, before + 13 * sizeof(v6trie::Table));
  std::shuffle(packed.begin(), packed.end(), rng);
  for (size_t i = 0; i < packed.size(); i++) {
    t.remove(packed[i]);
    if (i % 8 == 0) probe(t, rng, region, 15, 200);
  }
  EXPECT_EQ(t.tree->v6->bytes, before);
}

// Through the set: IPv4-mapped addresses stay IPv6 keys, hits are counted on
// the entry found, and a /128 beats every shorter cover.
TEST(PatriciaIPv6, LargeSetLookups) {
  IPSet set(nullptr, nullptr, nullptr);
  std::mt19937_64 rng(65);
  for (int i = 0; i < PATRICIA_V6_ON; i++) {
    uint8_t a[16];
    randomAddress(rng, a);
    a[0] = 0x25;
    set.addIPv6(a, 32 + static_cast<int>(rng() % 33), IPSet::profileData(IPSet::kKindGray), 0, 0);
  }
  ASSERT_NE(set.tree6.v6, nullptr);
  struct Case {
    const char *prefix;
    int bits;
    uintptr_t data;
  } adds[] = {
      {"::ffff:0.0.0.0", 96, 10}, {"::ffff:10.0.0.0", 104, 11}, {"::", 0, 12},
      {"2400::", 16, 13},         {"2400::1", 128, 14},
  };
  for (const Case &c : adds)
    ASSERT_EQ(set.addIPv6(addressOf(c.prefix).data(), c.bits, reinterpret_cast<void *>(c.data), 0, 0), 0);
  struct Probe {
    const char *host;
    uintptr_t data;
  } probes[] = {
      {"::ffff:10.1.2.3", 11}, {"::ffff:11.1.2.3", 10}, {"::1", 12}, {"fe80::1", 12},
      {"2400::1", 14},         {"2400::2", 13},
  };
  for (const Probe &p : probes)
    EXPECT_EQ(set.bestMatchIPv6(addressOf(p.host).data()), reinterpret_cast<void *>(p.data)) << p.host;
  uint8_t v4[4] = {10, 1, 2, 3};
  EXPECT_EQ(set.bestMatchIPv4(v4), nullptr);
  uint64_t hits = 0;
  IpPrefix found;
  EXPECT_EQ(set.lookupIPv6Details(addressOf("::ffff:10.9.9.9").data(), 128, &found, nullptr, &hits),
            reinterpret_cast<void *>(11));
  EXPECT_EQ(found.prefixLength, 104);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(set.removeIPv6(addressOf("2400::1").data(), 128), 0);
  EXPECT_EQ(set.bestMatchIPv6(addressOf("2400::1").data()), reinterpret_cast<void *>(13));
}

}  // namespace
