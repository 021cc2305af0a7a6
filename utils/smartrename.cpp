/*
 * File-system changes that cope with what is already there.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "utils/dirname.h"
#include "utils/fileinfo.h"
#include "utils/fullname.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

static const char SRC[] = "utils/smartrename";

/* An existing directory is what the caller wanted: accept it as made. */
int
smartMkdir(const char *dir, mode_t mode)
{
	if (isdir(dir)) return (0);
	return (mkdir(dir, mode));
}

#define	SMART_PATH	1024	/* names for the second try, and full names */

/*
 * A file is made writable before the second try. chmod follows a
 * symbolic link and would change its target, somewhere else: a link is
 * left alone. *sb receives the status, so the bits can be put back.
 */
static int
unlock(const char *file, struct stat *sb)
{
	if (lstat(file, sb)) return (-1);
	if (S_ISLNK(sb->st_mode)) return (1);
	return (chmod(file, 0700));
}

/* When the second try fails too, the file keeps the bits it had. */
static void
relock(const char *file, struct stat *sb, int unlocked)
{
	if (unlocked == 0) (void)chmod(file, sb->st_mode & 07777);
}

int
smartUnlink(const char *file)
{
	char	buf[SMART_PATH];
	char	*dir, *full;
	struct stat	sb;
	size_t	len = strlen(file);
	int	save, u;

	if (unlink(file) == 0) return (0);
	save = errno;
	if (len >= SMART_PATH) {
		errno = ENAMETOOLONG;
		my_perror(SRC, SMARTRENAME_AT_UNLINK, file);
		return (-1);
	}
	memcpy(buf, file, len + 1);
	dir = dirname(buf);
	if (access(dir, W_OK)) {
		if (errno != ENOENT) {
			full = full_name(dir);
			fprintf(stderr, "Unable to unlink %s, dir %s not writable.\n",
			    file, full[0] ? full : dir);
		}
		errno = save;
		return (-1);
	}
	u = unlock(file, &sb);
	if (unlink(file) == 0) return (0);
	if (access(file, F_OK) == 0) {
		full = full_name(file);
		fprintf(stderr, "unlink: cannot unlink %s, errno = %d\n",
		    full[0] ? full : file, save);
	}
	relock(file, &sb, u);
	errno = save;
	return (-1);
}

int
smartRename(const char *old, const char *newname)
{
	char	first[SMART_PATH];
	const char	*second;
	struct stat	sb;
	int	save, err, u;

	if (rename(old, newname) == 0 || !strcmp(old, newname)) return (0);
	save = errno;
	/* full names of these would not fit, and could not be compared */
	if (strlen(old) >= SMART_PATH || strlen(newname) >= SMART_PATH) {
		errno = ENAMETOOLONG;
		my_perror(SRC, SMARTRENAME_AT_RENAME,
		    strlen(old) >= SMART_PATH ? old : newname);
		return (-1);
	}
	if ((u = unlock(newname, &sb)) < 0) {
		errno = save;
		return (-1);
	}
	if (rename(old, newname) == 0) return (0);
	err = errno;
	relock(newname, &sb, u);
	/* "" is full_name's answer to a name too long: it proves nothing */
	snprintf(first, sizeof(first), "%s", full_name(old));
	second = full_name(newname);
	if (first[0] && !strcmp(first, second)) return (0);
	fprintf(stderr, "rename: cannot rename from %s to %s, errno=%d\n",
	    first[0] ? first : old, second[0] ? second : newname, err);
	errno = save;
	return (-1);
}
