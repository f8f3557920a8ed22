"""Cross-checks the script codecs against independent ones.

Run with Debian's python3 and the port of a running server. MessagePack
bytes made by cmsgpack.pack are read with the msgpack module and bytes
made by the msgpack module are read by cmsgpack.unpack; cjson.encode
output is parsed by the json module. Exits 0 when every check holds and
prints each failure otherwise.
"""
import json
import math
import socket
import sys

import msgpack


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n)
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise ValueError("unexpected reply %r" % line)

    def call(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            if isinstance(a, str):
                a = a.encode()
            out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        self.s.sendall(b"".join(out))
        return self.reply()


failures = []


def check(name, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (name, got, want))


def eval_(c, body, *argv):
    return c.call("EVAL", body, "0", *argv)


def unpack_all(data):
    u = msgpack.Unpacker(raw=False, strict_map_key=False)
    u.feed(data)
    return list(u)


def pack_checks(c):
    # Arguments are written last first.
    data = eval_(c, "return cmsgpack.pack(1, 'a', {1, 2, 3}, {k = 'v'})")
    check("pack order", unpack_all(data), [{"k": "v"}, [1, 2, 3], "a", 1])
    cases = {
        "300": 300, "-1": -1, "-33": -33, "-129": -129, "-40000": -40000,
        "2^32": 2 ** 32, "-2^40": -(2 ** 40), "1.5": 1.5, "true": True, "false": False,
        "nil": None, "string.rep('x', 40)": "x" * 40, "string.rep('y', 300)": "y" * 300,
        "string.rep('z', 70000)": "z" * 70000,
    }
    for expr, want in cases.items():
        data = eval_(c, "return cmsgpack.pack(%s)" % expr)
        check("pack " + expr, msgpack.unpackb(data, raw=False), want)
    data = eval_(c, "local t = {} for i = 1, 300 do t[i] = i end return cmsgpack.pack(t)")
    check("pack array16", msgpack.unpackb(data), list(range(1, 301)))
    data = eval_(c, "local t = {} for i = 1, 70000 do t[i] = i % 7 end return cmsgpack.pack(t)")
    check("pack array32", msgpack.unpackb(data), [i % 7 for i in range(1, 70001)])
    data = eval_(c, "local t = {} for i = 1, 20 do t['k' .. i] = i end return cmsgpack.pack(t)")
    check("pack map16", msgpack.unpackb(data, raw=False), {"k%d" % i: i for i in range(1, 21)})
    data = eval_(c, "return cmsgpack.pack({1, nil, 3})")
    check("pack holes", msgpack.unpackb(data), [1, None, 3])


def unpack_checks(c):
    values = [
        0, 127, 128, 255, 256, 65535, 65536, 2 ** 32, 2 ** 53, -1, -32, -33, -128, -129,
        -32768, -32769, -(2 ** 31), -(2 ** 31) - 1, -(2 ** 53), 1.25, -0.5, "", "s" * 31,
        "s" * 32, "t" * 256, "u" * 70000, True, False, [1, [2, [3]]], {"a": {"b": "c"}},
        list(range(20)), {"m%d" % i: i for i in range(20)},
    ]
    body = "local v = cmsgpack.unpack(ARGV[1]) return cmsgpack.pack(v)"
    for v in values:
        data = msgpack.packb(v, use_bin_type=False)
        got = msgpack.unpackb(eval_(c, body, data), raw=False, strict_map_key=False)
        check("round trip %r" % (v if not isinstance(v, str) or len(v) < 40 else len(v)), got, v)
    f32 = msgpack.packb(1.5, use_single_float=True)
    check("float32", eval_(c, "return tostring(cmsgpack.unpack(ARGV[1]))", f32), b"1.5")
    check("uint64", eval_(c, "return cmsgpack.unpack(ARGV[1]) == 2^63", msgpack.packb(2 ** 63)), 1)
    many = b"".join(msgpack.packb(v) for v in (1, 2, 3))
    check("several values", eval_(c, "local t = cmsgpack.unpack(ARGV[1]) return {t[1], t[2], t[3]}", many),
          [3, 2, 1])
    check("unpack_limit", eval_(c, "local t = cmsgpack.unpack_limit(ARGV[1], 2, 1) return {t[1], t[2]}", many),
          [3, 2])
    bad = eval_(c, "return cmsgpack.unpack(ARGV[1])", b"\xcd\x01")
    check("missing bytes", isinstance(bad, RuntimeError) and "Missing bytes in input." in str(bad), True)
    bad = eval_(c, "return cmsgpack.unpack(ARGV[1])", msgpack.packb(b"bin", use_bin_type=True))
    check("bin type", isinstance(bad, RuntimeError) and "Bad data format in input." in str(bad), True)


def json_checks(c):
    text = eval_(c, "return cjson.encode({a = {1, 2, 3}, b = 'x\"y\\\\/', c = 1.5, d = true, "
                    "e = {}, f = 1e20, g = 1/3, h = {[1] = 'one', [2] = 'two'}, i = '\\1\\127'})")
    check("encode parses", json.loads(text), {
        "a": [1, 2, 3], "b": 'x"y\\/', "c": 1.5, "d": True, "e": {}, "f": 1e20,
        "g": 0.33333333333333, "h": ["one", "two"], "i": "\x01\x7f"})
    doc = {"name": "caf\u00e9 \U0001F600", "n": [0, -1, 2.5, 1e-7], "nested": {"x": [[], [{}]]}, "z": None}
    back = eval_(c, "return cjson.encode(cjson.decode(ARGV[1]))", json.dumps(doc))
    parsed = json.loads(back)
    # A null member is dropped and an empty table is written as an object.
    want = {"name": doc["name"], "n": doc["n"], "nested": {"x": [{}, [{}]]}}
    check("decode and encode", parsed, want)
    ascii_doc = json.dumps(doc, ensure_ascii=True)
    back = eval_(c, "return cjson.encode(cjson.decode(ARGV[1]))", ascii_doc)
    check("unicode escapes", json.loads(back)["name"], doc["name"])
    for v in (0.1, 123456789012, -2.5e-5, 3.0):
        got = json.loads(eval_(c, "return cjson.encode(tonumber(ARGV[1]))", repr(v)))
        check("number %r" % v, math.isclose(got, v, rel_tol=1e-13), True)


def main():
    c = Conn(int(sys.argv[1]))
    pack_checks(c)
    unpack_checks(c)
    json_checks(c)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
