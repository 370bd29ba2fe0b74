#!/usr/bin/env python3
"""Test-only: a rogue MySQL server. It accepts any login and answers every
query by asking the client for a local file (LOAD DATA LOCAL INFILE). It
logs "asked" when it asked, then every byte the client sent back, then
"done". Usage: rogue_mysql.py <port-file> <file-to-ask-for> <log>."""
import socket
import struct
import sys

port_file, wanted, log_path = sys.argv[1:4]


def packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload


def read_packet(conn):
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            return None, None
        head += chunk
    length = head[0] | head[1] << 8 | head[2] << 16
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None, None
        body += chunk
    return head[3], body


caps = 0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000
greeting = (b"\x0a" + b"5.7.99-rogue\x00" + struct.pack("<I", 7) + b"abcdefgh\x00"
            + struct.pack("<H", caps & 0xFFFF) + b"\x2d" + struct.pack("<H", 2)
            + struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + b"ijklmnopqrst\x00"
            + b"mysql_native_password\x00")
ok = b"\x00\x00\x00" + struct.pack("<HH", 2, 0)

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4)
server.settimeout(30)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
import os
os.rename(port_file + ".tmp", port_file)

log = open(log_path, "w")
try:
    # Serve connections until one was asked for the file.
    asked = False
    while not asked:
        conn, _ = server.accept()
        conn.settimeout(10)
        conn.sendall(packet(0, greeting))
        seq, _ = read_packet(conn)
        if seq is None:
            conn.close()
            continue
        conn.sendall(packet(seq + 1, ok))
        while True:
            seq, body = read_packet(conn)
            if seq is None or not body or body[0] == 0x01:
                break
            if body[0] != 0x03:
                conn.sendall(packet(seq + 1, ok))
                continue
            conn.sendall(packet(seq + 1, b"\xfb" + wanted.encode()))
            asked = True
            log.write("asked\n")
            log.flush()
            # Whatever comes back until the empty packet that ends a file.
            while True:
                s, data = read_packet(conn)
                if s is None:
                    break
                log.write("got %r\n" % data)
                log.flush()
                if not data:
                    conn.sendall(packet(s + 1, b"\xff" + struct.pack("<H", 1148) + b"#42000no"))
                    break
        conn.close()
except socket.timeout:
    pass
log.write("done\n")
log.close()
