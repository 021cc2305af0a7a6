/*
 * qv: a stand-in for the product command, enough of it for the installer
 * and the archive tool to talk to. It answers the command lines they use:
 *
 *	qv bin			the directory of this installation
 *	qv pwd DIR		the full name of DIR
 *	qv version		the version lines
 *	qv install [-S] [-u] DEST
 *				copy this installation into DEST
 *	qv installtool [-h]	a terminal dialogue in place of the
 *				graphical install tool
 *	qv help [-s] TOPIC	help texts; "vesk" is the archive tool's
 *
 * An installation is the directory that holds this program. Install
 * copies it with the library's tree copy: permission bits and symbolic
 * links kept, every file put in under a temporary name and renamed into
 * place, so a program that runs from the destination is never
 * overwritten while it runs. The installer's unpacked tree, which the
 * installer removes once install returns, is moved instead where one
 * rename can do it: into a destination that install makes itself, on
 * the same file system. QV_LINKDIR names the directory for the qv link
 * of -S (default /usr/bin). Errors print a message on standard error
 * and give status 1.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "utils/fileinfo.h"
#include "utils/fullname.h"
#include "utils/mkdir.h"
#include "utils/rmtree.h"
#include "utils/smartrename.h"
#include "utils/treecopy.h"
#include "utils/utils.h"
#include "utils/which.h"

#define	QV_DEFAULT_DEST	"/usr/libexec/quarvel"
#define	QV_LINKDIR_DEFAULT	"/usr/bin"

static const char	*prog;		/* argv[0], for the fallback of qv bin */

/* The roots of one install. */
struct install {
	char	src[1024];
	char	dest[1024];
};

static const char USAGE[] =
    "usage: qv bin\n"
    "       qv pwd DIR\n"
    "       qv version\n"
    "       qv install [-S] [-u] DEST\n"
    "       qv installtool\n"
    "       qv help [-s] TOPIC\n";

static int
usage(void)
{
	fputs(USAGE, stderr);
	return (1);
}

/*
 * The directory of the running program into buf (1024 bytes): the
 * kernel's name for it, which has every link resolved, else argv[0]
 * found on PATH, made full and followed through its links. 0, or -1
 * when there is none or its name does not fit the buffer whole.
 */
static int
home_dir(char *buf)
{
	char	path[1024], target[1024];
	char	*found = 0, *slash;
	ssize_t	n;
	int	hops;

	/* a name that fills the buffer may be cut: never use it */
	n = readlink("/proc/self/exe", buf, 1024);
	if (n >= 1024) return (-1);
	if (n > 0) {
		buf[n] = 0;
		if ((slash = strrchr(buf, '/')) == 0) return (-1);
		*slash = 0;
		if (buf[0] == 0) strcpy(buf, "/");
		return (0);
	}
	if (!prog) return (-1);
	if (!strchr(prog, '/') && (found = which(prog)) == 0) return (-1);
	if (snprintf(path, sizeof(path), "%s", found ? found : prog) >=
	    (int)sizeof(path)) {
		free(found);
		return (-1);
	}
	free(found);
	for (hops = 0; hops < 40 && isSymlnk(path); hops++) {
		n = readlink(path, target, sizeof(target));
		if (n >= (ssize_t)sizeof(target)) return (-1);
		if (n <= 0) break;
		target[n] = 0;
		if (target[0] == '/' || !(slash = strrchr(path, '/'))) {
			snprintf(path, sizeof(path), "%s", target);
		} else if ((size_t)(slash - path) + 1 + n < sizeof(path)) {
			strcpy(slash + 1, target);
		} else {
			return (-1);
		}
	}
	snprintf(buf, 1024, "%s", full_name(path));
	if ((slash = strrchr(buf, '/')) == 0) return (-1);
	*slash = 0;
	if (buf[0] == 0) strcpy(buf, "/");
	return (0);
}

static int
cmd_bin(void)
{
	char	dir[1024];

	if (home_dir(dir)) {
		fprintf(stderr, "qv bin: cannot find the installation directory\n");
		return (1);
	}
	printf("%s\n", dir);
	return (0);
}

static int
cmd_pwd(int ac, char **av)
{
	if (ac != 3) return (usage());
	printf("%s\n", full_name(av[2]));
	return (0);
}

static int
cmd_version(void)
{
	printf("Quarvel version 1.0 (demo)\n");
	printf("Built as the installer's stand-in product command\n");
	return (0);
}

/* Whether one of dir and its existing parents is the directory top. */
static int
inside(const char *dir, const char *top)
{
	struct	stat tsb, sb;
	char	buf[1024], *slash;

	if (stat(top, &tsb)) return (0);
	snprintf(buf, sizeof(buf), "%s", dir);
	for (;;) {
		if (stat(buf, &sb) == 0 &&
		    sb.st_dev == tsb.st_dev && sb.st_ino == tsb.st_ino) {
			return (1);
		}
		if ((slash = strrchr(buf, '/')) == 0) return (0);
		if (slash == buf) {
			if (buf[1] == 0) return (0);
			buf[1] = 0;
		} else {
			*slash = 0;
		}
	}
}

