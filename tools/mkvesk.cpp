/*
 * mkvesk [-mv] [--strict] [-C DIR] [-p PREFIX] [-s FILE] PATH...: write
 * an archive of the named paths to standard output, in the plain variant
 * or, with -m, the modes variant.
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
 * What the tree unpacked from the archive will not have is said once,
 * on standard error, when the archive is ended:
 *
 *	Not carried by the archive: 3 empty directories, 1 set-user-ID bit,
 *	2 directory modes other than 0755, modification times, owners.
 *
 * Counted, in this order and each only when there is one ("1 sticky
 * bit", "2 sticky bits"): empty directories, those with no file or link
 * anywhere below them, every one of them (the one named "." is where the
 * reader unpacks and never counts); set-user-ID, set-group-ID and sticky
 * bits, of files and directories alike; directory modes other than 0755,
 * since the reader makes its directories with the default mode. A
 * directory that is not carried counts as empty alone, its bits go with
 * it; a file with several names counts once, under its first. The
 * summary always ends with what the format never carries, "modification
 * times, owners.", and in the plain variant with "file modes, " before
 * that. Devices, fifos and sockets are not counted: they stop the
 * archive (see Errors).
 *
 * -v lists before the summary every path that loses something, one a
 * line with all it loses ("q/tmp: sticky bit, directory mode 0777"), in
 * the walk's order: a directory after what lies below it.
 *
 * --strict refuses what is counted; times, owners and the plain
 * variant's file modes are the format's own and never refuse. When
 * anything counts, the list comes with the summary, -v or not, the
 * archive is ended with the trailer code VESK_E_OTHER and the status is
 * 1, so that nothing takes the archive for complete.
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
 * archive instead of a short good one. A name or link target longer than
 * the format holds is reported whole, with its length and the limit.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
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
static_assert(MAXPATH > VESK_MAXNAME, "a name of the format fits path");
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

/* What the archive does not carry of the tree, by kind, in this order. */
enum { NC_EMPTY, NC_SETUID, NC_SETGID, NC_STICKY, NC_DIRMODE, NC_KINDS };
static const char *const	nc_one[NC_KINDS] = { "empty directory",
    "set-user-ID bit", "set-group-ID bit", "sticky bit",
    "directory mode other than 0755" };
static const char *const	nc_many[NC_KINDS] = { "empty directories",
    "set-user-ID bits", "set-group-ID bits", "sticky bits",
    "directory modes other than 0755" };
static struct {
	uint64_t	count[NC_KINDS];
	uint64_t	total;
	char	**lines;	/* "path: what, what", in the walk's order */
} dropped;

