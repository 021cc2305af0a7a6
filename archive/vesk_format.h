/*
 * The archive format, for its reader (vesk) and its writer (veskwrite,
 * mkvesk): the constants both sides must agree on and the checksum they
 * both compute. This header depends on nothing else of either side; a
 * change here changes the format, so every value is part of it.
 *
 * An archive is fixed-width text fields with nothing between them:
 *
 *	magic		VESK_MAGIC_W bytes: VESK_MAGIC_PLAIN or VESK_MAGIC_MODES
 *	members, each:
 *	  length	VESK_LEN_W bytes, "%04d": the path's bytes, 1 to
 *			VESK_MAXNAME
 *	  path		that many bytes
 *	  kind		VESK_KIND_W bytes: "%010u", a file's data length;
 *			or a link tag (VESK_TAG_W bytes, VESK_TAG_SYMLINK or
 *			VESK_TAG_HARDLINK) and the target's length, "%04d"
 *	  body		the data, or the link target
 *	  checksum	VESK_SUM_W bytes, "%010u": vesk_sum of the body
 *	  mode		VESK_MODE_W bytes, "%03o": the bits 0777, for files and
 *			hard links in the modes variant, for symbolic links
 *			always
 *	trailer		VESK_LEN_W bytes, "%4d": 0 for a complete archive,
 *			else the negated trailer code of what went wrong;
 *			-VESK_CONTINUE is followed by a fresh magic
 *
 * The rules: the magic says whether files carry their mode; a reader
 * takes nothing on trust from the fields (see the reader's own header).
 */
#ifndef QV_VESK_FORMAT_H
#define QV_VESK_FORMAT_H

#include <stddef.h>
#include <stdint.h>

/* The magics: the first bytes of every archive, of each variant. */
#define	VESK_MAGIC_PLAIN	"VESK v 1.4"
#define	VESK_MAGIC_MODES	"VESK vm1.4"	/* files carry their mode */

/* Field widths, in bytes. */
#define	VESK_MAGIC_W	10
#define	VESK_LEN_W	4	/* a path's or link target's length; trailer */
#define	VESK_KIND_W	10	/* a file's length, or a tag and a length */
#define	VESK_TAG_W	6	/* the link tags, at the start of kind */
#define	VESK_SUM_W	10
#define	VESK_MODE_W	3
#define	VESK_MAXNAME	1023	/* path and link-target bytes at most */

/* The kind tags of links: VESK_TAG_W bytes, then a VESK_LEN_W length. */
#define	VESK_TAG_SYMLINK	"SLNK00"
#define	VESK_TAG_HARDLINK	"HLNK00"

/*
 * Trailer codes, written negated. The writer ends with the code of the
 * cause of a failure, so that a reader sees an incomplete archive instead
 * of a short good one; vesk_trailer_why gives the reader's text for a
 * code. Codes beyond VESK_CODE_MAX do not fit the field.
 */
#define	VESK_E_OTHER	1	/* anything else: no text of its own */
#define	VESK_E_LSTAT	2	/* "lstat failed" */
#define	VESK_E_READLINK	3	/* "readlink failed" */
#define	VESK_E_OPEN	4	/* "open failed" */
#define	VESK_E_CHANGED	5	/* "file changed size" */
#define	VESK_E_BAM	6	/* "BAM lookup failed" */
#define	VESK_CONTINUE	7	/* not an error: a new archive follows */
#define	VESK_CODE_MAX	999

/* What trailer code (positive) means, or null for a code with no text. */
const char	*vesk_trailer_why(int code);

/*
 * The checksum: Adler-32 of len bytes with both sums started at 0, and
 * continued from sum, a result of an earlier call, for the bytes that
 * follow (vesk_sum(vesk_sum(0, a), b) is the sum of a and b).
 */
uint32_t	vesk_sum(uint32_t sum, const void *data, size_t len);

#endif
