/*
 * Writing one payload member out of the installer's own data.
 *
 * extract_member writes the compressed bytes to dir/name.zz, decompresses
 * that file into dir/name (mode 0755 under the umask) and removes the
 * .zz file again. The caller keeps every argument; when bytes lie in the
 * program's own read-only data, the pages that hold them are given back
 * once they are written (they read the same, from the program's file, if
 * they are touched again). The result is that of the removal
 * (smartUnlink): 0, or -1 after its report.
 *
 * Every other failure ends the installer with status 1 after one report
 * through my_perror, source "extractor", at one of the lines below: the
 * .zz file's (421, 426, 431, with its path) or the output's (436, 441,
 * 446, with the output's path). Nothing already written is removed then.
 * A member that cannot be decompressed whole never passes for extracted;
 * when its data is damaged (EXTRACT_AT_DAMAGED, with EIO), the line "This
 * installer is damaged: download it again." follows the report.
 *
 * payload_intact returns when the program's own file is as long as its
 * loaded segments need. A shorter one, a copy of the installer cut short,
 * ends the installer with status 1 after "This installer is damaged (N
 * of M bytes): download it again." on stderr, N the file's size and M
 * the size it must have. It reads none of the payload, nor anything of
 * the file but its size, so main calls it first of all: in the builds
 * that start with the C library's entry (dynamically linked ones). The
 * static installer's own entry makes the same check before the C
 * library starts (installer/entry.h), also for a copy cut before its
 * payload, and main then leaves it out.
 */
#ifndef QV_EXTRACT_H
#define QV_EXTRACT_H

/* The lines of extract_member's reports. */
#define	EXTRACT_AT_ZZ_CREATE	421	/* creating the .zz file */
#define	EXTRACT_AT_ZZ_WRITE	426	/* writing the member into it */
#define	EXTRACT_AT_ZZ_CLOSE	426	/* closing it after the write */
#define	EXTRACT_AT_ZZ_OPEN	431	/* opening it again to read */
#define	EXTRACT_AT_ZZ_GZOPEN	431	/* zlib's reader on it not starting */
#define	EXTRACT_AT_OUT_CREATE	436	/* creating the output */
#define	EXTRACT_AT_OUT_WRITE	441	/* writing decompressed data to it */
#define	EXTRACT_AT_OUT_CLOSE	441	/* closing it */
#define	EXTRACT_AT_DAMAGED	446	/* damaged data (EIO), and the advice */
#define	EXTRACT_AT_ZZ_READ	446	/* reading the .zz file back */
#define	EXTRACT_AT_NOMEM	446	/* no memory to decompress (ENOMEM) */
#define	EXTRACT_AT_ZRESET	446	/* zlib not reset for a member (EIO) */

int	extract_member(const char *name, const unsigned char *bytes,
	    unsigned int length, const char *dir);
void	payload_intact(void);

#endif
