/*
 * Fuzz target: the path-name operations with long and odd names.
 *
 * The input, split at its first NUL, gives two names a and b (b empty
 * without a NUL); either may be far longer than MAXPATH. Every buffer
 * handed to the library has exactly MAXPATH bytes on the heap, so that
 * a write or read past it is caught. Checked, besides the sanitizers:
 *  - cleanPath against a model of its rules, in place and not, and
 *    idempotent (but for a name whose cleaned form newly starts with a
 *    drive prefix, which the second pass reads as one);
 *  - concat_path, basenm, dirname and dirname_alloc against models;
 *  - which, with a fixed PATH, returns null or a candidate it may run;
 *  - full_name gives "" or a full name that fits, and leaves the
 *    process in the directory it was in.
 *
 * which and full_name run in a scratch directory holding a program, a
 * directory and a link to it, so that they meet them; the target goes
 * back to the fuzzer's own directory before it returns, since the
 * fuzzer reads its corpus and writes its findings relative to it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/cleanpath.h"
#include "utils/concat_path.h"
#include "utils/dirname.h"
#include "utils/fullname.h"
#include "utils/which.h"

namespace {

char	root[4096];
struct stat st_root;
int	home = -1;		/* the directory the fuzzer works in */

void
fail(const char *what, const std::string &a, const std::string &b = "")
{
	fprintf(stderr, "fuzz_paths: %s for [%s] [%s]\n", what, a.c_str(),
	    b.c_str());
	abort();
}

void
cleanup(void)
{
	std::string r = root;

	unlink((r + "/lnk").c_str());
	unlink((r + "/bin/prog").c_str());
	rmdir((r + "/bin").c_str());
	rmdir((r + "/dir").c_str());
	rmdir(root);
}

