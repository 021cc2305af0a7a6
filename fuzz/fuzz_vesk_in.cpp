/*
 * Fuzz target: the archive reader, unpacking and verifying.
 *
 * The first input byte is the options byte of fuzz/vesk_seeds.h (-m, -f,
 * -e, -r, -q, verify only or verify and unpack, _QV_ALLOW_BAD_CRC or -B);
 * the rest is the archive, fed on descriptor 0 from a memory file. The
 * reader verifies the archive and then, unless the byte says verify
 * only, unpacks it; the two results must agree (unpacking may fail
 * where verifying succeeds, never the other way round, and a damaged
 * archive fails both the same way). It runs in a scratch directory
 * that is emptied after every input. Beside it lie a
 * canary directory holding one known file and a known file in their
 * common parent: after every input the target checks that the parent
 * and the canary hold exactly what they held, byte for byte, with the
 * same inodes, modes and link counts, and that verifying created
 * nothing at all. Any difference aborts, so the fuzzer reports it.
 *
 * The reader runs with the scratch directory as its current directory;
 * the target returns to the fuzzer's own directory before it returns,
 * since the fuzzer reads its corpus and writes its findings relative to
 * it. A finding inside the reader is written there only with an
 * absolute -artifact_prefix.
 *
 *	root/x		the scratch directory, the reader's current directory
 *	root/canary/keep
 *	root/parent
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "archive/vesk.h"
#include "fuzz/vesk_seeds.h"

namespace {

const char	KEEP_TEXT[] = "canary: must never change\n";
const char	PARENT_TEXT[] = "parent: must never change\n";

char	root[4096];
std::string	scratch, canary, keep, parent;
struct stat	st_scratch, st_canary, st_keep, st_parent;
int	memfd = -1;
int	home = -1;		/* the directory the fuzzer works in */

void
die(const char *what)
{
	fprintf(stderr, "fuzz_vesk_in: %s: %s\n", what, strerror(errno));
	abort();
}

void
put_file(const std::string &path, const char *text)
{
	int	fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);

	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) ||
	    close(fd)) {
		die(path.c_str());
	}
}

std::set<std::string>
listing(const std::string &dir)
{
	std::set<std::string> names;
	DIR	*d = opendir(dir.c_str());
	struct dirent *e;

	if (!d) die(dir.c_str());
	while ((e = readdir(d))) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
			names.insert(e->d_name);
		}
	}
	closedir(d);
	return (names);
}

/* The same file, with the same bits; contents too unless it may fill. */
void
same_status(const std::string &path, const struct stat &was, bool fills)
{
	struct stat st;

	if (lstat(path.c_str(), &st)) die(path.c_str());
	if (st.st_dev != was.st_dev || st.st_ino != was.st_ino ||
	    st.st_mode != was.st_mode || st.st_uid != was.st_uid ||
	    st.st_gid != was.st_gid || (!fills &&
	    (st.st_nlink != was.st_nlink || st.st_size != was.st_size))) {
		fprintf(stderr, "fuzz_vesk_in: %s changed\n", path.c_str());
		abort();
	}
}

void
same_text(const std::string &path, const char *text)
{
	char	buf[256];
	int	fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
	ssize_t	n;

	if (fd < 0) die(path.c_str());
	n = read(fd, buf, sizeof(buf));
	close(fd);
	if (n != (ssize_t)strlen(text) || memcmp(buf, text, (size_t)n)) {
		fprintf(stderr, "fuzz_vesk_in: %s was written\n", path.c_str());
		abort();
	}
}

int
remove_one(const char *path, const struct stat *sb, int type, struct FTW *f)
{
	(void)sb;
	(void)type;
	if (f->level == 0) return (0);	/* the scratch directory stays */
	if (remove(path)) die(path);
	return (0);
}

void
cleanup(void)
{
	if (!root[0]) return;
	nftw(root, remove_one, 16, FTW_DEPTH | FTW_PHYS);
	rmdir(scratch.c_str());
	rmdir(canary.c_str());
	rmdir(root);
}

