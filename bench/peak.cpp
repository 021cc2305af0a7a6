/*
 * peak OUT COMMAND [ARG...]: run COMMAND with this program's standard
 * descriptors and environment, and write to the file OUT one line of two
 * numbers in KB: the peak resident memory of COMMAND's own process
 * (VmHWM of /proc/PID/status, read when that process exits), then the
 * largest peak of it and of every descendant that it waited for (the
 * ru_maxrss of wait4, what /usr/bin/time -f %M shows). Its exit status is
 * COMMAND's, or 128 and the signal's number when a signal ended it.
 *
 * The first number is the one that a command starting other programs
 * answers for: the second is often a child's. To read it while the
 * process still has its memory, COMMAND runs traced (ptrace) and stops
 * once, at its exit; its children are not traced and run as they would.
 *
 * bench/run.sh builds it on its own, into its work directory:
 *
 *	g++ -std=c++20 -O2 -o peak bench/peak.cpp
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void
die(const char *what)
{
	fprintf(stderr, "peak: %s: %s\n", what, strerror(errno));
	exit(126);
}

// VmHWM of the stopped process pid in KB, or -1 when the line is missing
long
hwm(pid_t pid)
{
	char path[64], line[256];
	snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
	FILE *f = fopen(path, "r");
	if (!f) return -1;
	long kb = -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, "VmHWM:", 6)) kb = strtol(line + 6, 0, 10);
	fclose(f);
	return kb;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: peak OUT COMMAND [ARG...]\n");
		return 2;
	}
	pid_t pid = fork();
	if (pid < 0) die("fork");
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, 0, 0)) die("ptrace");
		execvp(argv[2], argv + 2);
		die(argv[2]);
	}
	long own = -1;
	int st;
	struct rusage ru;
	bool first = true;
	for (;;) {
		pid_t got = wait4(pid, &st, 0, &ru);
		if (got < 0) {
			if (errno == EINTR) continue;
			die("wait4");
		}
		if (!WIFSTOPPED(st)) break;
		int sig = WSTOPSIG(st), pass = 0;
		if (first) {
			// the stop at the exec: from here on, a stop at the
			// exit, and no SIGTRAP at any later exec
			first = false;
			if (ptrace(PTRACE_SETOPTIONS, pid, 0,
			        PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC |
			        PTRACE_O_EXITKILL))
				die("ptrace");
		} else if (sig == SIGTRAP && (st >> 16) == PTRACE_EVENT_EXIT) {
			own = hwm(pid);
		} else if (sig != SIGTRAP || (st >> 16) == 0) {
			// a signal on its way to the command: deliver it
			pass = sig;
		}
		if (ptrace(PTRACE_CONT, pid, 0, pass)) die("ptrace");
	}
	FILE *out = fopen(argv[1], "w");
	if (!out) die(argv[1]);
	fprintf(out, "%ld %ld\n", own, ru.ru_maxrss);
	if (fclose(out)) die(argv[1]);
	if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
	return WEXITSTATUS(st);
}
