/*
 * mkvesk [-m] [-C DIR] [-s FILE] PATH...: write an archive of the named
 * paths to standard output, in the plain variant or, with -m, the modes
 * variant.
 * -C changes into DIR first; the paths are relative to it and are written
 * under the names given (cleaned: "a//b/" is "a/b", "." is the directory
 * itself and gives names without a prefix). A path may not be absolute,
 * climb out with "..", or lie inside another one given.
 *
 * The walk is depth first and takes the names of each directory in byte
 * order, so an archive depends on the tree's contents alone, not on the
 * order in which the file system lists them. Directories are not members
 * of the format: the reader makes them for the files below them, so an
 * empty directory is not carried. Regular files stream through fixed
 * chunks; symbolic links are stored as links; a further name of a file
 * already written (same device and inode) becomes a hard-link member.
 * Nothing else of a file (owner, times) is stored.
 *
 * -s also writes to FILE what the tree unpacked from the archive takes,
 * as three decimal numbers on one line: its size in blocks of 4 KiB,
 * every file and directory taken whole and a link whose target cannot
 * lie in its inode as one block; its inodes, one for every file,
 * directory and symbolic link; and its further hard links, which take no
 * inode of their own on most file systems (but do count as one on
 * tmpfs). The directories counted are those the reader makes: the ones
 * that hold a member. An installer compares them with the room of the
 * place it unpacks in.
 *
 * Errors: a message on standard error and status 1. Once the header is
 * out, the archive is ended with the trailer code of the cause (the
 * VESK_E_ codes of archive/vesk_format.h: lstat, readlink, open, changed
 * size, or other for anything else), so a reader sees an incomplete
 * archive instead of a short good one. A name or link target longer than
 * the format holds is reported whole, with its length and the limit.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/vesk_format.h"
#include "archive/veskwrite.h"
#include "utils/check.h"
#include "utils/cleanpath.h"
#include "utils/fileinfo.h"
#include "utils/lines.h"

static const char SRC[] = "tools/mkvesk";

/* A file written once already, for the names that follow it. */
struct seen {
	dev_t	dev;
	ino_t	ino;
	char	*path;
};

static struct vwriter	w;
static struct seen	*seen;
static int	nseen, maxseen;
static char	path[MAXPATH];	/* the member being written, grown in place */
static_assert(MAXPATH > VESK_MAXNAME, "a name of the format fits path");

/*
 * What the unpacked tree takes (-s). A link target of this many bytes or
 * more takes a block of its own on the usual file systems.
 */
#define	TREE_BLOCK	4096
#define	INLINE_LINK	60
static uint64_t	tree_blocks, tree_inodes, tree_links;
static uint64_t	members;	/* written so far, of every kind */

static void
usage(void)
{
	fprintf(stderr, "usage: mkvesk [-m] [-C DIR] [-s FILE] PATH... > "
	    "archive\n");
	exit(1);
}

/* A failure before anything was written: message and status 1. */
static void
die(const char *fmt, ...)
{
	va_list	ap;

	fputs("mkvesk: ", stderr);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	exit(1);
}

/* The sink failed: the archive cannot be ended any more. */
static void
write_failed(void)
{
	fprintf(stderr, "mkvesk: writing the archive: %s\n", strerror(errno));
	exit(1);
}

/* A failure inside the archive: message, error trailer, status 1. */
static void
stop(int code, const char *what, const char *name)
{
	if (errno) {
		fprintf(stderr, "mkvesk: %s: %s: %s\n", name, what, strerror(errno));
	} else {
		fprintf(stderr, "mkvesk: %s: %s\n", name, what);
	}
	if (vw_end(&w, code) || fflush(stdout)) write_failed();
	exit(1);
}

/*
 * A name or link target longer than the format holds: the whole name
 * (path, and leaf below it unless null), the length and the limit, then
 * the error trailer and status 1.
 */
