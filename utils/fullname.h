/*
 * The full, canonical name of a path, and the current directory's name.
 *
 * full_name cleans its argument on the text (cleanPath, so ".." goes
 * before any link is looked at), makes it full with the current
 * directory's name and cleans again. When a leading part of the name is
 * a symbolic link, it visits the deepest directory of the name that can
 * be entered and takes that directory's physical name, so links in the
 * directory part come back resolved; the last component is never
 * resolved, and missing trailing directories are kept. The result lives
 * in one static buffer that the next call overwrites: copy it to keep it.
 *
 * While it visits, the process is in another directory; before it
 * returns it is back where it started, through a descriptor of the
 * starting directory, also when that directory has no name (removed) or
 * cannot be reached by name. When no such descriptor can be had, or
 * coming back through it cannot be ensured, nothing is visited and the
 * clean name is completed as it stands; so it is when the visited
 * directory has no name or its physical name makes the result too long.
 *
 * full_name does not fail, but for names: an argument or a result that
 * does not fit MAXPATH bytes, a current directory's name among them,
 * gives "" (never a name it returns otherwise) with errno ENAMETOOLONG.
 * When the current directory has no name (it has been removed), a
 * relative name stays relative.
 *
 * fast_getcwd puts the full name of the current directory into buf
 * (len bytes, at least MAXPATH to be sure of a fit) or, when the system
 * cannot name it, "" (errno ENAMETOOLONG for a name that does not fit
 * MAXPATH bytes). It caches the last name with its device and inode
 * numbers and trusts it while "." has those numbers, so a repeated call
 * costs one lstat; a PWD that is a full, link-free name of "." is taken
 * in place of asking the system. The name never goes through a link.
 * fast_getcwd_reset forgets the cache.
 *
 * hasSymlink is 1 when the name or one of its leading parts is a
 * symbolic link, 0 when none is or a part does not exist, and -1 with
 * errno ENAMETOOLONG for a name of MAXPATH bytes or more. samefile is 1
 * when two names are the same file by device and inode; a status record
 * with both numbers zero is filled with lstat of its name first, and a
 * failing lstat answers 0.
 */
#ifndef QV_FULLNAME_H
#define QV_FULLNAME_H

#include <sys/stat.h>

#include "utils/cleanpath.h"

#define	IsFullPath(p)	((p)[0] == '/')

char	*full_name(const char *xfile);
char	*fast_getcwd(char *buf, int len);
void	fast_getcwd_reset(void);
int	hasSymlink(const char *path);
int	samefile(const char *a, struct stat *sa, const char *b,
	    struct stat *sb);

#endif
