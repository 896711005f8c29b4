/*
 * Turns a list of in-memory records into a capture file through a dead libpcap handle, which
 * carries the link type and snapshot length but opens no device.
 */
#include "PcapFile.h"

#include <pcap/pcap.h>

namespace testsupport {

bool writePcap(const std::string &path, int linkType, const std::vector<PcapRecord> &records) {
  pcap_t *dead = pcap_open_dead(linkType, 262144);
  if (dead == nullptr) return false;
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    return false;
  }
  long second = 1700000000;
  for (const PcapRecord &r : records) {
    struct pcap_pkthdr h = {};
    // With seconds of 0, 50 and 0, three records are stamped 1700000000, 50 and 51.
    if (r.seconds != 0) second = r.seconds;
    h.ts.tv_sec = second++;
    h.ts.tv_usec = r.micros;
    h.caplen = static_cast<uint32_t>(r.data.size());
    h.len = r.wireLength != 0 ? r.wireLength : h.caplen;
    pcap_dump(reinterpret_cast<u_char *>(dumper), &h, r.data.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return true;
}

}  // namespace testsupport
