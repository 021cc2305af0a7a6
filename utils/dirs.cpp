/*
 * Tree walking over one path buffer and one status record.
 */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "utils/aprintf.h"
#include "utils/check.h"
#include "utils/dirs.h"
#include "utils/lines.h"
#include "utils/utils.h"

static const char SRC[] = "utils/dirs";

#define	WALK_PATH	1024	/* the walker's buffer: paths of up to 1023 */

static int
weight(const char *s)
{
	return (!strchr(s, '.') + !strcmp(s, "SCCS"));
}

/*
 * Subdirectories usually have names without a dot, and SCCS directories
 * are common: meeting them first uses up the link count early, so the
 * names that follow need no lstat.
 */
int
entry_order(const void *a, const void *b)
{
	const char	*x = *(char *const *)a;
	const char	*y = *(char *const *)b;
	int	d = weight(y) - weight(x);

	return (d ? d : strcmp(x, y));
}

char **
read_entries(const char *path, struct stat *sb)
{
	DIR	*d;
	struct dirent	*e;
	struct stat	now;
	char	**names;
	char	*s;

	/*
	 * A directory that changes while it is read may give a listing that
	 * is neither the old nor the new one: read until it holds still.
	 */
	for (;;) {
		if (!(d = opendir(path))) {
			if (errno != ENOENT) {
				my_perror(SRC, DIRS_AT_OPENDIR, path);
			}
			return (0);
		}
		names = allocLines(16);
		while ((e = readdir(d))) {
			if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) {
				continue;
			}
			s = strdup(e->d_name);
			CHECK(s);
			names = addLine(names, s);
		}
		closedir(d);
		if (lstat(path, &now)) {
			if (errno != ENOENT) {
				my_perror(SRC, DIRS_AT_RESTAT, path);
			}
			freeLines(names, free);
			return (0);
		}
		if (now.st_mtime == sb->st_mtime && now.st_size == sb->st_size) {
			uniqLines(names, free);
			return (names);
		}
		freeLines(names, free);
		*sb = now;
	}
}

/*
 * Walk the directory whose path fills buf up to len, with sb its status.
 * sb then serves as the status record of every entry. Subdirectories to
 * walk into are kept as a copy of their status followed by their name in
 * one block, so that only they outlive the visits of this level.
 */
static int
walk_level(char *buf, size_t len, struct stat *sb, walkfn fn, void *data)
{
	char	**names = read_entries(buf, sb);
	char	**subdirs = 0;
	struct stat	*k;
	size_t	n;
	int	files, dirs = 0, links, nsub, ret = 0, r, i;

	sortLines(names, entry_order);
	files = nLines(names);
	links = (int)sb->st_nlink;
	buf[len] = '/';
	for (i = 1; i <= files && ret == 0; i++) {
		n = strlen(names[i]);
		if (len + 1 + n >= WALK_PATH) {
			char	*full;

			buf[len] = 0;
			full = aprintf("%s/%s", buf, names[i]);
			errno = ENAMETOOLONG;
			my_perror(SRC, DIRS_AT_LONG, full ? full : names[i]);
			free(full);
			ret = -1;
			break;
		}
		memcpy(buf + len + 1, names[i], n + 1);
		/*
		 * A link count of 2 says every subdirectory has been met:
		 * the rest are not directories, and need no lstat.
		 */
		if (links == 2 || lstat(buf, sb)) sb->st_mode &= ~S_IFMT;
		r = fn(buf, sb, data);
		if (S_ISDIR(sb->st_mode)) {
			dirs++;
			if (links > 2) links--;
			if (r == 0) {
				k = (struct stat *)malloc(sizeof(*k) + n + 1);
				CHECK(k);
				*k = *sb;
				memcpy((char *)(k + 1), names[i], n + 1);
				subdirs = addLine(subdirs, k);
			}
		}
		ret = (r == -1) ? 0 : r;
	}
	freeLines(names, free);
	if (ret == 0 && links > 2 && links < files - dirs + 2) {
		buf[len] = 0;
		fprintf(stderr, "walkdir() hit unexpected condition:\n"
		    "\tdir=%s (links=%d files=%d dirs=%d)\n",
		    buf, links, files, dirs);
		freeLines(subdirs, free);
		exit(1);
	}
	nsub = nLines(subdirs);
	for (i = 1; i <= nsub && ret == 0; i++) {
		k = (struct stat *)subdirs[i];
		n = strlen((char *)(k + 1));
		memcpy(buf + len + 1, (char *)(k + 1), n + 1);
		ret = walk_level(buf, len + 1 + n, k, fn, data);
	}
	freeLines(subdirs, free);
	buf[len] = 0;
	return (ret == -2 ? 0 : ret);
}

int
walkdir(const char *path, walkfn fn, void *data)
{
	char	buf[WALK_PATH];
	struct stat	sb;
	size_t	len = strlen(path);
	int	r;

	if (len >= WALK_PATH) {
		errno = ENAMETOOLONG;
		my_perror(SRC, DIRS_AT_START_LONG, path);
		return (-1);
	}
	if (lstat(path, &sb)) {
		my_perror(SRC, DIRS_AT_START, path);
		return (-1);
	}
	memcpy(buf, path, len + 1);
	r = fn(buf, &sb, data);
	if (r > 0) return (r);
	if (!S_ISDIR(sb.st_mode) || r == -1) return (0);
	/* the visitor saw the buffer, not path: start from path again */
	memcpy(buf, path, len + 1);
	return (walk_level(buf, len, &sb, fn, data));
}
