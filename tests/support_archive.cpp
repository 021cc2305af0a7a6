// The archive pieces of what the tests share: archives made in memory by
// the writer, and the archive tool's options; see support.h.
#include "tests/support.h"

#include <stdio.h>
#include <stdlib.h>

#include <zlib.h>

#include "archive/vesk.h"
#include "archive/veskwrite.h"

namespace qvtest {

std::string
archive(int modes, const std::function<void(vwriter *)> &add, int trailer)
{
	char *buf = 0;
	size_t len = 0;
	FILE *fp = open_memstream(&buf, &len);
	vwriter w;

	if (!fp) {
		ADD_FAILURE() << "open_memstream failed";
		return ("");
	}
	vw_stream(&w, fp, modes);
	EXPECT_EQ(vw_header(&w), 0);
	add(&w);
	if (trailer != NOTRAILER) {
		EXPECT_EQ(vw_end(&w, trailer), 0);
	}
	fclose(fp);
	std::string s(buf, len);
	free(buf);
	return (s);
}

struct opts *
freshOpts()
{
	struct opts *o = (struct opts *)calloc(1, sizeof(*o));
	if (!o) {
		ADD_FAILURE() << "calloc failed";
		abort();
	}
	o->newline = '\n';
	o->recurse = 1;
	o->prefix = (char *)"";
	return (o);
}

// What a series of gzip members inflates to; false when it does not.
static bool
inflated(const std::string &gz, std::string *out)
{
	z_stream z = {};
	unsigned char buf[65536];
	int rc = Z_STREAM_END;

	if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return (false);
	z.next_in = (unsigned char *)gz.data();
	z.avail_in = (uInt)gz.size();
	out->clear();
	while (z.avail_in > 0) {
		if (rc == Z_STREAM_END && inflateReset(&z) != Z_OK) break;
		z.next_out = buf;
		z.avail_out = sizeof(buf);
		rc = inflate(&z, Z_NO_FLUSH);
		out->append((char *)buf, sizeof(buf) - z.avail_out);
		if (rc != Z_OK && rc != Z_STREAM_END) break;
	}
	inflateEnd(&z);
	return (rc == Z_STREAM_END && z.avail_in == 0);
}

size_t
damaging(const std::string &gz, size_t off, unsigned char mask)
{
	std::string good, got;

	if (!inflated(gz, &good)) return (std::string::npos);
	for (; off < gz.size(); off++) {
		std::string bad = gz;
		bad[off] ^= mask;
		if (!inflated(bad, &got) || got != good) return (off);
	}
	return (std::string::npos);
}

}  // namespace qvtest
