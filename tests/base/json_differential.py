#!/usr/bin/env python3
"""The strict JSON reader against Python's json module on generated and mutated documents, and
the number writers' round trip. Usage: json_differential.py PATH_OF_JSON_PROBE [SEED]

Accept and reject must agree, except where the program's reader is stricter than Python's (a key
given twice, a lone surrogate, more than 128 open containers); accepted values must be the same,
numbers to the bit. The writers' text must read back as the same bits, in the program's notation,
with the fewest digits that do so."""
import decimal
import json
import math
import os
import random
import struct
import subprocess
import sys

MAX_DEPTH = 128
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)


class Stricter(Exception):
    """Python accepts this, the program's rules refuse it."""


def no_constants(name):
    raise ValueError("not JSON: " + name)


def pairs(items):
    keys = [k for k, _ in items]
    if len(set(keys)) != len(keys):
        raise Stricter("a key given twice")
    return ("obj", items)


def python_plain(text):
    """The plain form of Python's reading, None when Python refuses it."""
    try:
        s = text.decode("utf-8")
    except UnicodeDecodeError:
        return None
    try:
        v = json.loads(s, parse_constant=no_constants, object_pairs_hook=pairs, strict=True)
    except Stricter:
        raise
    except (ValueError, RecursionError):
        return None
    out = []
    plain(v, out, 1)
    return "".join(out)


def text_hex(s):
    if any(0xD800 <= ord(c) <= 0xDFFF for c in s):
        raise Stricter("a lone surrogate")
    return s.encode("utf-8").hex()


def plain(v, out, depth):
    if v is None:
        out.append("n")
    elif v is True:
        out.append("t")
    elif v is False:
        out.append("f")
    elif isinstance(v, int):
        if -(2**63) <= v < 2**64:
            out.append("i%d;" % v)
        else:  # too long for 64 bits: the reader keeps the nearest double
            try:
                d = float(v)
            except OverflowError:
                d = math.copysign(math.inf, v)
            out.append("d%016x;" % struct.unpack("<Q", struct.pack("<d", d))[0])
    elif isinstance(v, float):
        out.append("d%016x;" % struct.unpack("<Q", struct.pack("<d", v))[0])
    elif isinstance(v, str):
        out.append("s" + text_hex(v) + ";")
    else:
        if depth > MAX_DEPTH:
            raise Stricter("nested too deeply")
        if isinstance(v, list):
            out.append("[")
            for e in v:
                plain(e, out, depth + 1)
            out.append("]")
        else:
            out.append("{")
            for k, e in v[1]:
                out.append("s" + text_hex(k) + ";")
                plain(e, out, depth + 1)
            out.append("}")


# ---------------------------------------------------------------------------------------------
# Documents.

NUMBERS = ["0", "-0", "1", "-1", "0.5", "-0.0", "1e5", "1E+5", "1e-5", "2.5e-324", "4.9e-324", "1e-400", "1e400",
           "-1e400", "1.7976931348623157e308", "1.7976931348623159e308", "18446744073709551615",
           "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "9007199254740993",
           "123456789012345678901234567890", "0.1", "3.4028235e38", "3.4028236e38", "1.00000005960464477550",
           "2.2250738585072011e-308", "2.2250738585072014e-308", "0.30000000000000004", "1e22", "1e23"]
WORDS = ["a", "", "light", "\u00e9", "\u4e2d\u6587", "\U0001F600", "tab\there", "quote\"", "back\\slash",
         "ctl\u0001", "nul\u0000", "/", "\u2028", "\uffff", "\ufeff"]


def gen_number(r):
    k = r.random()
    if k < 0.3:
        return r.choice(NUMBERS)
    if k < 0.5:
        return str(r.randint(-(2**70), 2**70))
    if k < 0.7:
        return repr(r.uniform(-1e6, 1e6))
    if k < 0.85:
        x = struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0]
        return repr(x) if math.isfinite(x) else "0"
    mant = str(r.randint(0, 10**r.randint(1, 25)))
    frac = "." + str(r.randint(0, 10**r.randint(1, 20))) if r.random() < 0.5 else ""
    exp = r.choice(["e", "E"]) + r.choice(["", "+", "-"]) + str(r.randint(0, 400)) if r.random() < 0.6 else ""
    return r.choice(["", "-"]) + mant + frac + exp


