/*
 * The field conversions (vesk_fields.h). The blanks are the C library's
 * isspace set in the C locale, spelt out, so no locale can change them.
 */
#include "archive/vesk_fields.h"
#include "archive/vesk_format.h"

static int
blank(char c)
{
	return (c == ' ' || c == '\t' || c == '\n' || c == '\v' ||
	    c == '\f' || c == '\r');
}

int
scan_int(const char *f, int w)
{
	int	i = 0, neg = 0, v = 0, any = 0;

	while (i < w && blank(f[i])) i++;
	if (i < w && (f[i] == '+' || f[i] == '-')) neg = (f[i++] == '-');
	for (; i < w && f[i] >= '0' && f[i] <= '9'; i++, any = 1) {
		v = v * 10 + (f[i] - '0');
	}
	return (any ? (neg ? -v : v) : 0);
}

uint32_t
scan_sum(const char *f)
{
	int	i = 0, neg = 0;
	uint64_t v = 0;

	while (i < VESK_SUM_W && blank(f[i])) i++;
	if (i < VESK_SUM_W && (f[i] == '+' || f[i] == '-')) {
		neg = (f[i++] == '-');
	}
	for (; i < VESK_SUM_W && f[i] >= '0' && f[i] <= '9'; i++) {
		v = v * 10 + (uint64_t)(f[i] - '0');
	}
	return ((uint32_t)(neg ? 0 - v : v));
}

int
scan_strict(const char *f, int w, int base, uint64_t *v)
{
	int	i = 0;
	uint64_t n = 0;

	while (i < w && f[i] == ' ') i++;
	if (i == w) return (-1);
	for (; i < w; i++) {
		if (f[i] < '0' || f[i] >= '0' + base) return (-1);
		n = n * (uint64_t)base + (uint64_t)(f[i] - '0');
	}
	*v = n;
	return (0);
}