static void
too_long(const char *what, uint64_t n, const char *leaf)
{
	fprintf(stderr, "mkvesk: %s%s%s: %s too long for the archive format "
	    "(%llu bytes, at most %d)\n", path, leaf && *path ? "/" : "",
	    leaf ? leaf : "", what, (unsigned long long)n, VESK_MAXNAME);
	if (vw_end(&w, VESK_E_OTHER) || fflush(stdout)) write_failed();
	exit(1);
}

static const char *
find_seen(struct stat *sb)
{
	for (int i = 0; i < nseen; i++) {
		if (seen[i].dev == sb->st_dev && seen[i].ino == sb->st_ino) {
			return (seen[i].path);
		}
	}
	return (0);
}

static void
remember(struct stat *sb)
{
	if (nseen == maxseen) {
		maxseen = maxseen ? 2 * maxseen : 64;
		seen = (struct seen *)realloc(seen, maxseen * sizeof(*seen));
		CHECK(seen);
	}
	seen[nseen].dev = sb->st_dev;
	seen[nseen].ino = sb->st_ino;
	seen[nseen].path = strdup(path);
	CHECK(seen[nseen].path);
	nseen++;
}

static void
pack_file(struct stat *sb)
{
	const	char *first;
	char	extra;
	int	fd, rc;

	members++;
	if (sb->st_nlink > 1 && (first = find_seen(sb)) != 0) {
		if (vw_hardlink(&w, path, first, sb->st_mode)) write_failed();
		tree_links++;
		return;
	}
	tree_blocks += ((uint64_t)sb->st_size + TREE_BLOCK - 1) / TREE_BLOCK;
	tree_inodes++;
	if ((uint64_t)sb->st_size > UINT32_MAX) {
		errno = 0;
		stop(VESK_E_OTHER, "too large for the archive format", path);
	}
	if ((fd = open(path, O_RDONLY)) < 0) stop(VESK_E_OPEN, "open", path);
	rc = vw_file_fd(&w, path, fd, (uint32_t)sb->st_size, sb->st_mode);
	if (rc == VW_CHANGED) {
		errno = 0;
		stop(VESK_E_CHANGED, "file changed size while it was read",
		    path);
	}
	if (rc) write_failed();
	/* a file that grew was cut at its old size: the archive is not it */
	if (read(fd, &extra, 1) != 0) {
		errno = 0;
		stop(VESK_E_CHANGED, "file changed size while it was read",
		    path);
	}
	close(fd);
	if (sb->st_nlink > 1) remember(sb);
}

static void
pack_symlink(struct stat *sb)
{
	char	target[MAXPATH];
	ssize_t	n;

	members++;
	if ((n = readlink(path, target, sizeof(target))) < 0) {
		stop(VESK_E_READLINK, "readlink", path);
	}
	/* a cut target is as long as lstat says, at least what was read */
	if (n > VESK_MAXNAME) {
		too_long("link target", (uint64_t)sb->st_size > (uint64_t)n ?
		    (uint64_t)sb->st_size : (uint64_t)n, 0);
	}
	if (n == 0) {
		errno = 0;
		stop(VESK_E_OTHER, "link target does not fit the archive format",
		    path);
	}
	target[n] = 0;
	if (vw_symlink(&w, path, target, sb->st_mode)) write_failed();
	tree_blocks += n >= INLINE_LINK;
	tree_inodes++;
}

static void	pack(size_t len);

/*
 * Every entry of the directory in path, in byte order, depth first. The
 * directory counts in the tree's size when a member lies below it, the
 * one the names start in (len 0) never: the reader does not make it.
 */
static void
pack_dir(size_t len)
{
	DIR	*d;
	struct	dirent *e;
	char	**names = 0;
	size_t	n;
	uint64_t	before = members;

	if ((d = opendir(len ? path : ".")) == 0) {
		stop(VESK_E_OPEN, "opendir", path);
	}
	while ((e = readdir(d)) != 0) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
			continue;
		}
		char	*name = strdup(e->d_name);

		CHECK(name);
		names = addLine(names, name);
	}
	closedir(d);
	sortLines(names, 0);
	for (int i = 1; i <= nLines(names); i++) {
		n = strlen(names[i]);
		if (len + (len > 0) + n > VESK_MAXNAME) {
			too_long("name", len + (len > 0) + n, names[i]);
		}
		if (len) path[len] = '/';
		memcpy(path + len + (len > 0), names[i], n + 1);
		pack(len + (len > 0) + n);
		path[len] = 0;
	}
	freeLines(names, free);
	if (len && members > before) {
		tree_blocks++;
		tree_inodes++;
	}
}

