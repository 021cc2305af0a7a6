/*
 * mkinstaller [-o OUT] [-f] [--support FILE]
 *     [--target x86_64|i386|aarch64|armhf|ppc64el|s390x]
 *     [-j N] [-v] [--strict] TREE: make an installer of the product tree TREE, which
 * must hold an executable qv, from the installer kit that this program
 * belongs to, and nothing else: no compiler, no build system.
 *
 * The kit lies around this program's own file (found through
 * /proc/self/exe, never through PATH): the packer mkvesk and the
 * compressor gzmember beside it, and for each target the directory
 * ../lib/qvinstaller/TARGET with installer.template, the complete static
 * installer whose payload holds only an empty header (installer/payload.h),
 * and vesk, the archive tool that the installer carries. --template FILE
 * and --vesk FILE name those two outright (the build's own tree lays
 * them out elsewhere).
 *
 * The steps: TREE is packed as quarvel/ with its modes and hard links as
 * they are (mkvesk -m -p quarvel, which also counts what the tree takes
 * unpacked, to which the links of its quarvel/symlinks are added as the
 * installer makes them), compressed in pieces (gzmember, with -c BYTES
 * from --pieces and -j N passed on when given), the target's vesk
 * compressed the same way; then the payload section is composed (the
 * header, the two members, the support paragraph) and the template
 * written with it in place of its empty one (tools/elfpayload.h), to
 * OUT.tmp, made executable and renamed to OUT. OUT defaults to
 * TREE-installer beside the tree and is never replaced without -f. The
 * same tree, support text and template always give the same bytes.
 *
 * --support FILE is the product's support paragraph of the upgrade
 * message, which must end with "Thanks!" and a newline; without it the
 * installer has the demo's. --keep DIR keeps the compressed members
 * there (vesk.gz, veskball.gz) for a build's tests. -v tells each step
 * and lists what the archive drops of the tree (mkvesk -v); --strict
 * refuses a tree that loses more than times and owners (mkvesk --strict).
 *
 * mkinstaller --list TREE FILE writes a listing of TREE to FILE when it
 * differs from what FILE holds (tools/treelist.h): what a build depends
 * on instead of the tree's names.
 *
 * Errors: a message on standard error and status 1; OUT is left as it
 * was.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/payload.h"
#include "tools/elfpayload.h"
#include "tools/treelist.h"
#include "utils/aprintf.h"
#include "utils/fullio.h"

#if defined(__x86_64__)
#define	HOST_TARGET	"x86_64"
#elif defined(__i386__)
#define	HOST_TARGET	"i386"
#elif defined(__aarch64__)
#define	HOST_TARGET	"aarch64"
#elif defined(__arm__)
#define	HOST_TARGET	"armhf"
#elif defined(__powerpc64__)
#define	HOST_TARGET	"ppc64el"
#elif defined(__s390x__)
#define	HOST_TARGET	"s390x"
#else
#define	HOST_TARGET	""
#endif

/* The targets, with the e_machine of their programs. */
static const struct {
	const char	*name;
	int	machine;
} TARGETS[] = {
	{ "x86_64", 62 }, { "i386", 3 }, { "aarch64", 183 }, { "armhf", 40 },
	{ "ppc64el", 21 }, { "s390x", 22 }
};

/* The run's settings and what it made, a global record. */
static struct {
	const char	*support, *target, *keep, *jobs, *pieces;
	char	*out;		/* the installer's path */
	char	*tmplf, *veskf;	/* the template and the archive tool */
	int	force, verbose, strict;
	char	*tree;		/* absolute */
	char	*bin;		/* the directory of this program */
	char	*work;		/* where the members are made */
	int	own_work;	/* made here, removed at the end */
} mk;

/* A byte buffer read whole from a file. */
struct bytes {
	unsigned char	*p;
	size_t	len;
};

[[noreturn]] static void
usage(void)
{
	fprintf(stderr, "usage: mkinstaller [-o OUT] [-f] [--support FILE] "
	    "[--target x86_64|i386|aarch64|armhf|ppc64el|s390x] "
	    "[-j N] [-v] [--strict] TREE\n"
	    "       mkinstaller --list TREE FILE\n");
	exit(1);
}

