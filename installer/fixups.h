/*
 * The installer's dealings with an existing installation and the
 * completion of the tree that the archive tool unpacked.
 *
 * find_installed asks the qv on the user's PATH for its installation and
 * returns that directory as a new heap string for the caller to free, or
 * null for none; every failure means none and prints nothing of its own.
 * Each answer ("qv bin", then "qv pwd" of that) counts only as a single
 * line naming the full path of a directory that holds an executable qv;
 * the statuses are not looked at. Call it while PATH is still the user's.
 *
 * make_symlinks, carry_config and make_gnu_tmp run with the temporary
 * directory as the working directory and leave it so. They report nothing
 * to the caller: what cannot be done is skipped (filecopy prints its own
 * failures). The only fatal failure is a change of directory: must_chdir
 * reports it through my_perror ("extractor", FIXUPS_AT_CHDIR, the path)
 * and ends the installer with status 1. Every change of directory goes
 * through it.
 */
#ifndef QV_FIXUPS_H
#define QV_FIXUPS_H

#define	FIXUPS_AT_CHDIR	406	/* must_chdir's report */

void	must_chdir(const char *dir);
char	*find_installed(void);
/* quarvel/symlinks: "target|link path" lines, links relative to quarvel/ */
void	make_symlinks(void);
void	carry_config(const char *installed);	/* its config, its mode kept */
void	make_gnu_tmp(void);

#endif
