#!/usr/bin/python3
"""Asks the LAN, again and again, for service instances and their hosts' addresses, in one-shot queries from a
port of its own: the multicast DNS rules (RFC 6762, section 6.7) have a responder answer those to the asker alone,
straight from the records it publishes. No cache answers them, so an answer means a live responder holds the
record now: a daemon that was killed, whose records a browser's cache still keeps, never answers.

    asker.py IFACE_ADDRESS INTERVAL INSTANCE HOST [INSTANCE HOST ...]

Run inside one host of the sandbox LAN; IFACE_ADDRESS is its LAN address. Every INTERVAL seconds it asks for each
INSTANCE's SRV record (an instance name in full, as "NAME._my-nifty-service._tcp.local") and its HOST's A record,
in one query. It prints "ready" once it asks, then for each answer that gives an instance's SRV record
"answered TIME INSTANCE TARGET PORT ADDRESS": time.time() when it came, the SRV's target host and port, and the
A record of that target in the same answer ("-" if none). Standard library only.
"""
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from claimant import GROUP, PORT, TYPE_A, CLASS_IN, encode_name, read_name  # noqa: E402

TYPE_SRV = 33


def query(ident: int, names: list[tuple[str, int]]) -> bytes:
    """A query with id `ident` of each (name, type), asking nothing more."""
    asked = b"".join(encode_name(name) + struct.pack("!HH", qtype, CLASS_IN) for name, qtype in names)
    return struct.pack("!HHHHHH", ident, 0, len(names), 0, 0, 0) + asked


def records(packet: bytes) -> list[tuple[str, int, bytes, int]]:
    """The (name, type, rdata, rdata's offset) of every record in a response: answers, authority and additional."""
    ident, flags, qd, an, ns, ar = struct.unpack_from("!HHHHHH", packet)
    if not flags & 0x8000:
        return []
    offset = 12
    for _ in range(qd):
        _, offset = read_name(packet, offset)
        offset += 4
    out = []
    for _ in range(an + ns + ar):
        name, offset = read_name(packet, offset)
        rtype, _, _, length = struct.unpack_from("!HHIH", packet, offset)
        offset += 10
        out.append((name.lower(), rtype, packet[offset:offset + length], offset))
        offset += length
    return out


def answers(packet: bytes, instances: set[str]) -> list[tuple[str, str, int, str]]:
    """(instance, target, port, address) for each SRV record of one of `instances` in the response."""
    found = records(packet)
    addresses = {name: socket.inet_ntoa(rdata) for name, rtype, rdata, _ in found
                 if rtype == TYPE_A and len(rdata) == 4}
    out = []
    for name, rtype, rdata, at in found:
        if rtype == TYPE_SRV and name in instances:
            port = struct.unpack_from("!H", rdata, 4)[0]
            target, _ = read_name(packet, at + 6)
            out.append((name, target.lower(), port, addresses.get(target.lower(), "-")))
    return out


def main() -> int:
    iface_address, interval = sys.argv[1], float(sys.argv[2])
    pairs = list(zip(sys.argv[3::2], sys.argv[4::2]))
    instances = {instance.lower() for instance, _ in pairs}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.bind((iface_address, 0))  # not 5353: answers come to this port alone
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface_address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    packet = query(os.getpid() & 0xFFFF, [q for instance, host in pairs for q in ((instance, TYPE_SRV),
                                                                                  (host, TYPE_A))])
    print("ready", flush=True)
    next_ask = 0.0
    while True:
        now = time.monotonic()
        if now >= next_ask:
            sock.sendto(packet, (GROUP, PORT))
            next_ask = now + interval
        ready, _, _ = select.select([sock], [], [], max(0.0, next_ask - time.monotonic()))
        if not ready:
            continue
        data, _ = sock.recvfrom(9000)
        try:
            found = answers(data, instances)
        except (ValueError, IndexError, struct.error):
            continue  # not an answer to parse
        for instance, target, port, address in found:
            print(f"answered {time.time():.3f} {instance} {target} {port} {address}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