void
setup(void)
{
	const char *tmp = getenv("TMPDIR");

	if (!tmp || !*tmp) tmp = "/tmp";
	snprintf(root, sizeof(root), "%s/fuzz_vesk_in.XXXXXX", tmp);
	if (!mkdtemp(root)) die(root);
	scratch = std::string(root) + "/x";
	canary = std::string(root) + "/canary";
	keep = canary + "/keep";
	parent = std::string(root) + "/parent";
	if (mkdir(scratch.c_str(), 0755) || mkdir(canary.c_str(), 0755)) {
		die(root);
	}
	put_file(keep, KEEP_TEXT);
	put_file(parent, PARENT_TEXT);
	if (lstat(scratch.c_str(), &st_scratch) ||
	    lstat(canary.c_str(), &st_canary) ||
	    lstat(keep.c_str(), &st_keep) || lstat(parent.c_str(), &st_parent)) {
		die(root);
	}
	if ((home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
		die("the current directory");
	}
	if ((memfd = memfd_create("fuzz_vesk_in", 0)) < 0) die("memfd_create");
	atexit(cleanup);
}

void
check_canary(int verify)
{
	static const std::set<std::string> top = { "x", "canary", "parent" };
	static const std::set<std::string> inside = { "keep" };
	struct stat st;

	if (listing(root) != top || listing(canary) != inside) {
		fprintf(stderr, "fuzz_vesk_in: a name appeared outside %s\n",
		    scratch.c_str());
		abort();
	}
	same_status(scratch, st_scratch, true);
	same_status(canary, st_canary, false);
	same_status(keep, st_keep, false);
	same_status(parent, st_parent, false);
	same_text(keep, KEEP_TEXT);
	same_text(parent, PARENT_TEXT);
	/* the reader never changes directory */
	if (lstat(".", &st) || st.st_ino != st_scratch.st_ino ||
	    st.st_dev != st_scratch.st_dev) {
		fprintf(stderr, "fuzz_vesk_in: the directory changed\n");
		abort();
	}
	if (verify && !listing(scratch).empty()) {
		fprintf(stderr, "fuzz_vesk_in: verifying created a name\n");
		abort();
	}
}

}  // namespace

/* The directory holding the scratch and canary directories, for tests. */
const char *
fuzz_vesk_in_root(void)
{
	return (root);
}

/* One run of the reader over the whole input, from the scratch directory. */
static int
run_reader(const uint8_t *data, size_t size, int extract)
{
	int	rc;

	opts->mode = extract ? 1 : 3;
	if (ftruncate(memfd, 0) ||
	    pwrite(memfd, data, size, 0) != (ssize_t)size ||
	    lseek(memfd, 0, SEEK_SET) != 0 || dup2(memfd, 0) != 0) {
		die("feeding the input");
	}
	if (chdir(scratch.c_str())) die(scratch.c_str());
	rc = vesk_in(extract);
	fflush(stdout);
	check_canary(!extract);
	if (fchdir(home)) die("the fuzzer's directory");
	return (rc);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int	o, v, u;

	if (size < 1) return (0);
	if (!root[0]) setup();
	o = data[0];

	/* a fresh record per input, as main gives it */
	free(opts);
	if (!(opts = (struct opts *)calloc(1, sizeof(*opts)))) die("calloc");
	opts->newline = (o & FV_CR) ? '\r' : '\n';
	opts->recurse = 1;
	opts->prefix = (char *)"";
	opts->doModes = !!(o & FV_MODES);
	opts->force = !!(o & FV_FORCE);
	opts->echo = !!(o & FV_ECHO);
	opts->quiet = !!(o & FV_QUIET);
	opts->bp_tuple = ((o & FV_EXTRA) == FV_BAM);
	if ((o & FV_EXTRA) == FV_BADCRC) {
		setenv("_QV_ALLOW_BAD_CRC", "1", 1);
	} else {
		unsetenv("_QV_ALLOW_BAD_CRC");
	}

	v = run_reader(data + 1, size - 1, 0);
	if (!(o & FV_VERIFY)) {
		/*
		 * Unpacking reads what verifying read, and can only fail
		 * sooner, for reasons of the file system: a member that
		 * verifies may not be creatable, but one that unpacks always
		 * verifies.
		 */
		u = run_reader(data + 1, size - 1, 1);
		if ((u == 0 && v != 0) || (v == 1 && u != 1) ||
		    (v > 1 && u != 1 && u != v) || u < 0 || v < 0) {
			fprintf(stderr, "fuzz_vesk_in: verifying gave %d, "
			    "unpacking %d\n", v, u);
			abort();
		}
		if (nftw(scratch.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS)) {
			die("emptying the scratch directory");
		}
	}
	free(opts);
	opts = 0;
	return (0);
}
