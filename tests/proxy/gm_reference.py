#!/usr/bin/env python3
"""Reference values for the GM/T TLS known-answer tests, computed apart from
the C++ code: HMAC-SM3 from Python's hmac and hashlib, SM4-CBC from the
openssl command, SM2 from the curve formulas with Python integers.

Usage (hex in, hex out, one line):
  prf SECRET LABEL SEED LEN
  record MACKEY ENCKEY IV SEQ TYPE DATA
  finished MASTER client|server TRANSCRIPT
  sm2pub D
  sm2sign D K ID MSG          -> r s
  sm2enc D K MSG              -> DER C1 C3 C2
"""
import hashlib
import hmac
import subprocess
import sys

P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
B = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)
assert (G[1] * G[1] - (G[0] ** 3 + A * G[0] + B)) % P == 0, "G not on the curve"


def sm3(b):
    return hashlib.new("sm3", b).digest()


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], -1, P) % P
    else:
        lam = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (lam * lam - p1[0] - p2[0]) % P
    return (x, (lam * (p1[0] - x) - p1[1]) % P)


def mul(k, pt):
    acc = None
    while k:
        if k & 1:
            acc = add(acc, pt)
        pt = add(pt, pt)
        k >>= 1
    return acc


def b32(v):
    return v.to_bytes(32, "big")


def za(ident, pub):
    entl = (len(ident) * 8).to_bytes(2, "big")
    return sm3(entl + ident + b32(A) + b32(B) + b32(G[0]) + b32(G[1]) + b32(pub[0]) + b32(pub[1]))


def kdf(z, klen):
    out = b""
    ct = 1
    while len(out) < klen:
        out += sm3(z + ct.to_bytes(4, "big"))
        ct += 1
    return out[:klen]


def der_len(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def der(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def der_int(v):
    body = v.to_bytes((v.bit_length() + 7) // 8 or 1, "big")
    if body[0] & 0x80:
        body = b"\x00" + body
    return der(0x02, body)


def prf(secret, label, seed, n):
    ls = label + seed
    out, a = b"", ls
    while len(out) < n:
        a = hmac.new(secret, a, "sm3").digest()
        out += hmac.new(secret, a + ls, "sm3").digest()
    return out[:n]


def record(mackey, enckey, iv, seq, rtype, data):
    head = seq.to_bytes(8, "big") + bytes([rtype, 1, 1]) + len(data).to_bytes(2, "big")
    mac = hmac.new(mackey, head + data, "sm3").digest()
    body = data + mac
    pad = (16 - (len(body) + 1) % 16) % 16
    body += bytes([pad]) * (pad + 1)
    enc = subprocess.run(["openssl", "enc", "-sm4-cbc", "-K", enckey.hex(), "-iv", iv.hex(), "-nopad"],
                         input=body, stdout=subprocess.PIPE, check=True).stdout
    frag = iv + enc
    return bytes([rtype, 1, 1]) + len(frag).to_bytes(2, "big") + frag


def main(argv):
    cmd, args = argv[1], argv[2:]
    h = bytes.fromhex
    if cmd == "prf":
        print(prf(h(args[0]), h(args[1]), h(args[2]), int(args[3])).hex())
    elif cmd == "finished":
        label = b"client finished" if args[1] == "client" else b"server finished"
        print(prf(h(args[0]), label, sm3(h(args[2])), 12).hex())
    elif cmd == "record":
        print(record(h(args[0]), h(args[1]), h(args[2]), int(args[3]), int(args[4]), h(args[5])).hex())
    elif cmd == "sm2pub":
        q = mul(int(args[0], 16), G)
        print((b"\x04" + b32(q[0]) + b32(q[1])).hex())
    elif cmd == "sm2sign":
        d, k = int(args[0], 16), int(args[1], 16)
        pub = mul(d, G)
        e = int.from_bytes(sm3(za(h(args[2]), pub) + h(args[3])), "big")
        x1 = mul(k, G)[0]
        r = (e + x1) % N
        s = pow(1 + d, -1, N) * (k - r * d) % N
        print("%064x %064x" % (r, s))
    elif cmd == "sm2enc":
        d, k, msg = int(args[0], 16), int(args[1], 16), h(args[2])
        pub = mul(d, G)
        c1 = mul(k, G)
        x2, y2 = mul(k, pub)
        t = kdf(b32(x2) + b32(y2), len(msg))
        c2 = bytes(a ^ b for a, b in zip(msg, t))
        c3 = sm3(b32(x2) + msg + b32(y2))
        print(der(0x30, der_int(c1[0]) + der_int(c1[1]) + der(0x04, c3) + der(0x04, c2)).hex())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
