/*
 * spill [-j N] MEMBER DIR: what the installer must do with a payload
 * member of pieces (installer/pieces.h) besides unpacking it, and only
 * that: write the compressed bytes to DIR/m.zz from memory, 1 MiB a
 * write; inflate its pieces by N threads (default 1) that take them from
 * one shared index, each piece read from m.zz and inflated, its CRC-32
 * checked, in one call of libdeflate, its data written at its offset of
 * DIR/m; then remove m.zz, and m, which the installer removes with its
 * temporary directory. The member is mapped from MEMBER first, as the
 * installer finds its payload mapped in its own data.
 *
 * The benchmark adds its time to the floor's (bench/floor.cpp -u) for
 * the least that an installer's own work can take. It trusts its input:
 * the member is the one the build made.
 *
 *	g++ -std=c++20 -O2 -pthread -o spill bench/spill.cpp -ldeflate
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "installer/pieces.h"

namespace {

[[noreturn]] void
die(const char *what, const char *name)
{
	fprintf(stderr, "spill: %s: %s: %s\n", what, name,
	    errno ? strerror(errno) : "bad member");
	_exit(1);
}

struct piece {
	size_t at, csize, out, usize;
};

void
inflate(const std::vector<piece> &pieces, std::atomic<size_t> &next,
    int zfd, int ofd, const char *name)
{
	struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
	std::vector<unsigned char> in, out;

	for (;;) {
		size_t i = next.fetch_add(1, std::memory_order_relaxed);
		if (i >= pieces.size()) break;
		const piece &p = pieces[i];
		in.resize(p.csize);
		out.resize(p.usize);
		if (pread(zfd, in.data(), p.csize, (off_t)p.at) !=
		    (ssize_t)p.csize) {
			die("read", name);
		}
		size_t n;
		errno = 0;
		if (libdeflate_gzip_decompress(d, in.data(), p.csize,
		    out.data(), p.usize, &n) != LIBDEFLATE_SUCCESS ||
		    n != p.usize) {
			die("inflate", name);
		}
		if (pwrite(ofd, out.data(), n, (off_t)p.out) != (ssize_t)n) {
			die("write", name);
		}
	}
	libdeflate_free_decompressor(d);
}

}  // namespace

int
main(int argc, char **argv)
{
	int jobs = 1, c;

	while ((c = getopt(argc, argv, "j:")) != -1) {
		if (c != 'j' || (jobs = atoi(optarg)) < 1) {
			fputs("usage: spill [-j N] MEMBER DIR\n", stderr);
			return 1;
		}
	}
	if (optind != argc - 2) {
		fputs("usage: spill [-j N] MEMBER DIR\n", stderr);
		return 1;
	}
	const char *member = argv[optind];
	std::string zz = std::string(argv[optind + 1]) + "/m.zz";
	std::string out = std::string(argv[optind + 1]) + "/m";

	int fd = open(member, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st)) die("open", member);
	size_t size = (size_t)st.st_size;
	void *map = mmap(nullptr, size ? size : 1, PROT_READ,
	    MAP_PRIVATE | MAP_POPULATE, fd, 0);
	if (map == MAP_FAILED) die("mmap", member);
	close(fd);
	const unsigned char *m = (const unsigned char *)map;

	// the intermediate file, from memory
	int zfd = open(zz.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
	if (zfd < 0) die("create", zz.c_str());
	for (size_t at = 0; at < size;) {
		size_t n = size - at < (1u << 20) ? size - at : 1u << 20;
		if (write(zfd, m + at, n) != (ssize_t)n) die("write", zz.c_str());
		at += n;
	}

	// where each piece is and where its data goes
	std::vector<piece> pieces;
	size_t data = 0;
	for (size_t at = 0; at < size;) {
		uint32_t csize, usize, after;
		errno = 0;
		if (size - at < PIECE_HEAD ||
		    !piece_head(m + at, &csize, &usize, &after) ||
		    csize > size - at) {
			die("piece", member);
		}
		pieces.push_back({at, csize, data, usize});
		at += csize;
		data += usize;
	}

	int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
	    0755);
	if (ofd < 0) die("create", out.c_str());
	std::atomic<size_t> next{0};
	std::vector<std::thread> threads;
	for (int i = 1; i < jobs; i++) {
		threads.emplace_back([&] {
			inflate(pieces, next, zfd, ofd, out.c_str());
		});
	}
	inflate(pieces, next, zfd, ofd, out.c_str());
	for (auto &t : threads) t.join();
	if (close(ofd) || close(zfd)) die("close", out.c_str());
	if (unlink(zz.c_str())) die("unlink", zz.c_str());
	if (unlink(out.c_str())) die("unlink", out.c_str());
	return 0;
}
