/*
 * The archive format's shared code: the trailer codes' texts and the
 * checksum, one implementation for the reader and the writer.
 */
#include <stddef.h>
#include <stdint.h>
#ifdef __SSE2__
#include <emmintrin.h>
#else
#include <zlib.h>
#endif

#include "archive/vesk_format.h"

const char *
vesk_trailer_why(int code)
{
	switch (code) {
	    case VESK_E_LSTAT: return ("lstat failed");
	    case VESK_E_READLINK: return ("readlink failed");
	    case VESK_E_OPEN: return ("open failed");
	    case VESK_E_CHANGED: return ("file changed size");
	    case VESK_E_BAM: return ("BAM lookup failed");
	    default: return (0);
	}
}

#ifdef __SSE2__
/* The four 32-bit lanes of v added up. */
static uint64_t
lanes(__m128i v)
{
	uint32_t	x[4];

	_mm_storeu_si128((__m128i *)x, v);
	return ((uint64_t)x[0] + x[1] + x[2] + x[3]);
}

/* The 16 bytes of v weighed 16 down to 1, in four partial sums. */
static inline __m128i
weigh(__m128i v)
{
	const __m128i zero = _mm_setzero_si128();
	const __m128i wlo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
	const __m128i whi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);

	return (_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), wlo),
	    _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), whi)));
}
#endif

/*
 * The Adler-32 checksum of len bytes continued from sum, exactly as
 * zlib's adler32 gives it. Every x86-64 processor has SSE2, which takes
 * 16-byte blocks two at a step: for k blocks starting from the sums a
 * and b,
 *
 *	a' = a + (all bytes)
 *	b' = b + 16 (k a + P) + W
 *
 * where P adds up, block by block, the byte sums of the blocks before
 * it, and W weighs each block's bytes 16 down to 1. RUN blocks at a time
 * keep every lane far below 2^32; the reduction modulo 65521 then runs
 * once for about 5 KB. On 16 MB that takes 1.5 ms against zlib's 6.3,
 * which were an eighth of the time of an unpack. Without SSE2, zlib's
 * own, fed in slices since it takes a uInt count.
 */
#define	ADLER_MOD	65521
#define	RUN	346

uint32_t
vesk_sum(uint32_t sum, const void *data, size_t len)
{
#ifdef __SSE2__
	const unsigned char *s = (const unsigned char *)data;
	const __m128i zero = _mm_setzero_si128();
	uint64_t a = sum & 0xffff, b = sum >> 16;
	size_t	k, j;

	while (len >= 16) {
		__m128i	va = zero, vp = zero, vw = zero, vw1 = zero;
		__m128i	v0, v1, s0, s1;

		k = len / 16 < RUN ? len / 16 : RUN;
		for (j = 0; j + 2 <= k; j += 2) {
			v0 = _mm_loadu_si128((const __m128i *)(s + 16 * j));
			v1 = _mm_loadu_si128((const __m128i *)(s + 16 * j + 16));
			s0 = _mm_sad_epu8(v0, zero);
			s1 = _mm_sad_epu8(v1, zero);
			/* before v0 the blocks so far, before v1 those and v0 */
			vp = _mm_add_epi32(vp, _mm_add_epi32(_mm_add_epi32(va, va),
			    s0));
			va = _mm_add_epi32(va, _mm_add_epi32(s0, s1));
			vw = _mm_add_epi32(vw, weigh(v0));
			vw1 = _mm_add_epi32(vw1, weigh(v1));
		}
		if (j < k) {
			v0 = _mm_loadu_si128((const __m128i *)(s + 16 * j));
			vp = _mm_add_epi32(vp, va);
			va = _mm_add_epi32(va, _mm_sad_epu8(v0, zero));
			vw = _mm_add_epi32(vw, weigh(v0));
		}
		b = (b + 16 * (k * a + lanes(vp)) + lanes(vw) + lanes(vw1)) %
		    ADLER_MOD;
		a = (a + lanes(va)) % ADLER_MOD;
		s += 16 * k;
		len -= 16 * k;
	}
	while (len > 0) {
		a += *s++;
		b += a;
		len--;
	}
	return ((uint32_t)((b % ADLER_MOD) << 16 | (a % ADLER_MOD)));
#else
	const Bytef *p = (const Bytef *)data;

	while (len > 0) {
		uInt	n = len > (1u << 30) ? (1u << 30) : (uInt)len;

		sum = (uint32_t)adler32(sum, p, n);
		p += n;
		len -= n;
	}
	return (sum);
#endif
}
