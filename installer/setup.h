/*
 * The installer's setting: where its temporary directory goes, whether a
 * display is there, and making that directory safely (its removal is
 * rmsubtrees.h's and rmtree's).
 *
 * tmp_root returns TMPDIR as a new heap string for the caller to free,
 * or "/tmp" when TMPDIR is unset or empty: made full when it is relative,
 * and with its links resolved when it is there (realpath), so that it
 * is the full name without links that tmp_root_problem judges; a root
 * that cannot be resolved (one not there yet) stays as named, for
 * make_tmpdir to report. Null with errno ENAMETOOLONG when a relative
 * TMPDIR has no full name that fits MAXPATH bytes, or with ENOMEM.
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
 */
#ifndef QV_SETUP_H
#define QV_SETUP_H

char	*tmp_root(void);
int	has_display(void);	/* DISPLAY set, also to "" */
int	make_tmpdir(const char *dir);
const char *tmp_root_problem(const char *root);

#endif
