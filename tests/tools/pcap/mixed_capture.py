"""Writes a random mixed capture with scapy and the summary tarvex-pcap should
print for it, worked out from how each packet was made.

usage: mixed_capture.py CAPTURE EXPECTED [COUNT] [SEED]
"""
import random
import struct
import sys

from scapy.all import (ARP, ESP, ICMP, IP, TCP, UDP, Dot1AD, Dot1Q, Ether, ICMPv6EchoRequest,
                       IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop,
                       IPv6ExtHdrRouting, Padding, Raw, SCTP, fragment, wrpcap)

capture, expected_path = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)

totals = {"packets": 0, "bytes": 0, "fragments": 0, "tcp": 0, "udp": 0, "gre": 0}
flag_counts = {}
packets = []


def eth(**fields):
    # Fixed addresses: scapy would otherwise look the destination MAC up on
    # this host's network.
    return Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02", **fields)


def v4():
    return "198.18.%d.%d" % (rng.randrange(256), rng.randrange(1, 255))


def v6():
    return "2001:db8::%x" % rng.randrange(1, 0xFFFF)


def payload():
    return Raw(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300))))


def tcp_layer():
    flags = rng.randrange(256)
    options = []
    if flags & 0x02 and rng.random() < 0.7:
        options = [("MSS", rng.randrange(536, 9000)), ("NOP", None), ("WScale", 7),
                   ("SAckOK", b""), ("Timestamp", (rng.randrange(1 << 32), 0))]
    return TCP(sport=rng.randrange(1, 65536), dport=rng.randrange(1, 65536), flags=flags,
               options=options), flags


def tally(kind, flags=None, fragment_=False):
    if fragment_:
        totals["fragments"] += 1
    if kind:
        totals[kind] += 1
    if flags is not None:
        flag_counts[flags] = flag_counts.get(flags, 0) + 1


def transport():
    """An IPv4 or IPv6 transport layer, and how it counts."""
    r = rng.random()
    if r < 0.55:
        t, flags = tcp_layer()
        return t / payload(), "tcp", flags
    if r < 0.85:
        return UDP(sport=rng.randrange(1, 65536), dport=rng.randrange(1, 65536)) / payload(), "udp", None
    if r < 0.95:
        return ICMP() / payload(), None, None
    return SCTP(sport=1, dport=2), None, None


def enhanced_gre(inner_bytes, ppp_protocol=0x0021):
    ppp = b"\xff\x03" + struct.pack("!H", ppp_protocol) + inner_bytes
    return Raw(struct.pack("!BBHHHI", 0x30, 0x01, 0x880B, len(ppp), 0x777, 1) + ppp)


def add(pkt, kind=None, flags=None, fragment_=False, pad=True):
    if pad and rng.random() < 0.2:
        pkt = pkt / Padding(b"\x00" * rng.randrange(1, 20))
    data = bytes(pkt)
    packets.append(Ether(data))
    totals["packets"] += 1
    totals["bytes"] += len(data) + 24
    tally(kind, flags, fragment_)


def l2(inner, ether_type):
    """Ethernet, untagged or with one or two 802.1Q tags."""
    r = rng.random()
    if r < 0.7:
        return eth(type=ether_type) / inner
    if r < 0.9:
        return eth() / Dot1Q(vlan=rng.randrange(4096), type=ether_type) / inner
    return eth() / Dot1Q(vlan=rng.randrange(4096)) / Dot1Q(vlan=rng.randrange(4096), type=ether_type) / inner


for _ in range(count):
    r = rng.random()
    if r < 0.45:
        t, kind, flags = transport()
        add(l2(IP(src=v4(), dst=v4(), ttl=rng.randrange(1, 256)) / t, 0x0800), kind, flags)
    elif r < 0.60:
        t, kind, flags = transport()
        ext = rng.choice([[], [IPv6ExtHdrHopByHop()], [IPv6ExtHdrHopByHop(), IPv6ExtHdrFragment(offset=0, m=0)],
                          [IPv6ExtHdrRouting(), IPv6ExtHdrDestOpt()]])
        ip6 = IPv6(src=v6(), dst=v6())
        for e in ext:
            ip6 = ip6 / e
        if kind is None:  # ICMPv6 instead of ICMP or SCTP over IPv6
            add(l2(ip6 / ICMPv6EchoRequest(), 0x86DD))
        else:
            add(l2(ip6 / t, 0x86DD), kind, flags)
    elif r < 0.70:
        # An IPv4 datagram in fragments: every fragment counts, only the
        # first carries the TCP flags.
        t, kind, flags = transport()
        if kind is None:
            continue
        datagram = IP(src=v4(), dst=v4()) / t / Raw(b"f" * rng.randrange(100, 2000))
        frags = fragment(datagram, fragsize=rng.choice([80, 400, 1000]))
        for i, f in enumerate(frags):
            several = len(frags) > 1
            first_flags = flags if (i == 0 and kind == "tcp") else None
            add(eth() / f, kind, first_flags, several)
    elif r < 0.80:
        # Enhanced GRE carrying PPP and IPv4: counted by the inner packet.
        t, kind, flags = transport()
        inner = bytes(IP(src=v4(), dst=v4()) / t)
        add(eth() / IP(src=v4(), dst=v4(), proto=47) / enhanced_gre(inner), kind, flags)
    elif r < 0.85:
        # GRE that stays encapsulated.
        inner = bytes(IP(src=v4(), dst=v4()) / UDP() / payload())
        if rng.random() < 0.5:
            gre = enhanced_gre(inner, 0x0057)
        else:
            gre = Raw(struct.pack("!HH", 0, 0x0800) + inner)
        add(eth() / IP(src=v4(), dst=v4(), proto=47) / gre, "gre")
    elif r < 0.90:
        add(eth() / ARP(psrc=v4(), pdst=v4()))
    elif r < 0.95:
        add(eth() / IP(src=v4(), dst=v4()) / ESP(spi=rng.randrange(1, 1 << 32), seq=1) / payload())
    else:
        # An outer 802.1ad tag is not decoded.
        t, kind, flags = transport()
        add(eth() / Dot1AD(vlan=5) / Dot1Q(vlan=6) / IP() / t)

wrpcap(capture, packets)

letters = [(0x80, "W"), (0x40, "E"), (0x20, "U"), (0x10, "."), (0x08, "P"), (0x04, "R"), (0x02, "S"), (0x01, "F")]
with open(expected_path, "w") as out:
    out.write("Packets:  \t%d\n" % totals["packets"])
    out.write("Bytes:    \t%d\n" % totals["bytes"])
    out.write("Fragments:\t%d\n" % totals["fragments"])
    out.write("TCP:      \t%d\n" % totals["tcp"])
    out.write("UDP:      \t%d\n" % totals["udp"])
    out.write("GRE:      \t%d\n" % totals["gre"])
    for f in sorted(flag_counts):
        out.write("TCP %s:    \t%d\n" % ("".join(l for bit, l in letters if f & bit), flag_counts[f]))