/* The member named by the len bytes of path, and what lies below it. */
static void
pack(size_t len)
{
	struct	stat sb;

	if (lstat(len ? path : ".", &sb)) stop(VESK_E_LSTAT, "lstat", path);
	if (S_ISDIR(sb.st_mode)) {
		pack_dir(len);
	} else if (S_ISREG(sb.st_mode)) {
		pack_file(&sb);
	} else if (S_ISLNK(sb.st_mode)) {
		pack_symlink(&sb);
	} else {
		errno = 0;
		stop(VESK_E_OTHER, "not a file, link or directory", path);
	}
}

/* Clean an operand into buf: "" for ".", else a relative name. */
static void
operand(const char *arg, char *buf)
{
	if (!*arg || cleanPath(arg, buf)) die("%s: bad path", arg);
	if (buf[0] == '/') die("%s: absolute path; use -C", arg);
	if (strcmp(buf, "..") == 0 || strncmp(buf, "../", 3) == 0) {
		die("%s: path outside the directory; use -C", arg);
	}
	if (strcmp(buf, ".") == 0) buf[0] = 0;
}

/* Whether one of the cleaned names lies inside (or is) the other. */
static int
overlap(const char *a, const char *b)
{
	size_t	la = strlen(a), lb = strlen(b);
	size_t	n = la < lb ? la : lb;

	if (n == 0) return (1);
	return (strncmp(a, b, n) == 0 && (la == lb ||
	    (la < lb ? b[la] : a[lb]) == '/'));
}

int
main(int ac, char **av)
{
	const	char *dir = 0, *sizes = 0;
	char	**ops = 0, buf[MAXPATH];
	int	modes = VW_PLAIN, c;
	FILE	*f = 0;

	while ((c = getopt(ac, av, "mC:s:")) != -1) {
		if (c == 'm') {
			modes = VW_MODES;
		} else if (c == 'C') {
			dir = optarg;
		} else if (c == 's') {
			sizes = optarg;
		} else {
			usage();
		}
	}
	if (optind >= ac) usage();
	if (isatty(1)) {
		die("refusing to write an archive to a terminal; "
		    "redirect standard output");
	}
	/* opened before -C, so that a relative FILE is the caller's */
	if (sizes && !(f = fopen(sizes, "w"))) {
		die("%s: %s", sizes, strerror(errno));
	}
	if (dir && chdir(dir)) die("%s: %s", dir, strerror(errno));
	for (int i = optind; i < ac; i++) {
		operand(av[i], buf);
		for (int j = 1; j <= nLines(ops); j++) {
			if (overlap(ops[j], buf)) die("%s overlaps %s", av[i], ops[j]);
		}
		if (!exists(buf[0] ? buf : ".")) {
			die("%s: %s", av[i], strerror(errno));
		}
		char	*op = strdup(buf);

		CHECK(op);
		ops = addLine(ops, op);
	}
	/* a closed pipe shows as a write error, not a silent death */
	signal(SIGPIPE, SIG_IGN);
	setvbuf(stdout, 0, _IOFBF, 65536);
	vw_stream(&w, stdout, modes);
	if (vw_header(&w)) write_failed();
	for (int i = 1; i <= nLines(ops); i++) {
		strcpy(path, ops[i]);
		pack(strlen(path));
	}
	if (vw_end(&w, 0) || fflush(stdout)) write_failed();
	if (sizes && (fprintf(f, "%llu %llu %llu\n",
	    (unsigned long long)tree_blocks, (unsigned long long)tree_inodes,
	    (unsigned long long)tree_links) < 0 || fclose(f))) {
		die("%s: %s", sizes, strerror(errno));
	}
	freeLines(ops, free);
	for (int i = 0; i < nseen; i++) free(seen[i].path);
	free(seen);
	return (0);
}
