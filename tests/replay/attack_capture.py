#!/usr/bin/python3
# Writes a capture of a small attack on 198.19.0.0/16, made with scapy:
#   usage: attack_capture.py <pcap>
# 5 SYNs from the target (LAN side, source MAC 02:00:00:00:00:03) to 203.0.113.7,
# then on the WAN side within half a second: 200 SYNs from random sources to
# 198.19.0.10:80, 20 DNS queries of type ANY, 10 ICMP echo requests, 5 UDP
# datagrams to port 9999 from 203.0.113.7 and 5 from 203.0.113.8.
import random
import sys

from scapy.all import DNS, DNSQR, ICMP, IP, TCP, UDP, Ether, wrpcap

random.seed(7)
wan = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
lan = dict(src="02:00:00:00:00:03", dst="02:00:00:00:00:04")
t0 = 1700000000.0
packets = []


def add(p, t):
    p.time = t0 + t
    packets.append(p)


for i in range(5):
    add(Ether(**lan) / IP(src="198.19.0.10", dst="203.0.113.7") /
        TCP(sport=40000 + i, dport=443, flags="S", seq=1000 + i, options=[("MSS", 1460)]), 0.001 * i)
for i in range(200):
    src = "%d.%d.%d.%d" % (random.randint(1, 223), random.randint(0, 255), random.randint(0, 255), random.randint(1, 254))
    add(Ether(**wan) / IP(src=src, dst="198.19.0.10") /
        TCP(sport=random.randint(1024, 65535), dport=80, flags="S", seq=random.randint(1, 2**32 - 1),
            options=[("MSS", 1460)]), 0.01 + 0.002 * i)
for i in range(20):
    add(Ether(**wan) / IP(src="198.18.5.%d" % (i + 1), dst="198.19.0.53") / UDP(sport=33000 + i, dport=53) /
        DNS(id=i, rd=1, qd=DNSQR(qname="example.com", qtype=255)), 0.45 + 0.001 * i)
for i in range(10):
    add(Ether(**wan) / IP(src="198.18.6.1", dst="198.19.0.10") / ICMP(type=8, id=i), 0.47 + 0.001 * i)
for i in range(5):
    add(Ether(**wan) / IP(src="203.0.113.7", dst="198.19.0.10") / UDP(sport=5000, dport=9999) / b"hello", 0.48 + 0.001 * i)
    add(Ether(**wan) / IP(src="203.0.113.8", dst="198.19.0.10") / UDP(sport=5000, dport=9999) / b"hello", 0.49 + 0.001 * i)

wrpcap(sys.argv[1], packets)