/*
 * Whether the installation at src may go once it is installed: it is
 * the tree that the installer which started this program unpacked, its
 * quarvel directory in qvsetup and the installer's process number, and
 * the installer removes it afterwards (QV_SAVE_INSTALL unset: kept for a
 * look otherwise).
 */
static int
may_go(const char *src)
{
	char	want[64];
	const	char *base, *parent;
	size_t	n;

	if (getenv("QV_SAVE_INSTALL")) return (0);
	if (!(base = strrchr(src, '/')) || strcmp(base + 1, "quarvel")) return (0);
	parent = base;
	while (parent > src && parent[-1] != '/') parent--;
	n = (size_t)(base - parent);
	snprintf(want, sizeof(want), "qvsetup%u", (unsigned)getppid());
	return (n == strlen(want) && strncmp(parent, want, n) == 0);
}

/* Link dir/qv to the installed program, replacing only an older link. */
static void
make_qv_link(const char *dest)
{
	const	char *dir = getenv("QV_LINKDIR");
	char	link[1024], tmp[1024], target[1024];
	struct	stat sb;

	if (!dir || !*dir) dir = QV_LINKDIR_DEFAULT;
	if (!isdir_follow(dir) || access(dir, W_OK)) {
		fprintf(stderr, "qv install: %s is not a writable directory, "
		    "skipped the qv link\n", dir);
		return;
	}
	if (snprintf(link, sizeof(link), "%s/qv", dir) >= (int)sizeof(link) ||
	    snprintf(tmp, sizeof(tmp), "%s/.qv%u", dir, (unsigned)getpid())
	    >= (int)sizeof(tmp) ||
	    snprintf(target, sizeof(target), "%s/qv", dest)
	    >= (int)sizeof(target)) {
		fprintf(stderr, "qv install: name too long, skipped the qv link\n");
		return;
	}
	if (lstat(link, &sb) == 0 && !S_ISLNK(sb.st_mode)) {
		fprintf(stderr, "qv install: %s is not a link, left alone\n", link);
		return;
	}
	unlink(tmp);
	if (symlink(target, tmp)) {
		sysperror(tmp);
		return;
	}
	if (rename(tmp, link)) {
		sysperror(link);
		unlink(tmp);
		return;
	}
	fprintf(stderr, "qv install: linked %s to %s\n", link, target);
}

/*
 * Copy the installation at src into dest. A destination that holds an
 * installation already is replaced only when upgrade is set; one that
 * this call creates is removed again if the copy fails.
 */
static int
do_install(const char *src, const char *dest_arg, int links, int upgrade)
{
	struct	install in;
	struct	treecopy_opts o;
	char	qvpath[1100], dbuf[1024];
	int	created;

	memset(&in, 0, sizeof(in));
	snprintf(in.src, sizeof(in.src), "%s", src);
	if (strlen(full_name(dest_arg)) >= sizeof(in.dest) - 16) {
		fprintf(stderr, "qv install: name too long: %s\n", dest_arg);
		return (1);
	}
	strcpy(in.dest, full_name(dest_arg));
	if (exists(in.dest) && !isdir_follow(in.dest)) {
		fprintf(stderr, "qv install: %s is not a directory\n", in.dest);
		return (1);
	}
	if (inside(in.dest, in.src)) {
		fprintf(stderr, "qv install: cannot install %s into itself (%s)\n",
		    in.src, in.dest);
		return (1);
	}
	snprintf(qvpath, sizeof(qvpath), "%s/qv", in.dest);
	if (exists(qvpath) && !upgrade) {
		fprintf(stderr,
		    "qv install: %s already holds an installation; to "
		    "upgrade it, put it first on PATH and run the installer "
		    "with -u\n", in.dest);
		return (1);
	}
	created = !exists(in.dest);
	strcpy(dbuf, in.dest);
	if (created && mkdirp(dbuf)) {
		sysperror(in.dest);
		return (1);
	}
	o.who = "qv install";
	o.threads = 0;
	o.flags = created ? TREECOPY_TOP : 0;
	if (created && may_go(in.src)) o.flags |= TREECOPY_MOVE;
	if (treecopy(in.src, in.dest, &o)) {
		fprintf(stderr, "qv install: installation into %s failed\n", in.dest);
		if (created) rmtree(in.dest);
		return (1);
	}
	if (links) make_qv_link(in.dest);
	return (0);
}

