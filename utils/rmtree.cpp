/*
 * Tree removal: files go as the walk meets them, directories afterwards,
 * deepest first.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/check.h"
#include "utils/dirs.h"
#include "utils/lines.h"
#include "utils/rmtree.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

static const char SRC[] = "utils/rmtree";

/*
 * The walker visits a directory before it reads it, so the owner bits
 * added here let it read and empty a directory that was locked up.
 */
int
rmtree_visit(const char *path, const struct stat *sb, void *data)
{
	char	***dirs = (char ***)data;
	char	*s;

	if (S_ISDIR(sb->st_mode)) {
		if ((sb->st_mode & 0700) != 0700) {
			(void)chmod(path, (sb->st_mode & 07777) | 0700);
		}
		s = strdup(path);
		CHECK(s);
		*dirs = addLine(*dirs, s);
		return (0);
	}
	if (smartUnlink(path)) {
		my_perror(SRC, RMTREE_AT_UNLINK, path);
		return (1);
	}
	return (0);
}

int
rmtree(const char *path)
{
	char	**dirs = 0;
	int	ret, i, n;

	ret = walkdir(path, rmtree_visit, &dirs);
	if (ret == 0) {
		/*
		 * Every directory was collected before anything below it:
		 * in reverse, each one is empty when its turn comes.
		 */
		reverseLines(dirs);
		n = nLines(dirs);
		for (i = 1; i <= n; i++) {
			if (rmdir(dirs[i])) {
				ret = 1;
				break;
			}
		}
	}
	freeLines(dirs, free);
	if (ret) fprintf(stderr, "rmtree(%s) failed.\n", path);
	return (ret);
}
