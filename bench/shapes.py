#!/usr/bin/env python3
"""Make one of the benchmark's further trees in DIR (which must not exist),
each a product tree with the stand-in qv (qv.sh beside this script) at its
top, drawn from a fixed seed with mktree.py's generator and content, so
every machine makes the same bytes:

    files   30,000 small regular files, about 63 MB in all, their sizes
            spread as a source tree's are (half below 1.2 KB, one in a
            hundred above 15 KB, the largest about 100 KB, a few empty),
            in 400 directories down to 7 levels, with 400 symbolic links
            and 20 hard links.
    deep    Two chains of directories 50 deep below the top, with 20
            files (about 6 MB in all), 2 symbolic links and now and then
            a hard link at every level.
    huge    One file of 256 MiB beside qv, of data that compresses about
            as well as executables do.
    gigabyte
            About 1 GiB in 3,300 files (4 KB to 2 MB, as many of every
            size as of twice it) in 60 directories, three in four of text, the others of
            executables' kind of data: slices of a pool of each kind,
            taken far enough apart that gzip's window sees no slice
            twice, so the whole compresses as its pool does (to about
            a third).

    shapes.py SHAPE DIR
"""
import math
import os
import sys

# mktree.py beside this script, and no compiled copy of it left there
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mktree import Rand, binary_file, name, text_file, text_pool, write  # noqa

SEED = 20240602
EXTS = [".c", ".h", ".txt", ".tcl", ".html", ".1", ".po", ".py", ".mk", ""]


def gauss(r):
    """A standard normal draw (Box-Muller)."""
    u1 = (r.next() + 1) / float((1 << 64) + 1)
    u2 = r.next() / float(1 << 64)
    return math.sqrt(-2 * math.log(u1)) * math.cos(2 * math.pi * u2)


def qv(top):
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "qv.sh"), "rb") as f:
        write(os.path.join(top, "qv"), f.read(), 0o755)


def mkdirs(top, dirs):
    for d in dirs:
        os.mkdir(os.path.join(top, d))
        os.chmod(os.path.join(top, d), 0o755)


def files(r, top):
    nfiles, total = 30000 - 1, 63000000   # and qv
    dirs = ["src", "include", "lib", "doc", "tests", "share", "tools",
            "po", "man", "contrib"]
    while len(dirs) < 400:
        d = r.pick(dirs) + "/" + name(r)
        if d not in dirs and d.count("/") < 7:
            dirs.append(d)
    mkdirs(top, dirs)

    # log-normal sizes about a median of 1.2 KB, a few files empty, none
    # above 400 KB (no draw comes near); then scaled to the total
    sizes = []
    for _ in range(nfiles):
        if r.below(100) < 2:
            sizes.append(0)
        else:
            sizes.append(min(400000, int(1200 * math.exp(1.1 * gauss(r)))))
    k = total / sum(sizes)
    sizes = [int(s * k) for s in sizes]
    sizes[0] += total - sum(sizes)

    pool = text_pool(r, 6000)
    noise = r.raw(1 << 20)
    taken = set(dirs)
    made = []
    for size in sizes:
        d = r.pick(dirs)
        binary = r.below(100) < 10
        while True:
            p = d + "/" + name(r, 3) + (".dat" if binary else r.pick(EXTS))
            if p not in taken:
                break
        taken.add(p)
        if binary:
            data = binary_file(r, noise, size)
        else:
            data = text_file(r, pool, size)
        write(os.path.join(top, p), data, 0o755 if r.below(100) < 2
              else 0o644)
        made.append(p)

    def fresh(suffix):
        # a directory, and a name in it that nothing has taken yet
        d = r.pick(dirs)
        while True:
            p = d + "/" + name(r, 3) + suffix
            if p not in taken:
                taken.add(p)
                return d, p

    for _ in range(400):
        d, p = fresh(".lnk")
        os.symlink(os.path.relpath(r.pick(made), d), os.path.join(top, p))
    for _ in range(20):
        d, p = fresh(".hl")
        os.link(os.path.join(top, r.pick(made)), os.path.join(top, p))
    qv(top)


def deep(r, top):
    pool = text_pool(r, 6000)
    noise = r.raw(1 << 20)
    made = []
    for chain in ("src", "share"):
        d = chain
        for level in range(50):
            if level:
                d += "/" + name(r, 1) + "%02d" % level
            os.mkdir(os.path.join(top, d))
            os.chmod(os.path.join(top, d), 0o755)
            here = []
            for i in range(20):
                p = "%s/%s%02d%s" % (d, name(r, 2), i, r.pick(EXTS))
                if r.below(100) < 12:
                    data = binary_file(r, noise, r.logsize(500, 30000))
                else:
                    data = text_file(r, pool, r.logsize(120, 16000))
                write(os.path.join(top, p), data, 0o644)
                here.append(p)
            # links to files of this level and of the one above
            for i in range(2):
                target = r.pick(made[-20:] if made and i else here)
                os.symlink(os.path.relpath(target, d),
                           os.path.join(top, "%s/link%d" % (d, i)))
            if level % 5 == 4:
                os.link(os.path.join(top, r.pick(made or here)),
                        os.path.join(top, d + "/again"))
            made += here
    qv(top)


def huge(r, top):
    size = 256 << 20
    noise = r.raw(1 << 20)
    pool = binary_file(r, noise, 4 << 20)
    # slices of the pool at random places: far enough apart that no
    # 32 KB window of gzip sees one piece twice
    with open(os.path.join(top, "data.pak"), "wb") as f:
        left = size
        while left > 0:
            n = min(left, r.between(4096, 65536))
            at = r.below(len(pool) - n)
            f.write(pool[at:at + n])
            left -= n
    os.chmod(os.path.join(top, "data.pak"), 0o644)
    qv(top)


def gigabyte(r, top):
    total = 1 << 30
    dirs = ["bin", "lib", "share", "doc", "src"]
    while len(dirs) < 60:
        d = r.pick(dirs) + "/" + name(r)
        if d not in dirs and d.count("/") < 4:
            dirs.append(d)
    mkdirs(top, dirs)
    noise = r.raw(1 << 20)
    text = text_file(r, text_pool(r, 20000), 24 << 20)
    binary = binary_file(r, noise, 8 << 20)
    taken = set(dirs)
    left = total
    while left > 0:
        size = min(left, r.logsize(4096, 2 << 20))
        left -= size
        binary_kind = r.below(4) == 0
        pool = binary if binary_kind else text
        while True:
            p = r.pick(dirs) + "/" + name(r, 3) + (
                ".so" if binary_kind else r.pick(EXTS))
            if p not in taken:
                break
        taken.add(p)
        parts = []
        got = 0
        while got < size:
            n = min(size - got, r.between(4096, 65536))
            at = r.below(len(pool) - n)
            parts.append(pool[at:at + n])
            got += n
        write(os.path.join(top, p), b"".join(parts), 0o644)
    qv(top)


def main(argv):
    shapes = {"files": files, "deep": deep, "huge": huge,
              "gigabyte": gigabyte}
    if len(argv) != 3 or argv[1] not in shapes:
        sys.exit(__doc__)
    top = argv[2]
    os.makedirs(top)
    os.chmod(top, 0o755)
    shapes[argv[1]](Rand(SEED), top)


if __name__ == "__main__":
    main(sys.argv)
