// The formatter against this machine's C library, and its buffer and
// stream contracts.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include "utils/format.h"

// The formatter against this machine's C library, conversion by
// conversion: the same text and the same length.
static void
vsame(const char *fmt, va_list ap)
{
	char	ours[256], theirs[256];
	va_list	aq;

	va_copy(aq, ap);
	int n = vformat(ours, sizeof(ours), fmt, ap);
	int m = vsnprintf(theirs, sizeof(theirs), fmt, aq);
	va_end(aq);
	EXPECT_EQ(n, m) << "format \"" << fmt << "\"";
	EXPECT_STREQ(ours, theirs) << "format \"" << fmt << "\"";
}

static void
same(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void
same(const char *fmt, ...)
{
	va_list	ap;

	va_start(ap, fmt);
	vsame(fmt, ap);
	va_end(ap);
}

// As same, for ints given to the lengths shorter than int (which is how
// a short or a char arrives anyway), to see them cut down as the C
// library cuts them; unchecked, as a compiler's format check wants the
// narrower type.
static void
sameNarrowed(const char *fmt, ...)
{
	va_list	ap;

	va_start(ap, fmt);
	vsame(fmt, ap);
	va_end(ap);
}

TEST(Vformat, asTheCLibrary)
{
	same("plain text, no conversion");
	same("%s|%10s|%-10s|%.3s|%8.2s|%-*s|%.*s", "abc", "abc", "abc",
	    "abcdef", "abcdef", 6, "ab", 2, "abcdef");
	const char *volatile none = 0;
	same("%s|%.3s", none, none);
	same("%c|%3c|%-3c|%%", 'x', 'y', 'z');
	same("%d %i %d %d %+d % d %+d", 0, 42, -42, INT_MIN, 5, 5, -5);
	same("%5d|%-5d|%05d|%05d|%.3d|%8.3d|%-8.3d|%.0d|%.0d", 42, 42, 42,
	    -42, 7, -7, 7, 0, 3);
	same("%*d|%*d|%.*d|%.*d", 6, 1, -6, 1, 4, 1, -1, 0);
	same("%u %u %o %#o %#o %#.0o %#.5o %x %X %#x %#X %#x %#08x", 0u,
	    UINT_MAX, 8u, 8u, 0u, 0u, 8u, 255u, 255u, 255u, 255u, 0u, 255u);
	same("%ld %lu %lld %llu %lld %lx", LONG_MIN, ULONG_MAX, LLONG_MIN,
	    ULLONG_MAX, 0LL, (unsigned long)-1);
	sameNarrowed("%hd %hu %hhd %hhu %hx", 70000, 70000, 300, 300, 0x12345);
	same("%zu %zd %jd %ju %td", (size_t)-1, (ssize_t)-3, (intmax_t)-4,
	    (uintmax_t)5, (ptrdiff_t)-6);
	same("%010llu %04llu %03llo %4lld %04lld %010u %4d", 123ULL,
	    12345ULL, 0755ULL, -3LL, -3LL, 99u, -1);
	same("%p %p %20p %-20p|", (void *)0x1234, (void *)0, (void *)0x10,
	    (void *)0);
}

TEST(Vformat, cutToTheBuffer)
{
	// vsnprintf's contract: the whole length back, the text cut to the
	// buffer and ended, nothing written for size 0
	const char *want = "value 12345 and ok";
	for (size_t size = 0; size <= strlen(want) + 2; size++) {
		char	buf[32];

		memset(buf, '#', sizeof(buf));
		int n = [&](const char *fmt, ...) {
			va_list	ap;

			va_start(ap, fmt);
			int r = vformat(buf, size, fmt, ap);
			va_end(ap);
			return (r);
		}("value %d and %s", 12345, "ok");
		EXPECT_EQ(n, (int)strlen(want));
		if (size == 0) {
			EXPECT_EQ(buf[0], '#');
			continue;
		}
		EXPECT_EQ(std::string(buf), std::string(want).substr(0, size - 1));
		EXPECT_EQ(buf[size], '#') << "wrote past the buffer at " << size;
	}
}

static int
tofile(FILE *f, const char *fmt, ...)
{
	va_list	ap;

	va_start(ap, fmt);
	int n = vformatf(f, fmt, ap);
	va_end(ap);
	return (n);
}

TEST(Vformat, streamsAndOddConversions)
{
	// longer than the formatter's own buffer: written whole, in order
	std::string big(3000, 'a');
	big[1000] = 'b';
	FILE *f = tmpfile();
	ASSERT_TRUE(f);
	EXPECT_EQ(tofile(f, "<%s|%5000d>", big.c_str(), 7), 3000 + 5003);
	rewind(f);
	std::string got(9000, 0);
	got.resize(fread(got.data(), 1, got.size(), f));
	fclose(f);
	EXPECT_EQ(got, "<" + big + "|" + std::string(4999, ' ') + "7>");

	// a failed write is -1
	f = fopen("/dev/full", "w");
	ASSERT_TRUE(f);
	setvbuf(f, 0, _IONBF, 0);
	EXPECT_EQ(tofile(f, "%s", "x"), -1);
	fclose(f);

	// what it does not take is copied out and its argument skipped,
	// so that the rest stays right; %m is errtext's
	char	buf[128];
	auto fmt = [&](const char *fmt, ...) {
		va_list	ap;

		va_start(ap, fmt);
		vformat(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		return (std::string(buf));
	};
	EXPECT_EQ(fmt("%f|%.2e|%d|%Lg|%s", 1.5, 2.5, 7, (long double)1, "ok"),
	    "%f|%.2e|7|%Lg|ok");
	EXPECT_EQ(fmt("%y %d %", 3), "%y 3 %");
	errno = EIO;
	EXPECT_EQ(fmt("%m"), "Input/output error");
}
