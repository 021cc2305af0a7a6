/*
 * The room of the temporary root against what the unpack needs.
 */
#include <stdint.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "installer/owndata.h"
#include "installer/pieces.h"
#include "installer/space.h"

#define	MB	(1024 * 1024)
#define	TREE_BLOCK	4096	/* the build's block, of the tree's count */
#define	TMPFS	0x01021994	/* statfs's f_type of a tmpfs */

/*
 * What the fix-ups add to the tree beside a config file: quarvel/gnu/tmp
 * (the build counts the links). Beside the tree and the members: the
 * temporary directory's own block, and its inode with those of vesk.exe
 * and veskball (whose .zz file is gone before the tree comes).
 */
#define	FIXUP_BLOCKS	1
#define	FIXUP_INODES	1
#define	OWN_BLOCKS	1
#define	OWN_INODES	3

/*
 * The file system's own blocks: a directory of many names takes more
 * than the one block counted for it, a large file that lies in many
 * extents takes blocks to list them. On ext4 with 4 KiB blocks that came
 * to 10 and 15 blocks for trees of some 34,000 blocks and 10,000 and
 * 6,000 names; tmpfs takes none (nor any for a directory). A few blocks,
 * one for every MARGIN_NAMES names and one for every MARGIN_PART blocks
 * cover that many times over and still turn away no root that has room.
 */
#define	MARGIN_BLOCKS	4
#define	MARGIN_NAMES	64
#define	MARGIN_PART	256

uint64_t
member_data(const unsigned char *bytes, size_t length)
{
	uint32_t	csize, usize, after;
	uint64_t	sum = 0;
	size_t	off = 0, last = 0;

	if (length >= PIECE_HEAD && piece_head(bytes, &csize, &usize, &after)) {
		for (;;) {
			if (length - off < PIECE_HEAD + PIECE_TRAIL ||
			    !piece_head(bytes + off, &csize, &usize, &after) ||
			    csize < PIECE_HEAD + PIECE_TRAIL || csize > length - off) {
				return (SPACE_UNKNOWN);
			}
			/* the headers are a page or more each of the payload */
			own_release(bytes + last, off + csize - last);
			last = off;
			sum += usize;
			off += csize;
			if (after == 0) break;
		}
		return (off == length ? sum : SPACE_UNKNOWN);
	}
	/* gzip's smallest file: a header of 10 bytes, 2 of data, 8 more */
	if (length < 20 || bytes[0] != 0x1f || bytes[1] != 0x8b) {
		return (SPACE_UNKNOWN);
	}
	return (piece_get32(bytes + length - 4));
}

/* Bytes as whole blocks of unit bytes. */
static uint64_t
blocks(uint64_t bytes, uint64_t unit)
{
	return (bytes / unit + (bytes % unit != 0));
}

void
space_judge(const struct space_need *n, const struct statvfs *sv, int root,
    int links, struct space_verdict *v)
{
	uint64_t	unit = sv->f_frsize ? sv->f_frsize : sv->f_bsize;
	uint64_t	tree, vesk, early, late;
	uint64_t	inodes = n->tree_inodes + FIXUP_INODES + (n->config != 0);

	v->unit = unit;
	v->need = v->have = v->need_files = v->have_files = 0;
	v->short_blocks = v->short_files = 0;
	if (sv->f_blocks && unit && n->vesk != SPACE_UNKNOWN &&
	    n->ball != SPACE_UNKNOWN) {
		/* a block larger than the build's may waste one per name */
		tree = blocks((n->tree_blocks + FIXUP_BLOCKS) * TREE_BLOCK, unit);
		if (unit > TREE_BLOCK) tree += inodes;
		if (n->config) tree += blocks(n->config_size, unit);
		vesk = blocks(n->vesk, unit);
		early = vesk + blocks(n->vesk_zz, unit);
		late = vesk + blocks(n->ball, unit);
		if (blocks(n->ball_zz, unit) > tree) {
			late += blocks(n->ball_zz, unit);
		} else {
			late += tree;
		}
		v->need = (early > late ? early : late) + OWN_BLOCKS;
		v->need += MARGIN_BLOCKS + v->need / MARGIN_PART +
		    n->tree_inodes / MARGIN_NAMES;
		v->have = root ? sv->f_bfree : sv->f_bavail;
		v->short_blocks = v->need > v->have;
	}
	if (sv->f_files) {
		v->need_files = inodes + OWN_INODES + (links ? n->tree_links : 0);
		v->have_files = root ? sv->f_ffree : sv->f_favail;
		v->short_files = v->need_files > v->have_files;
	}
}

/* n blocks of unit bytes in MB, rounded up or down. */
static uint64_t
mb(uint64_t n, uint64_t unit, int up)
{
	uint64_t	rest = (n % MB) * unit;

	return ((n / MB) * unit + rest / MB + (up && rest % MB != 0));
}

int
space_report(FILE *f, const char *root, const struct space_verdict *v)
{
	if (!v->short_blocks && !v->short_files) return (0);
	if (v->short_blocks) {
		fprintf(f, "Not enough space in %s: the install needs %llu MB "
		    "and %llu MB are free.\n", root,
		    (unsigned long long)mb(v->need, v->unit, 1),
		    (unsigned long long)mb(v->have, v->unit, 0));
	}
	if (v->short_files) {
		fprintf(f, "Not enough space in %s: the install needs %llu files "
		    "and %llu more can be made.\n", root,
		    (unsigned long long)v->need_files,
		    (unsigned long long)v->have_files);
	}
	fputs("Set TMPDIR to a directory with more room.\n", f);
	return (1);
}

int
space_short(const char *root, const struct space_need *n)
{
	struct statvfs	sv;
	struct statfs	sf;
	struct space_verdict	v;
	int	tmpfs;

	if (statvfs(root, &sv)) return (0);
	tmpfs = statfs(root, &sf) == 0 && (unsigned long)sf.f_type == TMPFS;
	space_judge(n, &sv, geteuid() == 0, tmpfs, &v);
	return (space_report(stderr, root, &v));
}