static void	cleanup(void);

[[noreturn]] static void
die(const char *fmt, ...)
{
	va_list	ap;

	fputs("mkinstaller: ", stderr);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	cleanup();
	exit(1);
}

static void
cleanup(void)
{
	static const char	*made[] = { "veskball", "veskball.gz",
	    "veskball.gz.tmp", "vesk.gz", "vesk.gz.tmp", "sizes" };

	if (!mk.work) return;
	if (!mk.own_work) {
		free(mk.work);
		mk.work = 0;
		return;
	}
	for (size_t i = 0; i < sizeof(made) / sizeof(made[0]); i++) {
		char	*p = aprintf("%s/%s", mk.work, made[i]);

		unlink(p);
		free(p);
	}
	rmdir(mk.work);
	free(mk.work);
	mk.work = 0;
}

static int
slurp(const char *path, struct bytes *b)
{
	FILE	*f = fopen(path, "rb");
	struct	stat sb;

	b->p = 0;
	b->len = 0;
	if (!f) return (-1);
	if (fstat(fileno(f), &sb) || !S_ISREG(sb.st_mode)) {
		if (!errno) errno = EINVAL;
		fclose(f);
		return (-1);
	}
	b->len = (size_t)sb.st_size;
	b->p = (unsigned char *)malloc(b->len ? b->len : 1);
	if (!b->p || fread(b->p, 1, b->len, f) != b->len) {
		if (!errno) errno = EIO;
		fclose(f);
		return (-1);
	}
	fclose(f);
	return (0);
}

/* Run the kit's program av[0] with stdout to out (0: this one's); 0 or -1. */
static int
run(char **av, const char *out)
{
	pid_t	pid;
	int	status, fd;

	if (mk.verbose) {
		fputs("mkinstaller: running", stderr);
		for (int i = 0; av[i]; i++) fprintf(stderr, " %s", av[i]);
		if (out) fprintf(stderr, " > %s", out);
		fputc('\n', stderr);
	}
	if ((pid = fork()) < 0) return (-1);
	if (pid == 0) {
		if (out) {
			if ((fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0 ||
			    dup2(fd, 1) < 0) {
				fprintf(stderr, "mkinstaller: %s: %s\n", out,
				    strerror(errno));
				_exit(127);
			}
			close(fd);
		}
		execv(av[0], av);
		fprintf(stderr, "mkinstaller: %s: %s\n", av[0], strerror(errno));
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) return (-1);
	}
	return (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1);
}

/* The directory this program lies in, from /proc/self/exe or argv[0]. */
static char *
own_dir(const char *av0)
{
	char	buf[PATH_MAX], *p = 0, *slash;
	ssize_t	n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);

	if (n > 0) {
		buf[n] = 0;
		p = strdup(buf);
	} else if (strchr(av0, '/')) {
		p = realpath(av0, 0);
	}
	if (!p) die("cannot tell where this program lies (no /proc/self/exe)");
	slash = strrchr(p, '/');
	if (slash == p) slash++;
	*slash = 0;
	return (p);
}

static void
check_support(const char *file, struct bytes *b)
{
	static const char	END[] = "Thanks!\n";

	if (slurp(file, b)) die("%s: %s", file, strerror(errno));
	if (b->len < sizeof(END) - 1 ||
	    memcmp(b->p + b->len - (sizeof(END) - 1), END, sizeof(END) - 1)) {
		die("%s: the support text must end with \"Thanks!\" and a "
		    "newline", file);
	}
}

/*
 * The links that the installer makes from the tree's quarvel/symlinks,
 * "target|link" lines up to the first one without a bar: an inode each,
 * and a block for a target too long for the inode (60 bytes or more, as
 * mkvesk counts links).
 */
