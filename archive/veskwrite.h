/*
 * Archive writer: produces the byte stream that vesk -i and -p read, in
 * the layout of archive/vesk_format.h, for the packing tools and tests.
 * A writer is a plain record naming its sink (a stdio stream or a
 * descriptor) and its variant; the caller owns both and closes them.
 * Every call writes whole fields: the magic, one member, or a trailer.
 *
 * Results: 0 for success; -1 with errno set when an argument does not
 * fit the format (nothing is written then, so the archive stays intact)
 * or when the sink fails (the archive is then unusable); VW_CHANGED from
 * vw_file_fd when its source ends early (see there).
 */
#ifndef QV_VESKWRITE_H
#define QV_VESKWRITE_H

#include <stdint.h>
#include <stdio.h>

#include "archive/vesk_format.h"

#define	VW_PLAIN	0	/* magic VESK_MAGIC_PLAIN */
#define	VW_MODES	1	/* magic VESK_MAGIC_MODES: with file modes */
#define	VW_CHUNK	4096	/* bytes per read when streaming a descriptor */
#define	VW_CHANGED	(-VESK_E_CHANGED)	/* "file changed size" */

struct vwriter {
	FILE	*fp;		/* sink stream, or null to write to fd */
	int	fd;
	int	modes;		/* VW_PLAIN or VW_MODES */
};

void	vw_stream(struct vwriter *w, FILE *fp, int modes);
void	vw_fd(struct vwriter *w, int fd, int modes);

/* The magic of the writer's variant: the first bytes of every archive. */
int	vw_header(struct vwriter *w);

/*
 * Members. A path has 1 to VESK_MAXNAME bytes, a link target as many;
 * only the bits 0777 of a mode are stored, and only where the variant
 * and kind carry a mode field (files in the modes variant, symbolic
 * links always, hard links in the modes variant).
 */
int	vw_file(struct vwriter *w, const char *path, const void *data,
	    uint32_t len, int mode);
/*
 * A file of len bytes read from fd in VW_CHUNK pieces, checksummed as it
 * streams. When fd yields fewer bytes, the member is padded with zeros
 * to its announced length and given a checksum that cannot match, so
 * that no reader takes it for good, and the result is VW_CHANGED: end
 * the archive with vw_end(w, VW_CHANGED).
 */
int	vw_file_fd(struct vwriter *w, const char *path, int fd, uint32_t len,
	    int mode);
int	vw_symlink(struct vwriter *w, const char *path, const char *target,
	    int mode);
int	vw_hardlink(struct vwriter *w, const char *path, const char *target,
	    int mode);

/* The continuation trailer and a fresh magic: a new archive follows. */
int	vw_continue(struct vwriter *w);
/*
 * The trailer: 0 for a normal end, else a trailer code (VESK_E_*),
 * written negated ("%4d"); 2 and -2 both give "  -2". Codes beyond
 * VESK_CODE_MAX do not fit the field, and VESK_CONTINUE means
 * continuation (vw_continue): both refused.
 */
int	vw_end(struct vwriter *w, int error);

/* The format's checksum, vesk_sum: Adler-32 with both sums started at 0. */
uint32_t	vw_sum(uint32_t sum, const void *data, size_t len);

#endif