def gen_string(r):
    s = r.choice(WORDS) if r.random() < 0.5 else "".join(chr(r.choice([r.randint(0x20, 0x7e), r.randint(0, 0x10ffff)])) for _ in range(r.randint(0, 8)))
    s = "".join(c for c in s if not 0xD800 <= ord(c) <= 0xDFFF)
    out = ['"']
    for c in s:
        o = ord(c)
        if c == '"' or c == "\\" or o < 0x20 or r.random() < 0.1:
            if c in "\"\\/" and r.random() < 0.5:
                out.append("\\" + c)
            elif c in "\b\f\n\r\t" and r.random() < 0.5:
                out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[c])
            elif o >= 0x10000:
                o -= 0x10000
                out.append("\\u%04x\\u%04X" % (0xD800 + (o >> 10), 0xDC00 + (o & 0x3FF)))
            else:
                out.append(("\\u%04x" if r.random() < 0.5 else "\\u%04X") % o)
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def ws(r):
    return "".join(r.choice(" \t\n\r") for _ in range(r.choice([0, 0, 0, 1, 2])))


def gen_value(r, depth):
    k = r.random()
    if depth > 6 or k < 0.45:
        return r.choice([lambda: gen_number(r), lambda: gen_string(r), lambda: r.choice(["true", "false", "null"])])()
    n = r.randint(0, 5)
    if k < 0.7:
        return "[" + ws(r) + ("," + ws(r)).join(gen_value(r, depth + 1) + ws(r) for _ in range(n)) + "]"
    keys = [gen_string(r) for _ in range(n)]
    if r.random() < 0.95:  # mostly distinct keys; a repeat is refused by the stricter rules
        keys = [k[:-1] + str(i) + '"' for i, k in enumerate(keys)]
    return "{" + ws(r) + ",".join(ws(r) + key + ws(r) + ":" + ws(r) + gen_value(r, depth + 1) + ws(r) for key in keys) + "}"


SIGNIFICANT = [b",", b":", b'"', b"\\", b"[", b"]", b"{", b"}", b"0", b"9", b"e", b"-", b"+", b".", b" ", b"\x00",
               b"\x7f", b"\x80", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xef\xbb\xbf", b"\\u", b"\\ud800",
               b"\\udc00", b"NaN", b"Infinity", b"-Infinity", b"true", b"nul", b"\x0b", b"\x0c", b"\xa0"]


def mutate(r, doc):
    b = bytearray(doc)
    for _ in range(r.randint(1, 3)):
        pos = r.randint(0, len(b))
        k = r.random()
        if k < 0.3 and b:
            b[min(pos, len(b) - 1)] = r.randint(0, 255)
        elif k < 0.6:
            b[pos:pos] = r.choice(SIGNIFICANT)
        elif k < 0.8 and b:
            del b[pos:pos + r.randint(1, 4)]
        elif k < 0.9:
            b = b[:pos]
        else:
            i = r.randint(0, len(b))
            b[pos:pos] = b[i:i + r.randint(1, 8)]
    return bytes(b)


def documents(r, count):
    docs = [b"", b" ", b"\xef\xbb\xbf{}", b"[" * 128 + b"]" * 128, b"[" * 129 + b"]" * 129,
            b'{"a":' * 128 + b"1" + b"}" * 128, b'{"a":1,"a":2}', b'{"a":1,"b":{"a":2}}', b'"\\ud800"',
            b'"\\ud83d\\ude00"', b'"\\udc00\\ud800"', b"NaN", b"[Infinity]", b"01", b"1.", b".5", b"+1", b"1e",
            b'"\t"', b'"\x7f"', b"\x00", b"[1,]", b'{"a":1,}', b"[1 2]", b"true false", b"\"a\"\"b\"", b"\xa0[]",
            b"[\x0c]", b"\xff", b'"\xc0\x80"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xe2\x82"']
    big = "{" + ",".join('"k%d":%d' % (i, i) for i in range(200)) + "}"
    docs.append(big.encode())
    docs.append(big.replace('"k199"', '"k3"').encode())  # a repeat found only once the object is whole
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "json")
    kept = []
    if os.path.isdir(corpus):
        for name in sorted(os.listdir(corpus)):
            with open(os.path.join(corpus, name), "rb") as f:
                kept.append(f.read())
    docs += kept
    while len(docs) < count:
        doc = (ws(r) + gen_value(r, 0) + ws(r)).encode("utf-8")
        docs.append(doc)
        if r.random() < 0.5:
            docs.append(mutate(r, doc if r.random() < 0.8 or not kept else r.choice(kept)))
    return docs