static int
cmd_install(int ac, char **av)
{
	char	src[1024];
	int	links = 0, upgrade = 0, i;

	for (i = 2; i < ac && av[i][0] == '-' && av[i][1]; i++) {
		if (strcmp(av[i], "--") == 0) {
			i++;
			break;
		}
		for (char *p = av[i] + 1; *p; p++) {
			if (*p == 'S') {
				links = 1;
			} else if (*p == 'u') {
				upgrade = 1;
			} else {
				fprintf(stderr, "qv install: unknown option -%c\n", *p);
				return (usage());
			}
		}
	}
	if (i != ac - 1) return (usage());
	if (home_dir(src)) {
		fprintf(stderr, "qv install: cannot find the installation directory\n");
		return (1);
	}
	return (do_install(src, av[i], links, upgrade));
}

/* One answer from standard input into buf, its line end removed; -1 at
 * the end of the input. */
static int
ask(const char *question, char *buf, int len)
{
	fputs(question, stdout);
	fflush(stdout);
	if (!fgets(buf, len, stdin)) return (-1);
	chomp(buf);
	return (0);
}

/*
 * The install dialogue: ask for the destination, confirm an upgrade of
 * an installation that is there already, then install with the qv link
 * (none when QV_NOLINKS is set, as for the batch install's -S).
 */
static int
cmd_installtool(int ac, char **av)
{
	char	src[1024], dest[1024], yes[64], qvpath[1100];
	int	upgrade = 0;

	if (ac > 2 && (strcmp(av[2], "-h") == 0 || strcmp(av[2], "--help") == 0)) {
		printf("usage: qv installtool\n"
		    "Asks for the directory to install Quarvel into (default %s)\n"
		    "and installs there, with a qv link in the link directory\n"
		    "unless QV_NOLINKS is set.\n",
		    QV_DEFAULT_DEST);
		return (0);
	}
	if (ac > 2) {
		fprintf(stderr, "qv installtool: unexpected argument %s\n", av[2]);
		return (usage());
	}
	if (home_dir(src)) {
		fprintf(stderr,
		    "qv installtool: cannot find the installation directory\n");
		return (1);
	}
	printf("Quarvel installation\n\n");
	if (ask("Install Quarvel into which directory? [" QV_DEFAULT_DEST "] ",
	    dest, sizeof(dest))) {
		printf("\nInstallation cancelled.\n");
		return (1);
	}
	if (!dest[0]) strcpy(dest, QV_DEFAULT_DEST);
	snprintf(qvpath, sizeof(qvpath), "%s/qv", full_name(dest));
	if (exists(qvpath)) {
		printf("%s already holds an installation.\n", full_name(dest));
		if (ask("Upgrade it? [y/N] ", yes, sizeof(yes)) ||
		    (yes[0] != 'y' && yes[0] != 'Y')) {
			printf("Installation cancelled.\n");
			return (1);
		}
		upgrade = 1;
	}
	if (do_install(src, dest, !getenv("QV_NOLINKS"), upgrade)) return (1);
	printf("Quarvel is installed in %s\n", full_name(dest));
	return (0);
}

static int
cmd_help(int ac, char **av)
{
	int	i = 2;

	while (i < ac && av[i][0] == '-') i++;	/* -s: the summary is all there is */
	if (i == ac) {
		fputs(USAGE, stdout);
		return (0);
	}
	if (strcmp(av[i], "vesk") != 0) {
		fprintf(stderr, "qv help: no help for %s\n", av[i]);
		return (1);
	}
	printf(
	    "usage: vesk -i|-p|-o [-efmqr] [-P<prefix>] [-]\n"
	    "\n"
	    "Reads an archive on standard input.\n"
	    "\n"
	    "  -i          unpack the archive into the current directory\n"
	    "  -p          verify the archive without writing anything\n"
	    "  -o          output mode, a placeholder that writes nothing\n"
	    "  -m          the archive carries permission bits (modes variant)\n"
	    "  -q          quiet: no progress lines\n"
	    "  -r          end progress lines with \\r instead of a newline\n"
	    "  -e          echo the names of link members on standard output\n"
	    "  -f          force links: remove what is in a link's way\n"
	    "  -P<prefix>  print <prefix> before the names in progress lines\n"
	    "  -B          read members as BAM tuple records (refused)\n"
	    "  -H -l -K -a<name> -A<file> -b<n>\n"
	    "              output-mode options; -a, -A and -K need -o\n"
	    "\n"
	    "QV_NO_VESK_PREFIX drops the prefix; _QV_ALLOW_BAD_CRC ignores\n"
	    "checksum mismatches.\n");
	return (0);
}

int
main(int ac, char **av)
{
	prog = av[0];
	if (ac < 2) return (usage());
	if (strcmp(av[1], "bin") == 0 && ac == 2) return (cmd_bin());
	if (strcmp(av[1], "pwd") == 0) return (cmd_pwd(ac, av));
	if (strcmp(av[1], "version") == 0 && ac == 2) return (cmd_version());
	if (strcmp(av[1], "install") == 0) return (cmd_install(ac, av));
	if (strcmp(av[1], "installtool") == 0) return (cmd_installtool(ac, av));
	if (strcmp(av[1], "help") == 0) return (cmd_help(ac, av));
	return (usage());
}
