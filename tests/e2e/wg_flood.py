# Floods a WireGuard responder with handshake initiations that carry a
# valid mac1 (only the responder's public key is needed for it) from one
# UDP socket, and counts the cookie replies that come back. Bursts of
# <burst> datagrams every 100 ms keep the responder's handshake queue past
# its under-load mark without filling it, so a real peer's initiation still
# gets in (and is answered with a cookie).
# usage: wg_flood.py <host> <port> <base64 public key> <seconds> [burst]
import base64, hashlib, os, socket, sys, time

host, port, pub, seconds = sys.argv[1], int(sys.argv[2]), base64.b64decode(sys.argv[3]), float(sys.argv[4])
burst = int(sys.argv[5]) if len(sys.argv) > 5 else 400
mac1_key = hashlib.blake2s(b"mac1----" + pub).digest()
msg = bytearray(b"\x01\x00\x00\x00" + os.urandom(112))
msg += hashlib.blake2s(bytes(msg), key=mac1_key, digest_size=16).digest() + bytes(16)
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.setblocking(False)
cookies = sent = 0
end = time.monotonic() + seconds
next_burst = time.monotonic()
while time.monotonic() < end:
    time.sleep(max(0.0, next_burst - time.monotonic()))
    next_burst += 0.1
    for _ in range(burst):
        try:
            s.sendto(msg, (host, port))
            sent += 1
        except BlockingIOError:
            pass
    while True:
        try:
            data = s.recv(2048)
        except BlockingIOError:
            break
        if len(data) == 64 and data[0] == 3 and data[4:8] == msg[4:8]:
            cookies += 1
print(f"sent={sent} cookies={cookies}")
