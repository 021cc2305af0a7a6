// Test helper: run a built program in a child process with a given
// working directory, extra environment, standard input text, and its
// standard output and error collected through files in a scratch
// directory (so no pipe can fill up while the test waits).
#ifndef QV_TESTS_RUN_PROG_H
#define QV_TESTS_RUN_PROG_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/file_util.h"

struct RunResult {
	int status = -1;	// exit status, or -1 when it did not exit
	std::string out, err;
};

struct RunSpec {
	std::vector<std::string> argv;
	std::string cwd;			// empty: the test's own
	std::vector<std::pair<std::string, std::string>> env;
	std::string input;			// standard input
	std::string out_file;			// empty: collected in scratch
	int out_fd = -1;			// or this descriptor as output
};

// scratch: a directory for the capture files.
inline RunResult
runProg(const RunSpec &s, const std::string &scratch)
{
	std::string in = scratch + "/.run.in", out = scratch + "/.run.out",
	    err = scratch + "/.run.err";
	if (!s.out_file.empty()) out = s.out_file;
	{
		std::ofstream f(in, std::ios::binary);
		f << s.input;
	}
	RunResult r;
	pid_t pid = fork();
	if (pid == 0) {
		int i = open(in.c_str(), O_RDONLY);
		int o = s.out_fd >= 0 ? s.out_fd :
		    open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (i < 0 || o < 0 || e < 0) _exit(127);
		dup2(i, 0);
		dup2(o, 1);
		dup2(e, 2);
		if (!s.cwd.empty() && chdir(s.cwd.c_str())) _exit(127);
		for (auto &kv : s.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
		std::vector<char *> av;
		for (auto &a : s.argv) av.push_back(const_cast<char *>(a.c_str()));
		av.push_back(nullptr);
		execv(av[0], av.data());
		_exit(127);
	}
	int st = 0;
	if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
		r.status = WEXITSTATUS(st);
	}
	if (s.out_fd < 0) r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

#endif
