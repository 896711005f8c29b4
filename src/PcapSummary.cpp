/*
 * Tallies the packets, bytes, fragments and protocols of a capture and prints the totals as text.
 * addAll pulls records from a libpcap handle and passes each to add, which parses it into the one
 * reused info_ record and raises the counters that print shows. Nothing clears the counters
 * between calls, so several captures can be summed in one object.
 */
#include "PcapSummary.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "WireBytes.h"

namespace {

// Each packet is counted with 24 bytes more, as the daemon's byte counters do.
constexpr uint64_t kPerPacketOverhead = 24;

constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffset = 0x1FFF;

}  // namespace

PcapSummary::PcapSummary() {
  memset(&info_, 0, sizeof info_);
  memset(tcpFlags_, 0, sizeof tcpFlags_);
}

void PcapSummary::add(const uint8_t *data, uint32_t capturedLength, uint32_t wireLength) {
  // parse sets every field read below, so the record is not cleared first.
  info_.length = static_cast<uint16_t>(std::min<uint32_t>(capturedLength, UINT16_MAX));
  info_.flags = 0;
  info_.frame = const_cast<uint8_t *>(data);  // parse only reads
  info_.parse(true);

  packets_++;
  // The length on the wire counts, not the captured part: a 1500-byte packet cut to 96 bytes adds
  // 1524.
  bytes_ += wireLength + kPerPacketOverhead;
  if (info_.layer < 3) return;

  // After decapsulation this is the inner IPv4 header's fragment field.
  uint16_t fragment = ntohs(info_.fragmentWord);
  // The first fragment has only the more-fragments bit and the last only an offset, so both are
  // tested; 0x4000, don't-fragment alone, masks to 0.
  if (info_.ipVersion == 4 && (fragment & (kMoreFragments | kFragmentOffset)) != 0) fragments_++;
  switch (info_.protocol) {
    case 6:
      tcp_++;
      // Byte 13 of a TCP header holds the flags. Each combination has its own counter: 0x12 is
      // printed as ".S", 0x02 as "S".
      if (info_.tcpHeader != nullptr) tcpFlags_[info_.tcpHeader[13]]++;
      break;
    case 17:
      udp_++;
      break;
    case 47:
      gre_++;
      break;
    default:
      break;
  }
}

int PcapSummary::addAll(pcap_t *handle) {
  struct pcap_pkthdr *header;
  const u_char *data;
  int rc;
  while ((rc = pcap_next_ex(handle, &header, &data)) > 0) add(data, header->caplen, header->len);
  // Reaching the end of a savefile also ends the loop with a negative code, but counts as success.
  return rc == PCAP_ERROR ? -1 : 0;
}

void PcapSummary::print(FILE *out) const {
  fprintf(out, "Packets:  \t%" PRIu64 "\n", packets_);
  fprintf(out, "Bytes:    \t%" PRIu64 "\n", bytes_);
  fprintf(out, "Fragments:\t%" PRIu64 "\n", fragments_);
  fprintf(out, "TCP:      \t%" PRIu64 "\n", tcp_);
  fprintf(out, "UDP:      \t%" PRIu64 "\n", udp_);
  fprintf(out, "GRE:      \t%" PRIu64 "\n", gre_);
  for (int f = 0; f < 256; f++) {
    if (tcpFlags_[f] == 0) continue;
    fprintf(out, "TCP %s%s%s%s%s%s%s%s:    \t%jd\n", (f & 0x80) ? "W" : "", (f & 0x40) ? "E" : "",
            (f & 0x20) ? "U" : "", (f & 0x10) ? "." : "", (f & 0x08) ? "P" : "",
            (f & 0x04) ? "R" : "", (f & 0x02) ? "S" : "", (f & 0x01) ? "F" : "",
            static_cast<intmax_t>(tcpFlags_[f]));
  }
}