def check_documents(probe, r, count):
    docs = documents(r, count)
    feed = b"".join(struct.pack("<I", len(d)) + d for d in docs)
    got = subprocess.run([probe, "docs"], input=feed, stdout=subprocess.PIPE, check=True).stdout.decode().split("\n")
    failures, accepted, stricter = [], 0, 0
    for doc, line in zip(docs, got):
        try:
            want = python_plain(doc)
        except Stricter as why:
            stricter += 1
            if line != "ERR":
                failures.append("accepted although %s: %r" % (why, doc[:200]))
            continue
        if want is None:
            if line != "ERR":
                failures.append("accepted what Python refuses: %r" % doc[:200])
        elif line == "ERR":
            failures.append("refused what Python accepts: %r" % doc[:200])
        elif line != "OK " + want:
            failures.append("read differently: %r\n  program %s\n  python  OK %s" % (doc[:200], line[:300], want[:300]))
        else:
            accepted += 1
    if len(got) != len(docs) + 1:
        failures.append("the probe answered %d of %d documents" % (len(got) - 1, len(docs)))
    print("documents: %d, accepted by both: %d, refused by the stricter rules only: %d" % (len(docs), accepted, stricter))
    return failures


# ---------------------------------------------------------------------------------------------
# Numbers.

def digits_of(text):
    mant = text.lstrip("-").split("e")[0].split("E")[0].replace(".", "").lstrip("0").rstrip("0")
    return max(len(mant), 1)


def shortest_digits(x, single):
    if x == 0:
        return 1
    for n in range(1, 18):
        t = "%.*e" % (n - 1, x)
        y = float(t)
        if single:
            try:
                if struct.pack("<f", y) == struct.pack("<f", x):
                    return n
            except OverflowError:  # rounded past the largest float
                pass
        elif y == x:
            return n
    return 17


def notation_ok(text, x):
    """Plain for a decimal exponent of -6 to 12, else one digit before the point and a signed
    exponent; a whole value keeps one decimal."""
    if x == 0:
        return text in ("0.0", "-0.0")
    e = decimal.Decimal(text).adjusted()
    if "e" in text:
        mant, exp = text.split("e")
        return not -6 <= e < 13 and exp[:1] in "+-" and exp[1:].isdigit() and exp[1:2] != "0" \
            and len(mant.lstrip("-").split(".")[0]) == 1
    return -6 <= e < 13 and "." in text and not text.endswith(".")


def check_numbers(probe, r, count):
    cases = []
    specials = [0.0, -0.0, 1.0, -1.0, 0.1, 1e-6, 9.999999e-7, 1e13, 9999999999999.0, 5e-324, 2.2250738585072014e-308,
                1.7976931348623157e308, 123456.789, 1e21, 1e22, 1e23, 2**53, 2**53 + 2, 0.5, 100.0, 3.4028234663852886e38]
    for x in specials:
        cases.append(("d", struct.unpack("<Q", struct.pack("<d", x))[0]))
        try:
            cases.append(("f", struct.unpack("<I", struct.pack("<f", x))[0]))
        except OverflowError:
            pass
    for _ in range(count):
        k = r.random()
        if k < 0.4:
            cases.append(("d", r.getrandbits(64)))
        elif k < 0.6:
            cases.append(("f", r.getrandbits(32)))
        elif k < 0.8:
            x = r.uniform(-1e7, 1e7) * 10 ** r.randint(-12, 20)
            cases.append(("d", struct.unpack("<Q", struct.pack("<d", x))[0]))
        else:
            x = round(r.uniform(-1e4, 1e4), r.randint(0, 6))
            cases.append(("f", struct.unpack("<I", struct.pack("<f", x))[0]))
    feed = "".join("%s %x\n" % c for c in cases).encode()
    got = subprocess.run([probe, "numbers"], input=feed, stdout=subprocess.PIPE, check=True).stdout.decode().split("\n")
    failures, checked = [], 0
    for (kind, bits), line in zip(cases, got):
        single = kind == "f"
        x = struct.unpack("<f" if single else "<d", struct.pack("<I" if single else "<Q", bits))[0]
        if not math.isfinite(x):
            continue
        text, back = line.split(" ")
        checked += 1
        y = float(text)
        same = struct.pack("<f", y) == struct.pack("<f", x) if single else struct.pack("<d", y) == struct.pack("<d", x)
        if not same:
            failures.append("%s %r written as %s reads as %r in Python" % (kind, x, text, y))
        if int(back, 16) != bits:
            failures.append("%s %r written as %s reads back as bits %s" % (kind, x, text, back))
        if not notation_ok(text, x):
            failures.append("%s %r written as %s: not the notation" % (kind, x, text))
        if digits_of(text) != shortest_digits(x, single):
            failures.append("%s %r written as %s: %d digits, %d would do" % (kind, x, text, digits_of(text), shortest_digits(x, single)))
    print("numbers: %d written and read back" % checked)
    return failures


def main():
    probe = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    r = random.Random(seed)
    failures = check_documents(probe, r, 4000) + check_numbers(probe, r, 4000)
    for f in failures[:40]:
        print(f)
    if failures:
        print("%d differences" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
