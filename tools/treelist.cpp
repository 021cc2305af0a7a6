/*
 * The listing of a tree (treelist.h). The listing goes to memory first
 * (an open_memstream), then is compared with the file's contents.
 */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/treelist.h"
#include "utils/aprintf.h"
#include "utils/lines.h"

// Builds one record per name below a tree, a directory's record coming just before those of its
// contents. tree_list opens the memory stream, and list_dir appends to it, calling itself for each
// subdirectory. A directory that cannot be opened or a name that cannot be lstat'ed ends the walk,
// and the listing file then stays untouched.
static int
list_dir(FILE *f, const char *dir, const char *rel)
{
	DIR	*d;
	struct	dirent *e;
	char	**names = 0;
	int	rc = 0;

	if (!(d = opendir(dir))) {
		fprintf(stderr, "mkinstaller: %s: %s\n", dir, strerror(errno));
		return (-1);
	}
	while ((e = readdir(d)) != 0) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
		names = addLine(names, strdup(e->d_name));
	}
	closedir(d);
	// readdir gives names in no fixed order; unsorted, an unchanged tree could yield a different
	// listing.
	sortLines(names, 0);
	for (int i = 1; rc == 0 && i <= nLines(names); i++) {
		char	*path = aprintf("%s/%s", dir, names[i]);
		// rel is "" only at the top: names come out as "a", then "a/b".
		char	*name = aprintf("%s%s%s", rel, *rel ? "/" : "", names[i]);
		char	target[4096];
		struct	stat sb;
		ssize_t	n = 0;

		if (lstat(path, &sb)) {
			fprintf(stderr, "mkinstaller: %s: %s\n", path,
			    strerror(errno));
			rc = -1;
		} else {
			if (S_ISLNK(sb.st_mode) &&
			    (n = readlink(path, target, sizeof(target))) < 0) {
				n = 0;
			}
			fprintf(f, "%zu %s %o %lld %lld.%09ld %zd ", strlen(name),
			    name, (unsigned)sb.st_mode, (long long)sb.st_size,
			    (long long)sb.st_mtim.tv_sec, (long)sb.st_mtim.tv_nsec,
			    n);
			fwrite(target, 1, (size_t)n, f);
			fputc('\n', f);
			// The mode comes from lstat, so a link to a directory is listed but not entered.
			if (S_ISDIR(sb.st_mode)) rc = list_dir(f, path, name);
		}
		free(path);
		free(name);
	}
	freeLines(names, free);
	return (rc);
}

int
tree_list(const char *tree, const char *file)
{
	char	*text = 0, *old = 0, *tmp;
	size_t	len = 0, oldlen = 0;
	FILE	*f = open_memstream(&text, &len);
	int	rc;

	if (!f) {
		fprintf(stderr, "mkinstaller: %s\n", strerror(errno));
		return (-1);
	}
	rc = list_dir(f, tree, "");
	fclose(f);
	if (rc) {
		free(text);
		return (-1);
	}
	if ((f = fopen(file, "r"))) {
		FILE	*m = open_memstream(&old, &oldlen);
		char	buf[65536];
		size_t	n;

		while ((n = fread(buf, 1, sizeof(buf), f)) > 0) fwrite(buf, 1, n, m);
		fclose(m);
		fclose(f);
		if (oldlen == len && !memcmp(old, text, len)) {
			free(old);
			free(text);
			return (0);
		}
		free(old);
	}
	tmp = aprintf("%s.tmp", file);
	if ((f = fopen(tmp, "w"))) {
		int	bad = fwrite(text, 1, len, f) != len;

		// fclose comes first so that it runs even after a short write; it flushes, so a full disk
		// may show only here. A null f carries the failure to the next test.
		if (fclose(f) || bad) f = 0;
	}
	if (!f || rename(tmp, file)) {
		fprintf(stderr, "mkinstaller: %s: %s\n", file, strerror(errno));
		unlink(tmp);
		rc = -1;
	}
	free(tmp);
	free(text);
	return (rc);
}
