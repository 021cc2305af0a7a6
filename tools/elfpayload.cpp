/*
 * The payload section of an installer template replaced (elfpayload.h).
 * Every field is read and written byte by byte, in the file's own byte
 * order, at the offsets that the ELF format gives for its class, so that
 * one build of the tool serves every target, big-endian ones too.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tools/elfpayload.h"

/* Where the fields lie for one class of ELF file. */
struct elfclass {
	int	wide;		/* 64-bit */
	int	msb;		/* big-endian */
	/* file header */
	size_t	phoff, shoff, phentsize, phnum, shentsize, shnum, shstrndx;
	/* program header */
	size_t	p_type, p_offset, p_filesz, p_memsz;
	/* section header */
	size_t	sh_name, sh_offset, sh_size, sh_addralign;
};

// The values follow the order of struct elfclass. p_type and sh_name are 0 because they open their
// headers.
#define	ELF32(msb)	{ 0, msb, 28, 32, 42, 44, 46, 48, 50, \
			  0, 4, 16, 20, \
			  0, 16, 20, 32 }
#define	ELF64(msb)	{ 1, msb, 32, 40, 54, 56, 58, 60, 62, \
			  0, 8, 32, 40, \
			  0, 24, 32, 48 }

/* By class (1, 2) less one, then by byte order (1, 2) less one. */
static const struct elfclass	CLASSES[2][2] = {
	{ ELF32(0), ELF32(1) }, { ELF64(0), ELF64(1) }
};

#define	PT_LOAD_	1
#define	SHT_NOBITS_	8

// The n-byte field at p, built from its most significant byte down: the bytes 12 34 (hex) give
// 0x1234 when msb is set and 0x3412 when it is not. The caller checks that the bytes are in range.
static uint64_t
get(const struct elfclass *c, const unsigned char *p, int n)
{
	uint64_t	v = 0;

	for (int i = 0; i < n; i++) v = v << 8 | p[c->msb ? i : n - 1 - i];
	return (v);
}

// The inverse of get: stores the lowest byte of v first, from the end of the field when msb is
// set. Bits of v beyond n bytes are dropped.
static void
put(const struct elfclass *c, unsigned char *p, int n, uint64_t v)
{
	for (int i = 0; i < n; i++, v >>= 8) p[c->msb ? n - 1 - i : i] =
	    (unsigned char)v;
}

/* An address-sized field: 8 bytes in the 64-bit class, 4 in the other. */
#define	ADDR(c)	((c)->wide ? 8 : 4)

/* What elf_put_payload finds in the template. */
struct found {
	const struct elfclass	*c;
	uint64_t	phoff, shoff;
	unsigned	phentsize, phnum, shentsize, shnum;
	// Both indexes stay valid in the output, since entries are changed in place and none is added
	// or removed.
	unsigned	sec;		/* the payload section's index */
	uint64_t	sec_off, sec_end;
	unsigned	seg;		/* the segment it ends */
};

static int
header(const unsigned char *img, size_t len, const struct elfclass **c,
    const char **why)
{
	// 64 bytes is the whole file header of the 64-bit class (the 32-bit one has 52), so header
	// fields can be read after this without another length check.
	if (len < 64 || memcmp(img, "\177ELF", 4)) {
		*why = "not an ELF file";
		return (-1);
	}
	if (img[4] != 1 && img[4] != 2) {
		*why = "an ELF file of an unknown class";
		return (-1);
	}
	if (img[5] != 1 && img[5] != 2) {
		*why = "an ELF file of an unknown byte order";
		return (-1);
	}
	*c = &CLASSES[img[4] - 1][img[5] - 1];
	return (0);
}

int
elf_machine(const unsigned char *img, size_t len, const char **why)
{
	const struct elfclass	*c;

	if (header(img, len, &c, why)) return (-1);
	// e_machine lies before the first address-sized field, so its offset is 18 in both classes.
	return ((int)get(c, img + 18, 2));
}