static void
usage(void)
{
	fprintf(stderr, "usage: mkvesk [-mv] [--strict] [-C DIR] [-p PREFIX] "
	    "[-s FILE] "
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
 * A name or link target longer than the format holds: the whole name
 * (after -C's directory, path, and leaf below it unless null), the
 * length of what the archive would hold (the name with -p's prefix, or
 * the target) and the limit, then the error trailer and status 1.
 */
static void
too_long(const char *what, uint64_t n, const char *leaf)
{
	fprintf(stderr, "mkvesk: %s%s%s%s%s: %s too long for the archive "
	    "format (%llu bytes, at most %d)\n", top ? top : "",
	    top && *path ? "/" : "", path, leaf && (*path || top) ? "/" : "",
	    leaf ? leaf : "", what, (unsigned long long)n, VESK_MAXNAME);
	if (vw_end(&w, VESK_E_OTHER) || fflush(stdout)) write_failed();
	exit(1);
}

/*
 * What the member in path loses, by its mode: a file, or a directory
 * with or without a member below it.
 */
static void
note_dropped(mode_t mode, int dir, int empty)
{
	char	line[MAXPATH + 128];
	int	at, kinds[NC_KINDS] = {}, any = 0;

	if (dir && empty) {
		kinds[NC_EMPTY] = 1;
	} else {
		kinds[NC_SETUID] = (mode & S_ISUID) != 0;
		kinds[NC_SETGID] = (mode & S_ISGID) != 0;
		kinds[NC_STICKY] = (mode & S_ISVTX) != 0;
		kinds[NC_DIRMODE] = dir && (mode & 0777) != 0755;
	}
	at = snprintf(line, sizeof(line), "%s:", path);
	for (int k = 0; k < NC_KINDS; k++) {
		if (!kinds[k]) continue;
		dropped.count[k]++;
		at += snprintf(line + at, sizeof(line) - at, "%s ", any ? "," : "");
		if (k == NC_DIRMODE) {
			at += snprintf(line + at, sizeof(line) - at,
			    "directory mode %04o", (unsigned)(mode & 0777));
		} else {
			at += snprintf(line + at, sizeof(line) - at, "%s", nc_one[k]);
		}
		any = 1;
	}
	if (!any) return;
	dropped.total++;
	char	*copy = strdup(line);

	CHECK(copy);
	dropped.lines = addLine(dropped.lines, copy);
}

/* The summary of what was dropped, after the list when list is set. */
static void
say_dropped(int modes, int list)
{
	if (list) {
		for (int i = 1; i <= nLines(dropped.lines); i++) {
			fprintf(stderr, "%s\n", dropped.lines[i]);
		}
	}
	fputs("Not carried by the archive: ", stderr);
	for (int k = 0; k < NC_KINDS; k++) {
		uint64_t	n = dropped.count[k];

		if (n) {
			fprintf(stderr, "%llu %s, ", (unsigned long long)n,
			    n == 1 ? nc_one[k] : nc_many[k]);
		}
	}
	if (modes == VW_PLAIN) fputs("file modes, ", stderr);
	fputs("modification times, owners.\n", stderr);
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
	note_dropped(sb->st_mode, 0, 0);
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
pack_dir(size_t len, struct stat *sb)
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
			too_long("name", prefix_len + len + (len > 0) + n,
			    names[i]);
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
	if (len) note_dropped(sb->st_mode, 1, members == before);
}

/* The member named by the len bytes of path, and what lies below it. */
static void
pack(size_t len)
{
	struct	stat sb;

	if (lstat(len ? path : ".", &sb)) stop(VESK_E_LSTAT, "lstat", path);
	if (S_ISDIR(sb.st_mode)) {
		pack_dir(len, &sb);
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
	int	modes = VW_PLAIN, verbose = 0, strict = 0, c;
	FILE	*f = 0;
	static const struct option	longopts[] = {
		{ "strict", no_argument, 0, 'S' },
		{ 0, 0, 0, 0 },
	};

	while ((c = getopt_long(ac, av, "mvC:p:s:", longopts, 0)) != -1) {
		if (c == 'm') {
			modes = VW_MODES;
		} else if (c == 'v') {
			verbose = 1;
		} else if (c == 'S') {
			strict = 1;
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
	/* the reader makes the prefix's directories for the members below */
	if (prefix && members) {
		for (const char *q = prefix; q; q = strchr(q + 1, '/')) {
			tree_blocks++;
			tree_inodes++;
		}
	}
	int	refuse = strict && dropped.total > 0;

	if (vw_end(&w, refuse ? VESK_E_OTHER : 0) || fflush(stdout)) {
		write_failed();
	}
	say_dropped(modes, verbose || refuse);
	if (refuse) {
		fputs("mkvesk: --strict: the archive does not carry these; it is "
		    "left incomplete\n", stderr);
		exit(1);
	}
	if (sizes && (fprintf(f, "%llu %llu %llu\n",
	    (unsigned long long)tree_blocks, (unsigned long long)tree_inodes,
	    (unsigned long long)tree_links) < 0 || fclose(f))) {
		die("%s: %s", sizes, strerror(errno));
	}
	freeLines(ops, free);
	freeLines(dropped.lines, free);
	for (int i = 0; i < nseen; i++) free(seen[i].path);
	free(seen);
	return (0);
}
