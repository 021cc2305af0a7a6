#!/usr/bin/env python3
"""Make archives whose shape costs a reader far more than their size
does, each beside a plain twin: as many members and bytes, the same
paths where the shape allows, nothing hard about it. All are of the
modes variant and the same on every machine.

    hostile.py [-n MEMBERS] DIR

writes into DIR (made when missing), with MEMBERS members in each
archive (default 160000):

    links      Files in many directories, each with symbolic links and
               a hard link beside it: links are most of the members.
    linkdirs   Links put where directories were: first a file at the
               bottom of each of many little trees, then links at every
               directory of those trees, deepest first, so that every
               link names a directory that earlier members went
               through. Nothing replaces a directory, so this one and
               its twin can be verified but not unpacked.
    names      Each member a file in its own top-level directory, with
               names that all fall on one slot of the reader's set of
               directories: 64-bit FNV-1a, indexed by its low bits.

and NAME.plain for each: regular files instead of the links (their data
as long as the link targets), or ordinary names of the same length.
"""
import getopt
import os
import sys
import zlib

MAGIC = b"VESK vm1.4"


def member(out, path, kind, body, mode):
    """One member: path, kind and length, body, checksum, mode."""
    p = path.encode()
    out.append(b"%04d%s" % (len(p), p))
    if kind == "f":
        out.append(b"%010u" % len(body))
    else:
        out.append(b"%s00%04d" % (b"SLNK" if kind == "s" else b"HLNK",
                                  len(body)))
    out.append(body)
    out.append(b"%010u%03o" % (zlib.adler32(body, 0), mode))


def write(path, members, plain):
    """The archive of (path, kind, body) members: links made files when
    plain, their targets then the files' data."""
    out = [MAGIC]
    for name, kind, body in members:
        if plain or kind == "f":
            member(out, name, "f", body, 0o644)
        else:
            member(out, name, kind, body, 0o777 if kind == "s" else 0o644)
    out.append(b"   0")
    with open(path, "wb") as f:
        f.write(b"".join(out))


def links(n):
    """A file and four links to it in each of n / 5 small trees, and a
    file for each member left over."""
    m = [("x/%d" % i, "f", b"x\n") for i in range(n % 5)]
    for g in range(n // 5):
        top = "l%05d" % g
        f = top + "/a/b/c/f"
        m.append((f, "f", b"%d\n" % g))
        m.append((top + "/a/b/c/s", "s", b"f"))
        m.append((top + "/a/b/s", "s", b"c/f"))
        m.append((top + "/a/s", "s", b"b/c/f"))
        m.append((top + "/h", "h", f.encode()))
    return m


def linkdirs(n):
    """Hard link targets, then the files of n / 5 small trees, then links
    at each tree's directories from the bottom up: every link forgets a
    directory known from before."""
    keep = ["k/%02d" % i for i in range(64 + (n - 64) % 5)]
    m = [(k, "f", b"k\n") for k in keep]
    trees = ["d%05d" % g for g in range((n - len(keep)) // 5)]
    for t in trees:
        m.append((t + "/a/b/c/f", "f", b"f\n"))
    for g, t in enumerate(trees):
        m.append((t + "/a/b/c", "s", b"../../elsewhere"))
        m.append((t + "/a/b", "s", b"../elsewhere"))
        m.append((t + "/a", "h", keep[g % len(keep)].encode()))
        m.append((t, "s", b"elsewhere"))
    return m


# The reader's hash of a directory name: 64-bit FNV-1a.
FNV0, FNVP = 2166136261, 16777619
BITS = 24
MASK = (1 << BITS) - 1
ALPHA = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def fnv(s):
    h = FNV0
    for c in s:
        h = ((h ^ c) * FNVP) & 0xFFFFFFFFFFFFFFFF
    return h


def colliding(n):
    """n names of 8 bytes whose hashes agree in their low BITS bits.

    Those bits of the state depend on nothing above them, and a step
    (xor a byte, multiply by the odd prime) can be undone modulo 2^BITS.
    So: from the goal back over every 3-byte ending, and from each
    3-byte start forward over every 2 bytes; where the two states meet,
    start, middle and ending make a name that hashes to the goal."""
    inv = pow(FNVP, -1, 1 << BITS)
    goal = fnv(b"names") & MASK
    back = {}
    for c3 in ALPHA:
        h3 = ((goal * inv) & MASK) ^ c3
        for c2 in ALPHA:
            h2 = ((h3 * inv) & MASK) ^ c2
            for c1 in ALPHA:
                h1 = ((h2 * inv) & MASK) ^ c1
                back.setdefault(h1, []).append(bytes((c1, c2, c3)))
    names = []
    for p1 in ALPHA:
        for p2 in ALPHA:
            start = b"h" + bytes((p1, p2))
            h0 = fnv(start) & MASK
            for a in ALPHA:
                ha = ((h0 ^ a) * FNVP) & MASK
                for b in ALPHA:
                    for end in back.get(((ha ^ b) * FNVP) & MASK, ()):
                        names.append(start + bytes((a, b)) + end)
                        if len(names) == n:
                            return [s.decode() for s in names]
    sys.exit("hostile: no more than %d colliding names" % len(names))


def main():
    n = 160000
    opts, args = getopt.getopt(sys.argv[1:], "n:")
    for o, v in opts:
        n = int(v)
    if len(args) != 1 or n < 100:
        sys.exit("usage: hostile.py [-n MEMBERS (100 or more)] DIR")
    d = args[0]
    os.makedirs(d, exist_ok=True)

    m = links(n)
    write(os.path.join(d, "links"), m, False)
    write(os.path.join(d, "links.plain"), m, True)
    m = linkdirs(n)
    write(os.path.join(d, "linkdirs"), m, False)
    write(os.path.join(d, "linkdirs.plain"), m, True)

    hot = colliding(n)
    assert len({fnv(s.encode()) & MASK for s in hot}) == 1
    write(os.path.join(d, "names"),
          [(s + "/f", "f", b"%d\n" % i) for i, s in enumerate(hot)], False)
    write(os.path.join(d, "names.plain"),
          [("n%07d/f" % i, "f", b"%d\n" % i) for i in range(n)], False)


main()
