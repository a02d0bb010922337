# Bulk TCP both ways with end-to-end SHA-256 checks, to prove large TCP
# transfers through a tunnel arrive intact.
# usage: wg_tcpcheck.py serve <addr> <port>
#        wg_tcpcheck.py send <addr> <port> <bytes>
import hashlib, os, socket, struct, sys

def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(min(1 << 20, n - len(buf)))
        if not chunk:
            raise SystemExit("connection closed early")
        buf += chunk
    return bytes(buf)

def bulk_send(s, size):
    data = os.urandom(size)
    s.sendall(struct.pack("!Q", size) + data)
    return hashlib.sha256(data).digest()

def bulk_recv(s):
    size = struct.unpack("!Q", recv_exact(s, 8))[0]
    return hashlib.sha256(recv_exact(s, size)).digest()

mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
if mode == "serve":
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(1)
    srv.settimeout(30)
    conn, _ = srv.accept()
    conn.settimeout(30)
    got = bulk_recv(conn)
    conn.sendall(got)
    digest = bulk_send(conn, 8 << 20)
    conn.sendall(digest)
    conn.close()
else:
    s = socket.create_connection((addr, port), timeout=30)
    sent = bulk_send(s, int(sys.argv[4]))
    if recv_exact(s, 32) != sent:
        raise SystemExit("upload corrupted")
    got = bulk_recv(s)
    if recv_exact(s, 32) != got:
        raise SystemExit("download corrupted")
    print("tcp ok")
