/*
 * Writing one payload member out of the installer's own data.
 *
 * extract_member writes the compressed bytes to dir/name.zz, decompresses
 * that file into dir/name (mode 0755 under the umask) and removes the
 * .zz file again. The caller keeps every argument. The result is that of
 * the removal (smartUnlink): 0, or -1 after its report.
 *
 * Every other failure ends the installer with status 1 after one report
 * through my_perror, source "extractor": creating, writing or opening the
 * .zz file (421, 426, 431, with its path), creating the output, writing
 * decompressed data or a damaged member (436, 441, 446, with the output's
 * path). Nothing already written is removed then. A member that cannot
 * be decompressed whole never passes for extracted; when its data is
 * damaged (446 with EIO), the line "This installer is damaged: download
 * it again." follows the report.
 *
 * payload_intact returns when the program's own file is as long as its
 * loaded segments need. A shorter one, a copy of the installer cut short,
 * ends the installer with status 1 after "This installer is damaged (N
 * of M bytes): download it again." on stderr, N the file's size and M
 * the size it must have. It reads none of the payload, nor anything of
 * the file but its size, so main calls it first of all.
 */
#ifndef QV_EXTRACT_H
#define QV_EXTRACT_H

int	extract_member(const char *name, const unsigned char *bytes,
	    int length, const char *dir);
void	payload_intact(void);

#endif
