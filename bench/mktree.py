#!/usr/bin/env python3
"""Make the benchmark's product-like tree in DIR (which must not exist).

The tree is drawn from a fixed seed with a generator of its own, so every
machine makes the same bytes: about 70 directories, about 2,800 regular
files of mixed sizes (text of source-like lines, and binary data that
compresses about as well as executables do), a few executables, about
140 symbolic links, a few hard links and, at the top, the stand-in
product command qv (qv.sh beside this script).

    mktree.py [--seed N] DIR
"""
import os
import sys

MASK = (1 << 64) - 1


class Rand:
    """splitmix64: small, fast and the same everywhere."""

    def __init__(self, seed):
        self.s = seed & MASK

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & MASK
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def between(self, lo, hi):
        return lo + self.below(hi - lo + 1)

    def logsize(self, lo, hi):
        # log-uniform in [lo, hi]: many small files, a tail of large ones
        import math
        u = self.next() / float(1 << 64)
        return int(math.exp(math.log(lo) + u * (math.log(hi) - math.log(lo))))

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def raw(self, n):
        out = bytearray()
        while len(out) < n:
            out += self.next().to_bytes(8, "little")
        return bytes(out[:n])


SYL = ["qa", "ver", "lin", "tor", "mek", "sa", "pro", "dul", "ex", "fin",
       "gra", "hol", "ist", "jun", "kor", "lam", "nix", "ob", "pel", "rum",
       "sto", "tul", "ux", "vin", "wes", "yar", "zel", "cor", "dev", "ent"]
WORDS = ["if", "return", "for", "while", "int", "char", "static", "void",
         "const", "struct", "else", "break", "case", "unsigned", "sizeof",
         "the", "a", "of", "to", "and", "is", "in", "that", "file", "path",
         "buffer", "error", "count", "length", "name", "value", "list",
         "node", "table", "entry", "key", "data", "size", "offset", "flags",
         "0", "1", "-1", "NULL", "(", ")", "{", "}", ";", "=", "==", "+",
         "->", "*", "&&", "||", "!", "/*", "*/", "#include", "#define"]


def name(r, n=2):
    return "".join(r.pick(SYL) for _ in range(r.between(1, n + 1)))


def text_pool(r, n):
    lines = []
    for _ in range(n):
        indent = "\t" * r.below(4)
        words = [r.pick(WORDS) if r.below(3) else name(r)
                 for _ in range(r.between(1, 12))]
        lines.append((indent + " ".join(words) + "\n").encode())
    return lines


def text_file(r, pool, size):
    out = []
    got = 0
    while got < size:
        line = pool[r.below(len(pool))]
        out.append(line)
        got += len(line)
    return b"".join(out)[:size]


def binary_file(r, noise, size):
    # runs of noise, of small structured records and of zeros, the way
    # code and tables mix in an executable
    out = bytearray()
    while len(out) < size:
        k = r.below(10)
        n = r.between(64, 4096)
        if k < 2:
            at = r.below(len(noise) - n)
            out += noise[at:at + n]
        elif k < 7:
            base = r.next() & 0xFFFFFF
            step = r.between(1, 64)
            for i in range(n // 8):
                out += ((base + i * step) & 0xFFFFFFFF).to_bytes(4, "little")
                out += bytes((r.below(4), 0, 0, 0))
        else:
            out += bytes(n)
    return bytes(out[:size])


def write(path, data, mode):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def main(argv):
    seed = 20240601
    args = argv[1:]
    if len(args) == 3 and args[0] == "--seed":
        seed = int(args[1])
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    top = args[0]
    r = Rand(seed)
    os.makedirs(top)
    os.chmod(top, 0o755)

    # directories: a fixed skeleton, then nested ones below random parents
    dirs = ["bin", "lib", "share", "doc", "include", "gnu", "man",
            "plugins", "templates", "locale"]
    while len(dirs) < 70:
        parent = r.pick(dirs)
        d = parent + "/" + name(r)
        if d not in dirs and d.count("/") < 5:
            dirs.append(d)
    for d in dirs:
        os.mkdir(os.path.join(top, d))
        os.chmod(os.path.join(top, d), 0o755)

    pool = text_pool(r, 6000)
    noise = r.raw(1 << 20)
    files = []
    taken = set(dirs)

    def newname(d, ext):
        while True:
            p = d + "/" + name(r, 3) + ext
            if p not in taken:
                taken.add(p)
                return p

    # executables: a few large binaries and helpers in bin/
    for i in range(12):
        p = newname("bin", "")
        size = r.logsize(20000, 1500000) if i < 6 else r.between(300, 6000)
        data = binary_file(r, noise, size) if i < 6 else \
            b"#!/bin/sh\n" + text_file(r, pool, size)
        write(os.path.join(top, p), data, 0o755)
        files.append(p)
    # libraries: a handful of large binaries
    for _ in range(8):
        p = newname("lib", ".so.1")
        write(os.path.join(top, p),
              binary_file(r, noise, r.logsize(150000, 700000)), 0o644)
        files.append(p)
    # the bulk: text files, and binary data files of middling size
    exts = [".c", ".h", ".txt", ".tcl", ".html", ".1", ".po", ""]
    while len(files) < 2770:
        d = r.pick(dirs)
        if r.below(100) < 84:
            p = newname(d, r.pick(exts))
            data = text_file(r, pool, r.logsize(120, 18000))
        else:
            p = newname(d, ".dat")
            data = binary_file(r, noise, r.logsize(1000, 40000))
        write(os.path.join(top, p), data, 0o644)
        files.append(p)

    # symbolic links: library versions, command aliases, cross references
    nlinks = 0
    for f in files:
        if f.endswith(".so.1"):
            link = f[:-2]
            os.symlink(os.path.basename(f), os.path.join(top, link))
            taken.add(link)
            nlinks += 1
    while nlinks < 140:
        d = r.pick(dirs)
        target = r.pick(files)
        link = newname(d, ".lnk" if r.below(2) else "")
        rel = os.path.relpath(target, d)
        os.symlink(rel, os.path.join(top, link))
        nlinks += 1

    # hard links: a few further names of regular files
    for _ in range(6):
        target = r.pick(files)
        p = newname(r.pick(dirs), "")
        os.link(os.path.join(top, target), os.path.join(top, p))

    # the product command, at the top
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "qv.sh"), "rb") as f:
        write(os.path.join(top, "qv"), f.read(), 0o755)


if __name__ == "__main__":
    main(sys.argv)
