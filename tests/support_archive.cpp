// The archive pieces of what the tests share: archives made in memory by
// the writer, and the archive tool's options; see support.h.
#include "tests/support.h"

#include <stdio.h>
#include <stdlib.h>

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

}  // namespace qvtest
