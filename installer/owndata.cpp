/*
 * The program's own read-only data: where its segments lie, and giving
 * back the pages of a part of them.
 */
#include <sys/auxv.h>
#include <sys/mman.h>
#include <link.h>
#include <stdint.h>
#include <unistd.h>

#include "installer/owndata.h"

/*
 * The read-only segment's bytes from the file that hold the n bytes at
 * p, as [*from, *to): 1, or 0 when there is none. The segments'
 * addresses are those of the program headers plus the load bias, which
 * the headers' own entry tells (a program without one is loaded where
 * its headers say).
 */
static int
segment(const unsigned char *p, size_t n, uintptr_t *from, uintptr_t *to)
{
	const ElfW(Phdr)	*ph = (const ElfW(Phdr) *)getauxval(AT_PHDR);
	unsigned long	i, nph = getauxval(AT_PHNUM);
	uintptr_t	bias = 0, at = (uintptr_t)p, start;

	if (!ph) return (0);
	for (i = 0; i < nph; i++) {
		if (ph[i].p_type == PT_PHDR) {
			bias = (uintptr_t)ph - ph[i].p_vaddr;
		}
	}
	for (i = 0; i < nph; i++) {
		if (ph[i].p_type != PT_LOAD || (ph[i].p_flags & PF_W)) continue;
		start = bias + ph[i].p_vaddr;
		if (at >= start && n <= ph[i].p_filesz &&
		    at - start <= ph[i].p_filesz - n) {
			*from = start;
			*to = start + ph[i].p_filesz;
			return (1);
		}
	}
	return (0);
}

/*
 * The pages go whole, but only those that lie wholly in the segment's
 * bytes: the first and last page of a segment may be another one's too.
 */
void
own_release(const unsigned char *p, size_t n)
{
	long	ps = sysconf(_SC_PAGESIZE);
	uintptr_t	page = ps > 0 ? (uintptr_t)ps : 0;
	uintptr_t	from, to, lo, hi;

	if (!n || !page || (page & (page - 1)) || !segment(p, n, &lo, &hi)) {
		return;
	}
	lo = (lo + page - 1) & ~(page - 1);
	hi &= ~(page - 1);
	from = (uintptr_t)p & ~(page - 1);
	to = ((uintptr_t)p + n + page - 1) & ~(page - 1);
	if (from < lo) from = lo;
	if (to > hi) to = hi;
	if (from < to) (void)madvise((void *)from, to - from, MADV_DONTNEED);
}
