/*
 * The existing installation and the fix-ups of the unpacked tree.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/fixups.h"
#include "utils/aprintf.h"
#include "utils/cleanpath.h"
#include "utils/concat_path.h"
#include "utils/filecopy.h"
#include "utils/fileinfo.h"
#include "utils/lines.h"
#include "utils/smartrename.h"
#include "utils/system.h"
#include "utils/utils.h"
#include "utils/which.h"

static const char SRC[] = "extractor";

void
must_chdir(const char *dir)
{
	if (chdir(dir)) {
		my_perror(SRC, FIXUPS_AT_CHDIR, dir);
		exit(1);
	}
}

/*
 * The first line that cmd prints, without its end, into buf (1024
 * bytes); "" when it prints none, a line too long for buf, or cannot be
 * started. Its status is not looked at: older qv commands do not all
 * exit with 0.
 */
static void
answer(const char *cmd, char *buf)
{
	FILE	*f;
	size_t	n;

	buf[0] = 0;
	if (!(f = safe_popen(cmd, "r"))) return;
	if (!fgets(buf, 1024, f)) {
		buf[0] = 0;
	} else if ((n = strlen(buf)) == 1023 && buf[n - 1] != '\n' &&
	    fgetc(f) != EOF) {
		buf[0] = 0;	/* cut short: some other name */
	}
	safe_pclose(f);
	chomp(buf);
}

/* A full name of a directory that holds an executable qv: the shape of
 * an installation, which no error message has. */
static int
installation(const char *dir)
{
	char	qv[MAXPATH];
	struct	stat sb;

	if (dir[0] != '/' || !isdir_follow(dir)) return (0);
	if (concat_path(qv, dir, "qv")) return (0);
	return (!stat(qv, &sb) && S_ISREG(sb.st_mode) && !access(qv, X_OK));
}

char *
find_installed(void)
{
	char	buf[1024];
	char	*p, *q, *cmd;

	if (!(p = which("qv"))) return (0);
	free(p);
	answer("qv bin", buf);
	if (!installation(buf)) return (0);
	/* Quoted so that any directory name reaches qv as one word. */
	q = shellquote(buf);
	cmd = aprintf("qv pwd %s", q);
	free(q);
	answer(cmd, buf);
	free(cmd);
	if (!installation(buf)) return (0);
	return (strdup(buf));
}

void
make_symlinks(void)
{
	char	buf[2048];
	char	*bar;
	FILE	*f;

	/* size() judges the name itself: a symlinks that is a link, or is
	 * empty, is not read. */
	if (size("quarvel/symlinks") <= 0) return;
	must_chdir("quarvel");
	if ((f = fopen("symlinks", "r"))) {
		while (fgets(buf, sizeof(buf), f)) {
			chomp(buf);
			if (!(bar = strchr(buf, '|'))) break;
			*bar = 0;
			/* a link that cannot be made is skipped */
			(void)symlink(buf, bar + 1);
		}
		safe_fclose(f);
	}
	must_chdir("..");
}

/*
 * The carried file gets the old one's permission bits: a configuration
 * that only its group may read stays so, and one that nobody else may
 * write does not become writable by every local user.
 */
void
carry_config(const char *installed)
{
	char	old[MAXPATH];
	struct	stat sb;

	if (concat_path(old, installed, "config")) return;
	if (!exists(old)) return;
	if (filecopy(old, "quarvel/config") || stat(old, &sb)) return;
	(void)chmod("quarvel/config", sb.st_mode & 0777);
}

void
make_gnu_tmp(void)
{
	/* only where the tree has a gnu directory */
	(void)smartMkdir("quarvel/gnu/tmp", 0777);
}