static void
symlink_need(unsigned long long *blocks, unsigned long long *inodes)
{
	char	*list = aprintf("%s/symlinks", mk.tree);
	struct	stat sb;
	struct	bytes b;

	if (lstat(list, &sb) == 0 && S_ISREG(sb.st_mode) && !slurp(list, &b)) {
		size_t	at = 0;

		while (at < b.len) {
			unsigned char	*nl = (unsigned char *)memchr(b.p + at, '\n',
			    b.len - at);
			size_t	end = nl ? (size_t)(nl - b.p) : b.len;
			unsigned char	*bar = (unsigned char *)memchr(b.p + at, '|',
			    end - at);

			if (!bar) break;
			++*inodes;
			if ((size_t)(bar - (b.p + at)) >= 60) ++*blocks;
			at = end + 1;
		}
		free(b.p);
	}
	free(list);
}

static void
put32(unsigned char *p, unsigned long long v)
{
	if (v > 0xffffffffULL) die("the payload is too large (over 4 GiB)");
	for (int i = 0; i < 4; i++, v >>= 8) p[i] = (unsigned char)v;
}

static size_t
aligned(size_t n)
{
	return ((n + PAYLOAD_ALIGN - 1) & ~(size_t)(PAYLOAD_ALIGN - 1));
}

/* The payload section: header, vesk, archive, support text. */
static void
compose(struct bytes *sec, const struct bytes *vesk, const struct bytes *ball,
    const struct bytes *support, unsigned long long sizes[3])
{
	size_t	vesk_off = PAYLOAD_HEAD;
	size_t	ball_off = aligned(vesk_off + vesk->len);
	size_t	support_off = aligned(ball_off + ball->len);
	size_t	end = support->len ? support_off + support->len :
	    ball_off + ball->len;
	unsigned char	*h;

	if (!(sec->p = (unsigned char *)calloc(1, end))) die("out of memory");
	sec->len = end;
	h = sec->p;
	memcpy(h, PAYLOAD_MAGIC, 4);
	put32(h + 4 * PW_VERSION, PAYLOAD_VERSION);
	put32(h + 4 * PW_SIZE, end);
	put32(h + 4 * PW_VESK_OFF, vesk_off);
	put32(h + 4 * PW_VESK_LEN, vesk->len);
	put32(h + 4 * PW_BALL_OFF, ball_off);
	put32(h + 4 * PW_BALL_LEN, ball->len);
	put32(h + 4 * PW_BLOCKS, sizes[0]);
	put32(h + 4 * PW_INODES, sizes[1]);
	put32(h + 4 * PW_LINKS, sizes[2]);
	put32(h + 4 * PW_SUPPORT_OFF, support->len ? support_off : 0);
	put32(h + 4 * PW_SUPPORT_LEN, support->len);
	memcpy(h + vesk_off, vesk->p, vesk->len);
	memcpy(h + ball_off, ball->p, ball->len);
	if (support->len) memcpy(h + support_off, support->p, support->len);
}

/* TREE-installer beside the tree. */
static char *
default_out(void)
{
	return (aprintf("%s-installer", mk.tree));
}

/*
 * OUT.tmp is made afresh, never opened through what stands at its name:
 * beside a tree in a directory that others may write, a link planted
 * there would have the installer written into a file of its choice.
 */
static void
write_out(const struct elfout *o)
{
	char	*tmp = aprintf("%s.tmp", mk.out);
	int	fd;

	(void)unlink(tmp);
	fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755);
	if (fd < 0) die("%s: %s", tmp, strerror(errno));
	if (write_all(fd, o->bytes, o->len)) {
		int	e = errno;

		close(fd);
		unlink(tmp);
		die("%s: %s", tmp, strerror(e));
	}
	if (fchmod(fd, 0755) || close(fd)) {
		int	e = errno;

		unlink(tmp);
		die("%s: %s", tmp, strerror(e));
	}
	if (!mk.force && access(mk.out, F_OK) == 0) {
		unlink(tmp);
		die("%s: already exists (-f replaces it)", mk.out);
	}
	if (rename(tmp, mk.out)) {
		int	e = errno;

		unlink(tmp);
		die("%s: %s", mk.out, strerror(e));
	}
	free(tmp);
}

static int
target_machine(const char *name)
{
	for (size_t i = 0; i < sizeof(TARGETS) / sizeof(TARGETS[0]); i++) {
		if (!strcmp(TARGETS[i].name, name)) return (TARGETS[i].machine);
	}
	return (-1);
}

