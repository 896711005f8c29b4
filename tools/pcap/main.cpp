// tarvex-pcap: prints the traffic totals of a pcap capture file.
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "PcapSummary.h"

namespace {

constexpr const char *kUsage = "tarvex-pcap [-h] -i <pcap>";

// The usage line on standard output, and a successful exit.
[[noreturn]] void printUsage() {
  puts(kUsage);
  exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = nullptr;
  int c;
  while ((c = getopt(argc, argv, "i:h")) != -1) {
    switch (c) {
      case 'i':
        path = optarg;
        break;
      case 'h':
        printUsage();
      default:  // getopt has reported the option on standard error
        fprintf(stderr, "%s\n", kUsage);
        return 255;
    }
  }
  if (path == nullptr) printUsage();

  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *handle = pcap_open_offline(path, errbuf);
  if (handle == nullptr) {
    fprintf(stderr, "tarvex-pcap: %s\n", errbuf);
    return 1;
  }

  int linkType = pcap_datalink(handle);
  if (linkType == DLT_LINUX_SLL) {
    puts("Linux 'cooked' packets not supported");
    pcap_close(handle);
    return 255;
  }
  if (linkType != DLT_EN10MB) {
    const char *name = pcap_datalink_val_to_name(linkType);
    printf("Link-layer type %d (%s) not supported: only Ethernet captures are read\n", linkType,
           name != nullptr ? name : "unknown");
    pcap_close(handle);
    return 255;
  }

  PcapSummary summary;
  if (summary.addAll(handle) < 0) {
    fprintf(stderr, "tarvex-pcap: %s (totals up to the read error)\n", pcap_geterr(handle));
  }
  pcap_close(handle);
  summary.print(stdout);
  return 0;
}
