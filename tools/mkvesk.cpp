/*
 * mkvesk [-m] [-C DIR] [-p PREFIX] [-s FILE] PATH...: write an archive of
 * the named paths to standard output, in the plain variant or, with -m,
 * the modes variant.
 * -C changes into DIR first; the paths are relative to it and are written
 * under the names given (cleaned: "a//b/" is "a/b", "." is the directory
 * itself and gives names without a prefix). A path may not be absolute,
 * climb out with "..", or lie inside another one given. -p puts PREFIX
 * and a slash before every name in the archive, so that "-p quarvel ."
 * packs the directory's contents as quarvel/... without a copy of it
 * under that name; the directories of PREFIX count in the tree's size
 * like any other that the reader makes.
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
 * Errors: a message on standard error, naming a file by its whole path
 * (DIR included), and status 1. Once the header is
 * out, the archive is ended with the trailer code of the cause (the
 * VESK_E_ codes of archive/vesk_format.h: lstat, readlink, open, changed
 * size, or other for anything else), so a reader sees an incomplete
 * archive instead of a short good one.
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
#include "utils/aprintf.h"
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
static const char	*prefix;	/* -p, or 0 */
static size_t	prefix_len;	/* its length and the slash, or 0 */
static const char	*top;		/* -C, or 0 */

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
	fprintf(stderr, "usage: mkvesk [-m] [-C DIR] [-p PREFIX] [-s FILE] "
	    "PATH... > archive\n");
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

/*
 * A failure inside the archive: message, error trailer, status 1. The
 * file is named by its whole path, which -C's directory starts, so that
 * whoever packs a tree finds it.
 */
static void
stop(int code, const char *what, const char *name)
{
	int	e = errno;
	const	char *sep = top && *name ? "/" : "";
	const	char *start = top ? top : "";

	if (!*name && !top) name = ".";
	if (e) {
		fprintf(stderr, "mkvesk: %s%s%s: %s: %s\n", start, sep, name, what,
		    strerror(e));
	} else {
		fprintf(stderr, "mkvesk: %s%s%s: %s\n", start, sep, name, what);
	}
	if (vw_end(&w, code) || fflush(stdout)) write_failed();
	exit(1);
}

/*
 * The archive's name for the file at p: p itself, or with -p the prefix
 * before it, in buf of MAXPATH bytes.
 */
static const char *
member_name(const char *p, char *buf)
{
	if (!prefix) return (p);
	memcpy(buf, prefix, prefix_len - 1);
	buf[prefix_len - 1] = '/';
	strcpy(buf + prefix_len, p);
	return (buf);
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
	char	extra, name[MAXPATH], target[MAXPATH];
	int	fd, rc;

	members++;
	if (sb->st_nlink > 1 && (first = find_seen(sb)) != 0) {
		if (vw_hardlink(&w, member_name(path, name),
		    member_name(first, target), sb->st_mode)) {
			write_failed();
		}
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
	rc = vw_file_fd(&w, member_name(path, name), fd, (uint32_t)sb->st_size,
	    sb->st_mode);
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
	char	target[MAXPATH], name[MAXPATH];
	ssize_t	n;

	members++;
	if ((n = readlink(path, target, sizeof(target))) < 0) {
		stop(VESK_E_READLINK, "readlink", path);
	}
	if (n == 0 || n >= (ssize_t)sizeof(target)) {
		errno = 0;
		stop(VESK_E_OTHER, "link target does not fit the archive format",
		    path);
	}
	target[n] = 0;
	if (vw_symlink(&w, member_name(path, name), target, sb->st_mode)) {
		write_failed();
	}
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
		if (prefix_len + len + (len > 0) + n > VESK_MAXNAME) {
			char	*whole = aprintf("%s%s%s", path, len ? "/" : "",
			    names[i]);

			errno = 0;
			stop(VESK_E_OTHER, "name too long for the archive format",
			    whole);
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

	while ((c = getopt(ac, av, "mC:p:s:")) != -1) {
		if (c == 'm') {
			modes = VW_MODES;
		} else if (c == 'C') {
			dir = optarg;
		} else if (c == 'p') {
			if (!*optarg || cleanPath(optarg, buf) || buf[0] == '/' ||
			    strcmp(buf, optarg) || strcmp(buf, ".") == 0 ||
			    strcmp(buf, "..") == 0 || strncmp(buf, "../", 3) == 0 ||
			    strstr(buf, "/../") || strlen(buf) >= VESK_MAXNAME) {
				die("%s: bad prefix", optarg);
			}
			prefix = optarg;
			prefix_len = strlen(optarg) + 1;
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
	top = dir;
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
	/* the reader makes the prefix's directories for the members below */
	if (prefix && members) {
		for (const char *q = prefix; q; q = strchr(q + 1, '/')) {
			tree_blocks++;
			tree_inodes++;
		}
	}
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
