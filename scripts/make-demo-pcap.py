"""Writes a small mixed capture (TCP handshakes, UDP, ICMP, a fragment) for the demo."""
import sys

import scapy.all
from scapy.all import IP, IPv6, TCP, UDP, ICMP, Raw, wrpcap, fragment

def Ether():
    # Fixed addresses: scapy would otherwise look the destination MAC up on
    # this host's network.
    return scapy.all.Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")


pkts = []
for i in range(5):
    c, s = "198.18.0.%d" % (10 + i), "198.19.0.1"
    pkts.append(Ether() / IP(src=c, dst=s) / TCP(sport=40000 + i, dport=80, flags="S"))
    pkts.append(Ether() / IP(src=s, dst=c) / TCP(sport=80, dport=40000 + i, flags="SA"))
    pkts.append(Ether() / IP(src=c, dst=s) / TCP(sport=40000 + i, dport=80, flags="A"))
pkts.append(Ether() / IP(src="198.18.0.1", dst="198.19.0.53") / UDP(sport=5353, dport=53) / Raw(b"x" * 30))
pkts.append(Ether() / IP(src="198.18.0.1", dst="198.19.0.1") / ICMP())
pkts.append(Ether() / IPv6(src="2001:db8::1", dst="2001:db8::2") / UDP(sport=1, dport=2) / Raw(b"y" * 10))
pkts.extend(fragment(Ether() / IP(src="198.18.0.2", dst="198.19.0.1") / UDP(sport=7, dport=9) / Raw(b"z" * 3000), fragsize=1400))
wrpcap(sys.argv[1], pkts)
