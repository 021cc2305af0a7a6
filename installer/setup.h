/*
 * The installer's setting: where its temporary directory goes, whether a
 * display is there, making that directory safely and removing it.
 *
 * tmp_root returns TMPDIR as a new heap string for the caller to free,
 * made full when it is relative, or "/tmp" when TMPDIR is unset or empty;
 * null with errno ENAMETOOLONG when a relative TMPDIR has no full name
 * that fits MAXPATH bytes.
 *
 * make_tmpdir creates dir with mode 0700, or accepts one that is already
 * there only when it is a real directory (no link) owned by the effective
 * user and writable by nobody else: anyone else could have planted it and
 * changed what runs from it. 0, or -1 with errno (EEXIST for a name that
 * is not acceptable); nothing is printed and nothing is changed.
 *
 * tmp_root_problem says why a temporary root (a full name without links)
 * may not hold the temporary directory, or returns null: its name holds
 * ':', or a directory on the way to it, from "/" down to the root itself,
 * belongs to someone other than root and the effective user, or may be
 * written by others without the sticky bit. The reason names the
 * directory; it lives in a static buffer that the next call overwrites.
 * What cannot be looked at is left to make_tmpdir to report.
 *
 * remove_subtrees is the first step of the temporary directory's removal:
 * the directory open as dirfd holds the unpacked tree, and the
 * subdirectories of every directory at its top (the tree's bin, lib and
 * the like) are removed with rmtree_at, by up to four threads side by
 * side and no more than cpus (utils/cpus.h). Everything else, the
 * directories at the top and the files beside them, is left for rmtree.
 * Nothing is looked up by name but in a directory held open, no link is
 * followed, a top directory that cannot be read is passed over, and
 * nothing is printed: 0 when every subtree went, else -1 (rmtree then
 * meets what stays, and reports it).
 */
#ifndef QV_SETUP_H
#define QV_SETUP_H

char	*tmp_root(void);
int	has_display(void);	/* DISPLAY set, also to "" */
int	make_tmpdir(const char *dir);
const char *tmp_root_problem(const char *root);
int	remove_subtrees(int dirfd);

#endif
