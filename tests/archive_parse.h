// Test helper: a strict, independent parse of an archive held in memory,
// so tests can look at the members that a writer produced without going
// through the reader under test. Either variant; the parse stops at the
// trailer and reports what it found.
#ifndef QV_TESTS_ARCHIVE_PARSE_H
#define QV_TESTS_ARCHIVE_PARSE_H

#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

// The checksum by its definition, independent of zlib: two sums from 0.
inline uint32_t
refsum(const std::string &s)
{
	uint32_t a = 0, b = 0;

	for (unsigned char c : s) {
		a = (a + c) % 65521;
		b = (b + a) % 65521;
	}
	return (b << 16 | a);
}

struct ParsedMember {
	std::string path;
	char kind;		// 'f' file, 'l' symbolic link, 'h' hard link
	std::string body;	// data or link target
	unsigned long sum;
	int mode;		// -1 where the member carries none
};

struct ParsedArchive {
	bool ok = false;	// well formed up to and including the trailer
	int trailer = 0;	// the trailer's value
	std::vector<ParsedMember> members;
};

inline ParsedArchive
parseArchive(const std::string &a, bool modes)
{
	ParsedArchive r;
	size_t at = 0;
	auto take = [&](size_t n, std::string &out) {
		if (at + n > a.size()) return false;
		out = a.substr(at, n);
		at += n;
		return true;
	};
	std::string f;
	if (!take(10, f) || f != (modes ? "VESK vm1.4" : "VESK v 1.4")) return r;
	for (;;) {
		if (!take(4, f)) return r;
		int len = std::atoi(f.c_str());
		if (len <= 0) {
			r.trailer = len;
			r.ok = at == a.size();
			return r;
		}
		ParsedMember m;
		if (!take(len, m.path) || !take(10, f)) return r;
		size_t blen;
		if (f.compare(0, 6, "SLNK00") == 0 || f.compare(0, 6, "HLNK00") == 0) {
			m.kind = f[0] == 'S' ? 'l' : 'h';
			blen = std::strtoul(f.substr(6).c_str(), 0, 10);
		} else {
			m.kind = 'f';
			blen = std::strtoul(f.c_str(), 0, 10);
		}
		if (!take(blen, m.body) || !take(10, f)) return r;
		m.sum = std::strtoul(f.c_str(), 0, 10);
		m.mode = -1;
		if (modes || m.kind == 'l') {
			if (!take(3, f)) return r;
			m.mode = (int)std::strtol(f.c_str(), 0, 8);
		}
		r.members.push_back(m);
	}
}

#endif