/* The value of the option at av[*i], which takes one. */
static const char *
value(int ac, char **av, int *i)
{
	if (*i + 1 >= ac) usage();
	return (av[++*i]);
}

int
main(int ac, char **av)
{
	const	char *treearg = 0, *why;
	struct	bytes tmpl, vesk, ball, support = { 0, 0 }, sec;
	struct	elfout o;
	struct	stat sb;
	unsigned long long	sizes[3];
	char	*p, *sz;
	int	machine, i;

	if (ac == 4 && !strcmp(av[1], "--list")) {
		return (tree_list(av[2], av[3]) ? 1 : 0);
	}
	for (i = 1; i < ac; i++) {
		const char	*a = av[i];

		if (!strcmp(a, "-o")) {
			mk.out = strdup(value(ac, av, &i));
		} else if (!strcmp(a, "-f")) {
			mk.force = 1;
		} else if (!strcmp(a, "-v")) {
			mk.verbose = 1;
		} else if (!strcmp(a, "--strict")) {
			mk.strict = 1;
		} else if (!strcmp(a, "-j")) {
			mk.jobs = value(ac, av, &i);
		} else if (!strcmp(a, "--support")) {
			mk.support = value(ac, av, &i);
		} else if (!strcmp(a, "--target")) {
			mk.target = value(ac, av, &i);
		} else if (!strcmp(a, "--template")) {
			mk.tmplf = strdup(value(ac, av, &i));
		} else if (!strcmp(a, "--vesk")) {
			mk.veskf = strdup(value(ac, av, &i));
		} else if (!strcmp(a, "--keep")) {
			mk.keep = value(ac, av, &i);
		} else if (!strcmp(a, "--pieces")) {
			mk.pieces = value(ac, av, &i);
		} else if (!strcmp(a, "--")) {
			if (i + 2 != ac) usage();
			treearg = av[++i];
		} else if (a[0] == '-' || treearg) {
			usage();
		} else {
			treearg = a;
		}
	}
	if (!treearg) usage();
	if (!mk.target) mk.target = HOST_TARGET;
	if ((machine = target_machine(mk.target)) < 0) {
		die("%s: not a target (x86_64, i386, aarch64, armhf, ppc64el or s390x)", mk.target);
	}
	if (mk.jobs) {
		long	n = strtol(mk.jobs, &p, 10);

		if (*p || n < 1 || n > 1024) die("-j %s: not a count", mk.jobs);
	}

	/* the tree, by its whole path: the packer's messages name it so */
	if (!(mk.tree = realpath(treearg, 0))) {
		die("%s: %s", treearg, strerror(errno));
	}
	p = aprintf("%s/qv", mk.tree);
	if (stat(mk.tree, &sb) || !S_ISDIR(sb.st_mode) || stat(p, &sb) ||
	    !S_ISREG(sb.st_mode) || access(p, X_OK)) {
		die("%s: not a directory holding an executable qv", mk.tree);
	}
	free(p);
	if (!mk.out) mk.out = default_out();
	if (!mk.force && access(mk.out, F_OK) == 0) {
		die("%s: already exists (-f replaces it)", mk.out);
	}
	if (mk.support) check_support(mk.support, &support);

	mk.bin = own_dir(av[0]);
	if (!mk.tmplf) {
		mk.tmplf = aprintf("%s/../lib/qvinstaller/%s/installer.template",
		    mk.bin, mk.target);
	}
	if (!mk.veskf) {
		mk.veskf = aprintf("%s/../lib/qvinstaller/%s/vesk", mk.bin,
		    mk.target);
	}
	if (slurp(mk.tmplf, &tmpl)) {
		die("%s: %s (the kit has no installer for %s)", mk.tmplf,
		    strerror(errno), mk.target);
	}
	if ((i = elf_machine(tmpl.p, tmpl.len, &why)) != machine) {
		die("%s: %s", mk.tmplf, i < 0 ? why :
		    "a program for another processor than the target's");
	}
	if (elf_check(tmpl.p, tmpl.len, &why)) die("%s: %s", mk.tmplf, why);
	if (access(mk.veskf, R_OK)) {
		die("%s: %s (the kit has no archive tool for %s)", mk.veskf,
		    strerror(errno), mk.target);
	}

	if (mk.keep) {
		if (mkdir(mk.keep, 0755) && errno != EEXIST) {
			die("%s: %s", mk.keep, strerror(errno));
		}
		mk.work = strdup(mk.keep);
	} else {
		const char	*t = getenv("TMPDIR");

		mk.work = aprintf("%s/mkinstallerXXXXXX", t && *t ? t : "/tmp");
		if (!mkdtemp(mk.work)) die("%s: %s", mk.work, strerror(errno));
		mk.own_work = 1;
	}

	/* the tree, packed as quarvel/ */
	if (mk.verbose) fprintf(stderr, "mkinstaller: packing %s\n", mk.tree);
	{
		char	*mkvesk = aprintf("%s/mkvesk", mk.bin);
		char	*ballf = aprintf("%s/veskball", mk.work);

		sz = aprintf("%s/sizes", mk.work);
		char	*argv[12];
		int	n = 0;

		argv[n++] = mkvesk;
		argv[n++] = (char *)"-m";
		if (mk.verbose) argv[n++] = (char *)"-v";
		if (mk.strict) argv[n++] = (char *)"--strict";
		argv[n++] = (char *)"-s";
		argv[n++] = sz;
		argv[n++] = (char *)"-p";
		argv[n++] = (char *)"quarvel";
		argv[n++] = (char *)"-C";
		argv[n++] = mk.tree;
		argv[n++] = (char *)".";
		argv[n] = 0;

		if (run(argv, ballf)) die("packing %s failed", mk.tree);
		free(mkvesk);
		free(ballf);
	}
	{
		struct	bytes s;

		if (slurp(sz, &s)) die("%s: %s", sz, strerror(errno));
		p = (char *)realloc(s.p, s.len + 1);
		if (!p) die("out of memory");
		p[s.len] = 0;
		if (sscanf(p, "%llu %llu %llu", &sizes[0], &sizes[1],
		    &sizes[2]) != 3) {
			die("%s: the packer's sizes are unreadable", sz);
		}
		free(p);
	}
	symlink_need(&sizes[0], &sizes[1]);

	/* both members compressed */
	{
		char	*gz = aprintf("%s/gzmember", mk.bin);
		char	*in = aprintf("%s/veskball", mk.work);
		char	*out = aprintf("%s/veskball.gz", mk.work);
		char	*argv[10];
		int	n = 0;

		if (mk.verbose) fprintf(stderr, "mkinstaller: compressing\n");
		argv[n++] = gz;
		if (mk.pieces) {
			argv[n++] = (char *)"-c";
			argv[n++] = (char *)mk.pieces;
		}
		if (mk.jobs) {
			argv[n++] = (char *)"-j";
			argv[n++] = (char *)mk.jobs;
		}
		argv[n++] = in;
		argv[n++] = out;
		argv[n] = 0;
		if (run(argv, 0)) die("compressing the archive failed");
		if (slurp(out, &ball)) die("%s: %s", out, strerror(errno));
		unlink(in);
		free(in);
		free(out);
		out = aprintf("%s/vesk.gz", mk.work);
		char	*vargv[] = { gz, mk.veskf, out, 0 };

		if (run(vargv, 0)) die("compressing %s failed", mk.veskf);
		if (slurp(out, &vesk)) die("%s: %s", out, strerror(errno));
		free(out);
		free(gz);
	}

	compose(&sec, &vesk, &ball, &support, sizes);
	if (elf_put_payload(tmpl.p, tmpl.len, sec.p, sec.len, &o, &why)) {
		die("%s: %s", mk.tmplf, why);
	}
	if (mk.verbose) {
		fprintf(stderr, "mkinstaller: writing %s (%zu bytes)\n", mk.out,
		    o.len);
	}
	write_out(&o);
	cleanup();
	free(o.bytes);
	free(sec.p);
	free(tmpl.p);
	free(vesk.p);
	free(ball.p);
	free(support.p);
	free(sz);
	free(mk.tmplf);
	free(mk.veskf);
	free(mk.bin);
	free(mk.tree);
	free(mk.out);
	return (0);
}