void
setup(void)
{
	const char *tmp = getenv("TMPDIR");
	std::string r;
	int	fd;

	if (!tmp || !*tmp) tmp = "/tmp";
	snprintf(root, sizeof(root), "%s/fuzz_paths.XXXXXX", tmp);
	if (!mkdtemp(root)) abort();
	r = root;
	if (mkdir((r + "/bin").c_str(), 0755) ||
	    mkdir((r + "/dir").c_str(), 0755) ||
	    symlink("dir", (r + "/lnk").c_str()) ||
	    (fd = open((r + "/bin/prog").c_str(), O_WRONLY | O_CREAT, 0755)) < 0 ||
	    close(fd) || lstat(root, &st_root) ||
	    (home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
		abort();
	}
	/* an empty element, a relative one and a missing one */
	setenv("PATH", "/nonexistent::bin:lnk:/usr/bin:/bin", 1);
	unsetenv("PWD");
	atexit(cleanup);
}

/* A heap copy of exactly MAXPATH bytes, or null when s does not fit. */
char *
pathbuf(const std::string &s)
{
	char	*b;

	if (s.size() >= MAXPATH) return (nullptr);
	b = (char *)malloc(MAXPATH);
	memcpy(b, s.c_str(), s.size() + 1);
	return (b);
}

/* The rules of cleanPath on strings; "" stands for a refusal. */
std::string
model_clean(const std::string &path)
{
	std::string drive, rest = path, out;
	std::vector<std::string> kept;
	size_t	levels = 0, end, start;
	bool	abs;

	if (path.size() >= 2 && path[1] == ':') {
		drive = path.substr(0, 2);
		rest = path.substr(2);
	}
	abs = !rest.empty() && rest[0] == '/';
	end = rest.size();
	for (;;) {
		while (end > 0 && rest[end - 1] == '/') end--;
		if (end == 0) break;
		for (start = end; start > 0 && rest[start - 1] != '/'; start--);
		std::string c = rest.substr(start, end - start);
		end = start;
		if (c == ".") continue;
		if (c == "..") {
			levels++;
			continue;
		}
		if (levels) {
			levels--;
			continue;
		}
		kept.insert(kept.begin(), c);
	}
	for (size_t i = 0; i < kept.size(); i++) {
		if (i) out += '/';
		out += kept[i];
	}
	/* what goes in front: the root, or the excess levels */
	std::string res = drive;
	if (abs) res.push_back('/');
	if (!abs || kept.empty()) {
		for (size_t i = 0; i < levels; i++) {
			res.append(i + 1 < levels || !out.empty() ? "../" : "..");
		}
	}
	res.append(out);
	if (res.empty()) return (".");
	if (res == drive) res.push_back('/');
	return (res.size() >= MAXPATH ? std::string() : res);
}

std::string
model_concat(const std::string &first, const std::string &second)
{
	std::string out, s = second;

	if (first.empty()) {
		out = second;
	} else if (second.empty()) {
		out = first;
	} else {
		out = first;
		if (out.size() > 1 && out.compare(out.size() - 2, 2, "/.") == 0) {
			out.pop_back();
		}
		if (s[0] == '/') s.erase(0, 1);
		if (out.back() != '/') out += '/';
		out += s;
	}
	return (out);
}

std::string
model_dirname(std::string p)
{
	size_t	n = p.size(), i;

	if (n == 0) return (".");
	while (n > 0 && p[n - 1] == '/') n--;
	if (n == 0) return ("/");
	i = p.rfind('/', n - 1);
	if (i == std::string::npos) return (".");
	while (i > 0 && p[i - 1] == '/') i--;
	if (i == 0) return ("/");
	return (p.substr(0, i));
}

void
check_clean(const std::string &a)
{
	char	*out = (char *)malloc(MAXPATH), *again, *inplace;
	std::string want = model_clean(a);
	int	rc;

	errno = 0;
	rc = cleanPath(a.c_str(), out);
	if (want.empty()) {
		if (rc != -1 || out[0] || errno != ENAMETOOLONG) {
			fail("cleanPath takes a name too long", a);
		}
	} else if (rc != 0 || want != out) {
		fail("cleanPath differs from its rules", a, out);
	}
	if (rc == 0) {
		again = (char *)malloc(MAXPATH);
		/* a name newly starting with "X:" reads as a drive prefix */
		bool	newdrive = out[0] && out[1] == ':' &&
		    !(a.size() >= 2 && a[1] == ':');
		if (cleanPath(out, again) || (!newdrive && strcmp(out, again))) {
			fail("cleanPath is not idempotent", a, again);
		}
		free(again);
	}
	if ((inplace = pathbuf(a))) {
		rc = cleanPath(inplace, inplace);
		if ((rc == 0) != !want.empty() || (rc == 0 && want != inplace)) {
			fail("cleanPath in place differs", a, inplace);
		}
		free(inplace);
	}
	free(out);
}

/* concat_path into a fresh buffer and in place, null first name too */
void
check_concat(const std::string &a, const std::string &b)
{
	char	*out = (char *)malloc(MAXPATH), *inplace;
	std::string join = model_concat(a, b);
	bool	refused = join.size() >= MAXPATH;
	int	want = refused ? -1 : 0;

	if (refused) join.clear();
	errno = 0;
	if (concat_path(out, a.c_str(), b.c_str()) != want || join != out ||
	    (refused && errno != ENAMETOOLONG)) {
		fail("concat_path differs", a, b);
	}
	if ((inplace = pathbuf(a))) {
		if (concat_path(inplace, inplace, b.c_str()) != want ||
		    join != inplace) {
			fail("concat_path in place differs", a, b);
		}
		free(inplace);
	}
	if (a.empty() && (concat_path(out, nullptr, b.c_str()) != want ||
	    join != out)) {
		fail("concat_path of a null name differs", a, b);
	}
	free(out);
}

void
check_names(const std::string &a)
{
	char	*s = strdup(a.c_str()), *d, *da;
	const char *slash = strrchr(s, '/');
	std::string want = model_dirname(a);

	if (basenm(s) != (slash ? slash + 1 : s)) fail("basenm differs", a);
	/* an exact-size copy, so cutting in place stays inside it */
	d = dirname(s);
	if (want != d) fail("dirname differs", a, d);
	if (d != s && strcmp(d, ".") && strcmp(d, "/")) {
		fail("dirname returns a foreign string", a);
	}
	if (!(da = dirname_alloc(a.c_str())) || want != da) {
		fail("dirname_alloc differs", a);
	}
	free(da);
	free(s);
}

void
check_which(const std::string &a)
{
	char	*w = which(a.c_str());

	if (!w) return;
	std::string r = w;
	if (access(w, X_OK)) fail("which returns what may not run", a, r);
	if (r != a && (r.size() <= a.size() ||
	    r.compare(r.size() - a.size() - 1, std::string::npos,
	    "/" + a) != 0)) {
		fail("which returns a name that is no candidate", a, r);
	}
	free(w);
}

void
check_full(const std::string &a)
{
	struct stat st;
	char	*f;

	errno = 0;
	f = full_name(a.c_str());
	if (lstat(".", &st) || st.st_ino != st_root.st_ino ||
	    st.st_dev != st_root.st_dev) {
		fail("full_name left the process elsewhere", a);
	}
	if (!f[0]) {
		if (errno != ENAMETOOLONG) fail("full_name gave '' unasked", a);
		return;
	}
	if (f[0] != '/' || strlen(f) >= MAXPATH) {
		fail("full_name gave no full name", a, f);
	}
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *p = (const char *)data;
	size_t	na = strnlen(p, size);
	std::string a(p, na), b;

	if (!root[0]) setup();
	if (na < size) {
		b.assign(p + na + 1, strnlen(p + na + 1, size - na - 1));
	}
	check_clean(a);
	check_clean(b);
	check_concat(a, b);
	check_names(a);
	if (chdir(root)) abort();
	check_which(a);
	check_full(a);
	if (fchdir(home)) abort();
	return (0);
}