// Fills f from the template and checks all that elf_put_payload relies on; img is only read. The
// offsets in f are file offsets, not addresses.
static int
find(const unsigned char *img, size_t len, struct found *f, const char **why)
{
	const struct elfclass	*c;
	const unsigned char	*sh, *names;
	uint64_t	names_off, names_size, end, best = 0;
	int	have = 0;

	memset(f, 0, sizeof(*f));
	if (header(img, len, &f->c, why)) return (-1);
	c = f->c;
	f->phoff = get(c, img + c->phoff, ADDR(c));
	f->shoff = get(c, img + c->shoff, ADDR(c));
	f->phentsize = (unsigned)get(c, img + c->phentsize, 2);
	f->phnum = (unsigned)get(c, img + c->phnum, 2);
	f->shentsize = (unsigned)get(c, img + c->shentsize, 2);
	f->shnum = (unsigned)get(c, img + c->shnum, 2);
	unsigned	strndx = (unsigned)get(c, img + c->shstrndx, 2);

	// An entry must reach past the last field read from it; larger ones are fine, as the tables
	// are stepped by the entry size. Each offset is compared with len before it is subtracted, so
	// the difference cannot wrap. strndx >= shnum also refuses an empty section table.
	if (f->phentsize < c->p_memsz + ADDR(c) ||
	    f->shentsize < c->sh_addralign + ADDR(c) ||
	    f->phoff > len || f->phnum * (uint64_t)f->phentsize > len - f->phoff ||
	    f->shoff > len || f->shnum * (uint64_t)f->shentsize > len - f->shoff ||
	    strndx >= f->shnum) {
		*why = "damaged ELF headers";
		return (-1);
	}
	names = img + f->shoff + (uint64_t)strndx * f->shentsize;
	names_off = get(c, names + c->sh_offset, ADDR(c));
	names_size = get(c, names + c->sh_size, ADDR(c));
	if (names_off > len || names_size > len - names_off) {
		*why = "damaged ELF section names";
		return (-1);
	}
	for (unsigned i = 0; i < f->shnum; i++) {
		sh = img + f->shoff + (uint64_t)i * f->shentsize;
		uint64_t	n = get(c, sh + c->sh_name, 4);

		// sizeof counts the closing NUL, so a longer name that merely starts with .qvpayload does
		// not match. n has 32 bits at most, so the 64-bit sum cannot wrap.
		if (n + sizeof(".qvpayload") > names_size ||
		    memcmp(img + names_off + n, ".qvpayload",
		    sizeof(".qvpayload"))) {
			continue;
		}
		// The search goes on after a match: of several sections with this name, the last one
		// counts.
		f->sec = i;
		f->sec_off = get(c, sh + c->sh_offset, ADDR(c));
		f->sec_end = f->sec_off + get(c, sh + c->sh_size, ADDR(c));
		have = 1;
	}
	// An end below the start means that the offset plus the size wrapped around.
	if (!have || f->sec_off > f->sec_end || f->sec_end > len) {
		*why = "no .qvpayload section";
		return (-1);
	}
	/* the loaded segment that ends last in the file must end with it */
	have = 0;
	for (unsigned i = 0; i < f->phnum; i++) {
		const unsigned char	*ph = img + f->phoff +
		    (uint64_t)i * f->phentsize;

		if (get(c, ph + c->p_type, 4) != PT_LOAD_) continue;
		end = get(c, ph + c->p_offset, ADDR(c)) +
		    get(c, ph + c->p_filesz, ADDR(c));
		// On a tie the earlier segment is kept.
		if (!have || end > best) {
			best = end;
			f->seg = i;
			have = 1;
		}
	}
	const unsigned char	*ph = img + f->phoff + (uint64_t)f->seg * f->phentsize;

	// The file and memory sizes must be equal, as a zero-filled tail in memory would lie where the
	// longer section goes. The program headers must end before the section, so they keep their
	// place in the copy.
	if (!have || best != f->sec_end ||
	    get(c, ph + c->p_offset, ADDR(c)) > f->sec_off ||
	    get(c, ph + c->p_filesz, ADDR(c)) !=
	    get(c, ph + c->p_memsz, ADDR(c)) ||
	    f->phoff + f->phnum * (uint64_t)f->phentsize > f->sec_off) {
		*why = "the .qvpayload section does not end the last loaded "
		    "segment";
		return (-1);
	}
	return (0);
}

