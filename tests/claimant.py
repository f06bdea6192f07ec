#!/usr/bin/python3
"""A responder that claims a host's names on the LAN, as a stale sleep proxy does: it answers every mDNS query
(probes included) for BASE.local or BASE-N.local, type A or ANY, with an A record of its own ADDRESS, and so
makes the host that probes those names take another, and another.

    claimant.py BASE ADDRESS IFACE_ADDRESS [ANNOUNCE]

Run inside one host of the sandbox LAN (it binds UDP 5353 beside that host's avahi-daemon, which shares the
port). IFACE_ADDRESS is that host's LAN address, where it joins the mDNS group. Given ANNOUNCE, a name the
other host holds now, it first announces an A record for it unasked, which sends that host back to probing.
It prints "ready" once it listens, then "claimed NAME" for each answer, and runs until it is ended.
Standard library only.
"""
import re
import socket
import struct
import sys

GROUP, PORT = "224.0.0.251", 5353
TYPE_A, TYPE_ANY, CLASS_IN = 1, 255, 1
CACHE_FLUSH = 0x8000  # the class's top bit in an answer: this is the only record of its name and type
QU = 0x8000  # the class's top bit in a question: a unicast answer is asked for; it is answered to the group
TTL = 120  # as Avahi gives a host's address records


def read_name(packet: bytes, offset: int) -> tuple[str, int]:
    """The name at `offset`, following compression pointers; returns it and the offset after it."""
    labels, end, hops = [], None, 0
    while True:
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = offset + 2
            offset = struct.unpack_from("!H", packet, offset)[0] & 0x3FFF
            hops += 1
            if hops > 64:
                raise ValueError("compression loop")
            continue
        offset += 1
        if length == 0:
            return ".".join(labels), end if end is not None else offset
        labels.append(packet[offset:offset + length].decode(errors="replace"))
        offset += length


def encode_name(name: str) -> bytes:
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def questions(packet: bytes) -> list[tuple[str, int, int]]:
    """The (name, type, class) of each question in a query; none for a response."""
    _, flags, count = struct.unpack_from("!HHH", packet)
    if flags & 0x8000:
        return []
    out, offset = [], 12
    for _ in range(count):
        name, offset = read_name(packet, offset)
        qtype, qclass = struct.unpack_from("!HH", packet, offset)
        offset += 4
        out.append((name, qtype, qclass))
    return out


def response(names: list[str], address: bytes) -> bytes:
    """An authoritative answer giving each of `names` the A record `address`."""
    answers = b"".join(encode_name(name) + struct.pack("!HHIH", TYPE_A, CLASS_IN | CACHE_FLUSH, TTL, 4) + address
                       for name in names)
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(names), 0, 0) + answers


def main() -> int:
    base, address, iface_address = sys.argv[1:4]
    announce = sys.argv[4] if len(sys.argv) > 4 else None
    ours = re.compile(rf"{re.escape(base)}(-[0-9]+)?\.local", re.I)
    claimed = socket.inet_aton(address)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP) + socket.inet_aton(iface_address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface_address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    print("ready", flush=True)

    if announce:
        sock.sendto(response([f"{announce}.local"], claimed), (GROUP, PORT))
        print(f"claimed {announce}.local", flush=True)
    while True:
        packet, (source, _) = sock.recvfrom(9000)
        if source == iface_address:
            continue
        try:
            asked = questions(packet)
        except (ValueError, IndexError, struct.error):
            continue  # not a packet of ours to answer
        names = sorted({name.lower() for name, qtype, qclass in asked
                        if qtype in (TYPE_A, TYPE_ANY) and qclass & ~QU == CLASS_IN and ours.fullmatch(name)})
        if names:
            sock.sendto(response(names, claimed), (GROUP, PORT))
            for name in names:
                print(f"claimed {name}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