int
elf_check(const unsigned char *img, size_t len, const char **why)
{
	struct found	f;

	return (find(img, len, &f, why));
}

int
elf_put_payload(const unsigned char *img, size_t len,
    const unsigned char *sec, size_t seclen, struct elfout *out,
    const char **why)
{
	struct found	f = {};
	const struct elfclass	*c;
	uint64_t	align = 16, from, to, delta, v;
	unsigned char	*o, *p;

	// Cleared first, so after a failure the caller finds a null pointer and no length.
	out->bytes = 0;
	out->len = 0;
	if (find(img, len, &f, why)) return (-1);
	c = f.c;
	/* what follows keeps its alignment: the largest one among it */
	for (unsigned i = 0; i < f.shnum; i++) {
		const unsigned char	*sh = img + f.shoff + (uint64_t)i * f.shentsize;

		if (i == f.sec || get(c, sh + c->sh_offset, ADDR(c)) < f.sec_end) {
			continue;
		}
		v = get(c, sh + c->sh_addralign, ADDR(c));
		// Only powers of two up to 4096 count; others leave align as it is.
		if (v > align && v <= 4096 && !(v & (v - 1))) align = v;
	}
	from = f.sec_end;
	to = f.sec_off + seclen;
	// Rounds up to the next offset with the same remainder as from. With a section at 256 of 48
	// bytes, 1000 new bytes and align 16, from is 304 and to goes from 1256 to 1264. Adding align
	// keeps the difference from going below zero.
	to += (from - to % align + align) % align;	/* to = from (mod align) */
	if (to < f.sec_off + seclen) to += align;
	// For shorter contents this wraps, and adding it to an offset wraps back to the right smaller
	// value.
	delta = to - from;
	if (!(o = (unsigned char *)malloc(len - from + to))) {
		*why = "out of memory";
		return (-1);
	}
	memcpy(o, img, f.sec_off);
	memcpy(o + f.sec_off, sec, seclen);
	// The padding before the moved bytes is zeroed, so the output does not depend on what malloc
	// returned.
	memset(o + f.sec_off + seclen, 0, to - f.sec_off - seclen);
	memcpy(o + to, img + from, len - from);

	if (f.shoff >= from) put(c, o + c->shoff, ADDR(c), f.shoff + delta);
	uint64_t	shoff = f.shoff >= from ? f.shoff + delta : f.shoff;

	// The headers are patched in the copy, where they still hold the template's offsets until
	// changed here.
	for (unsigned i = 0; i < f.shnum; i++) {
		p = o + shoff + (uint64_t)i * f.shentsize;
		v = get(c, p + c->sh_offset, ADDR(c));
		if (i == f.sec) {
			// The size leaves out the padding: 1000 in the example above, not 1008.
			put(c, p + c->sh_size, ADDR(c), seclen);
		} else if (v >= from && (v > from ||
		    get(c, p + 4, 4) != SHT_NOBITS_)) {
			// A SHT_NOBITS_ section starting exactly at from has no bytes in the file and stays
			// there. Its type is at byte 4 in both classes.
			put(c, p + c->sh_offset, ADDR(c), v + delta);
		}
	}
	for (unsigned i = 0; i < f.phnum; i++) {
		p = o + f.phoff + (uint64_t)i * f.phentsize;
		v = get(c, p + c->p_offset, ADDR(c));
		if (i == f.seg) {
			// The segment still starts at v and now ends with the new contents: 256 - 0 + 1000 =
			// 1256 for one that starts at offset 0.
			put(c, p + c->p_filesz, ADDR(c), f.sec_off - v + seclen);
			put(c, p + c->p_memsz, ADDR(c), f.sec_off - v + seclen);
		} else if (v >= from) {
			put(c, p + c->p_offset, ADDR(c), v + delta);
		}
	}
	out->bytes = o;
	out->len = len - from + to;
	return (0);
}
