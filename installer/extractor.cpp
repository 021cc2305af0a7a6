/*
 * extractor: the self-extracting installer. It unpacks the archive tool
 * and the product archive from its own data into a private temporary
 * directory, expands the archive there, completes the tree and hands
 * over to the unpacked tree's qv: the graphical install tool, a batch
 * install into a directory, or an upgrade of the installation on PATH.
 * Exit status 0 when the hand-off succeeded, else 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/extract.h"
#include "installer/extractor.h"
#include "installer/fixups.h"
#include "installer/payload.h"
#include "installer/rmsubtrees.h"
#include "installer/setup.h"
#include "installer/space.h"
#include "utils/aprintf.h"
#include "utils/fileinfo.h"
#include "utils/fullname.h"
#include "utils/lines.h"
#include "utils/putenvf.h"
#include "utils/rmtree.h"
#include "utils/spawn.h"
#include "utils/system.h"
#include "utils/utils.h"

static const char SRC[] = "extractor";

#define	DEFAULT_DEST	"/usr/libexec/quarvel"
#define	TMPNAME		"qvsetup"

static const char USAGE[] =
"Installs Quarvel on the system.\n"
"\n"
"With no arguments this installer will unpack itself in a temp\n"
"directory and then start a graphical installer to walk through the\n"
"installation.\n"
"\n"
"If a directory is provided on the command line then a default\n"
"installation is written to that directory.\n"
"\n"
"The -u option is for batch upgrades.  The existing Quarvel is\n"
"found on your PATH and then this version is installed over the top\n"
"of it.  If no existing version of Quarvel can be found, then a\n"
"new installation is written to %s\n"
"\n"
"Normally symlinks are created in /usr/bin for 'qv' and common SCCS\n"
"tools.  If the user doesn't have permissions to write in /usr/bin\n"
"or QV_NOLINKS is set then this step will be skipped.\n"
"\n"
"If DISPLAY is not set in the environment, then the destination must\n"
"be set on the command line.\n";

/*
 * The upgrade message: this paragraph, then the product's support
 * paragraph from the payload, or the demo's when the payload has none.
 */
static const char NOT_INSTALLED[] =
"You requested an automatic upgrade, but you don't seem to have\n"
"Quarvel installed on your machine. Make sure that the directory\n"
"where you installed Quarvel is in your PATH environment variable\n"
"and that you can run 'qv version'\n"
"\n";

static const char DEMO_SUPPORT[] =
"If you need help, please contact the Quarvel support desk:\n"
"\n"
"    e-mail:     support@example.com\n"
"    telephone:  +1 (800) 555-0100 (toll free in North America)\n"
"                +1 (212) 555-0142 (from anywhere else)\n"
"\n"
"Thanks!\n";

static const char NOEXEC[] =
"qv install failed because it was unabled to execute vesk in %s.\n"
"On some systems this might be /tmp does not have execute permissions.\n"
"In that case try rerunning with TMPDIR set to a new directory.\n";

/* A command line: fmt with the one path arg quoted so that it splits
 * back into exactly that word, whatever it holds. */
static char *
cmd_with(const char *fmt, const char *arg)
{
	char	*q = shellquote(arg);
	char	*cmd = aprintf(fmt, q);

	free(q);
	return (cmd);
}

/* One run of the installer; a global record, so that everything it
 * holds stays reachable until the process ends. */
static struct {
	unsigned	pid;		/* names the temporary directory */
	char	*start;			/* the starting directory */
	char	*installed;		/* the existing installation, or null */
	char	*dest;			/* null in graphical mode */
	char	*root;			/* the temporary root */
	char	*tmp;			/* the temporary directory */
	char	*opath;			/* PATH at start */
	int	upgrade, links;
	int	cut_install;		/* an interrupt came during qv install */
	int	ended;			/* the clean-up at exit is not wanted */
	/* the temporary directory, once made, held open so that its inode
	 * number cannot pass to another directory put under its name */
	int	tmpfd;
	struct stat tmpst;		/* its device and inode */
} run;

/* what this installer carries, from its payload's header */
static struct payload	pl;

/* The first of SIGINT, SIGTERM and SIGHUP that came, or 0. */
static volatile sig_atomic_t caught;

static void	step(void);

/*
 * Unpack the archive with the tool just written; on failure the run ends,
 * with the hint about TMPDIR when the tool's file may not be executed
 * where it is. A tool that ran and failed has said why itself: the
 * report names how it ended, never an errno that it left to nobody. One
 * that could not be started at all is reported with the start's errno,
 * and one that could not be executed by the runner's child, which has
 * said why.
 */
static void
unpack(const char *tmp)
{
	char	*vesk = aprintf("%s/vesk.exe", tmp);
	char	*cmd = cmd_with("%s -iqm < veskball", vesk);
	int	st, save, unstarted;

	/* By its full name: a PATH search would pass over a tool that may
	 * not be executed here and find some other vesk.exe. */
	if ((st = safe_system(cmd)) == 0) {
		free(cmd);
		free(vesk);
		return;
	}
	save = errno;
	step();		/* an interrupt that ended the tool ends the run */
	unstarted = st == -1 ||
	    (WIFEXITED(st) && WEXITSTATUS(st) == SPAWN_EXIT_EXEC);
	if (unstarted && ((st == -1 && save == EPERM) || (access(vesk, X_OK) &&
	    (errno == EPERM || errno == EACCES)))) {
		fprintf(stderr, NOEXEC, tmp);
		exit(1);
	}
	if (st == -1) {
		errno = save;
		my_perror(SRC, EXTRACTOR_AT_UNPACK, "vesk");
	} else if (WIFEXITED(st) && !unstarted) {
		fprintf(stderr, "%s:%d: vesk: exit status %d\n", SRC,
		    EXTRACTOR_AT_UNPACK, WEXITSTATUS(st));
	} else if (WIFSIGNALED(st)) {
		fprintf(stderr, "%s:%d: vesk: ended by signal %d\n", SRC,
		    EXTRACTOR_AT_UNPACK, WTERMSIG(st));
	}
	exit(1);
}

/*
 * Whether the temporary root lacks the room to unpack: said, then 1. The
 * config file of the installation found is counted as it is now.
 */
static int
room_short(const char *root, const char *installed)
{
	struct space_need	n;
	struct stat	st;
	char	*config;

	n.vesk_zz = pl.vesk_len;
	n.vesk = member_data(pl.vesk, pl.vesk_len);
	n.ball_zz = pl.ball_len;
	n.ball = member_data(pl.ball, pl.ball_len);
	n.tree_blocks = pl.tree_blocks;
	n.tree_inodes = pl.tree_inodes;
	n.tree_links = pl.tree_links;
	n.config = 0;
	n.config_size = 0;
	if (installed) {
		config = aprintf("%s/config", installed);
		if (stat(config, &st) == 0 && S_ISREG(st.st_mode)) {
			n.config = 1;
			n.config_size = (uint64_t)st.st_size;
		}
		free(config);
	}
	return (space_short(root, &n));
}

/* Batch install and upgrade: qv install, then what got installed. */
static int
install(const char *dest, int links, int upgrade)
{
	char	*q = shellquote(dest);
	char	*qv = aprintf("%s/qv", dest);
	char	*cmd;
	int	status;

	putenvf("QV_NO_GUI_PROMPT=1");
	fprintf(stderr, "Installing Quarvel in %s\n", dest);
	cmd = aprintf("qv install %s %s %s", links ? "-S" : "",
	    upgrade ? "-u" : "", q);
	step();		/* as late as can be: qv is found through PATH */
	status = safe_system(cmd);
	/* an interrupt while it ran may have cut it short */
	if (caught) run.cut_install = 1;
	free(cmd);
	free(q);
	if (status == 0 && !caught) {
		fprintf(stderr, "\nInstalled version information:\n\n");
		cmd = cmd_with("%s version", qv);
		(void)safe_system(cmd);
		free(cmd);
		fprintf(stderr, "\nInstallation directory: ");
		cmd = cmd_with("%s bin", qv);
		(void)safe_system(cmd);
		free(cmd);
		fprintf(stderr, "\n");
	}
	free(qv);
	return (status);
}

/* The graphical install tool, with every argument appended as it is. */
static int
installtool(int ac, char **av)
{
	char	*cmd = strdup("qv installtool");
	char	*more;
	int	i, status;

	for (i = 1; i < ac; i++) {
		more = aprintf("%s %s", cmd, av[i]);
		free(cmd);
		cmd = more;
	}
	step();		/* as late as can be: qv is found through PATH */
	status = safe_system(cmd);
	free(cmd);
	return (status);
}

/* Remove the temporary directory, qvsetup<pid> in the current directory
 * (the temporary root) and open as fd: first the subtrees of the tree in
 * it, side by side through the descriptor, then all that is left with
 * rmtree. rmtree may fail while something still holds files in it, so it
 * gets ten tries, k seconds apart. */
static void
remove_tmp(unsigned pid, int fd)
{
	char	*name = aprintf("%s%u", TMPNAME, pid);
	int	k;

	(void)remove_subtrees(fd);
	for (k = 1; k <= 10; k++) {
		(void)rmtree(name);
		if (!isdir(name)) break;
		sleep(k);
	}
	free(name);
}

static void
cleanup(unsigned pid, int fd)
{
	fprintf(stderr, "Cleaning up temp files in %s%u ...\n", TMPNAME, pid);
	remove_tmp(pid, fd);
}

static int	same_tmp(void);

/*
 * Every exit before main's own end, once the temporary directory is
 * made, is a failure (status 1): the directory goes, with all that was
 * unpacked into it, unless QV_SAVE_INSTALL keeps it for a look, and
 * never when its name no longer leads to the directory this installer
 * made. One line says which. Only the installer's own exit: the runner's
 * children end with _exit.
 */
static void
leave(void)
{
	if (run.ended || run.tmpfd < 0 || getpid() != (pid_t)run.pid) return;
	run.ended = 1;
	if (getenv("QV_SAVE_INSTALL")) {
		fprintf(stderr, "%s stays (QV_SAVE_INSTALL is set).\n", run.tmp);
	} else if (chdir(run.root)) {
		fprintf(stderr, "%s stays: %s: %s.\n", run.tmp, run.root,
		    errtext(errno));
	} else if (!same_tmp()) {
		fprintf(stderr, "%s is not the directory this installer made "
		    "and stays.\n", run.tmp);
	} else {
		fprintf(stderr, "Removing %s.\n", run.tmp);
		remove_tmp(run.pid, run.tmpfd);
	}
}

static void
on_signal(int sig)
{
	if (!caught) caught = sig;
}

static void
on_pipe(int sig)
{
	(void)sig;
}

/*
 * An interrupt does not end the installer at once: the command running
 * gets it too when it shares the terminal, and the installer waits for
 * that command (the calls that wait are restarted), then removes its
 * temporary directory and ends by the signal (stopped). A signal that
 * was ignored when the installer started stays ignored. A file-size
 * limit is a write that fails and is reported, not a signal that kills.
 * So is a write to a pipe whose reader went away (a log piped into head):
 * the installer goes on and cleans up. That one is caught rather than
 * ignored, so that the programs it starts get the default back at exec.
 */
static void
catch_signals(void)
{
	static const int sigs[] = { SIGINT, SIGTERM, SIGHUP };
	struct sigaction sa, old;
	size_t	i;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	for (i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++) {
		if (sigaction(sigs[i], 0, &old) == 0 && old.sa_handler == SIG_IGN) {
			continue;
		}
		sigaction(sigs[i], &sa, 0);
	}
	signal(SIGXFSZ, SIG_IGN);
	sa.sa_handler = on_pipe;
	if (sigaction(SIGPIPE, 0, &old) == 0 && old.sa_handler != SIG_IGN) {
		sigaction(SIGPIPE, &sa, 0);
	}
}

/* Whether the temporary directory's name still leads to the one made. */
static int
same_tmp(void)
{
	struct stat st;

	return (lstat(run.tmp, &st) == 0 && st.st_dev == run.tmpst.st_dev &&
	    st.st_ino == run.tmpst.st_ino);
}

/* The end of an interrupted run, between two steps. */
static void
stopped(void)
{
	int	sig = caught;

	run.ended = 1;
	if (run.tmpfd < 0) {
		fputs("Interrupted.\n", stderr);
	} else if (getenv("QV_SAVE_INSTALL")) {
		fprintf(stderr, "Interrupted; the temporary directory %s stays.\n",
		    run.tmp);
	} else if (chdir(run.root) == 0 && same_tmp()) {
		fprintf(stderr, "Interrupted; removing %s.\n", run.tmp);
		remove_tmp(run.pid, run.tmpfd);
	} else {
		fprintf(stderr, "Interrupted; %s is not the directory this "
		    "installer made and stays.\n", run.tmp);
	}
	if (run.cut_install) {
		fprintf(stderr, "The installation in %s may be incomplete: run "
		    "the installer again.\n", run.dest);
	}
	signal(sig, SIG_DFL);
	raise(sig);
	_exit(128 + sig);
}

/*
 * Between two steps: stop if an interrupt came, and make sure that the
 * temporary directory's name, which the next step uses (PATH holds it),
 * still leads to the directory made at the start.
 */
static void
step(void)
{
	if (caught) stopped();
	if (run.tmpfd >= 0 && !same_tmp()) {
		fprintf(stderr, "%s is no longer the directory this installer "
		    "made: stopping.\n", run.tmp);
		run.ended = 1;	/* that line says it stays */
		exit(1);
	}
}

int
main(int ac, char **av)
{
	const char	*p;
	int	status;

	run.pid = (unsigned)getpid();
	run.tmpfd = -1;
	catch_signals();
	setbuf(stderr, 0);
	setbuf(stdout, 0);
	/* the static installer's own entry has checked this already */
#ifndef QV_ENTRY_CHECK
	payload_intact();
#endif
	if (payload_get(&pl)) {
		fputs("This installer carries no product to install.\n", stderr);
		return (1);
	}
	/* Any length: the hand-off runs from here. */
	if (!(run.start = getcwd(0, 0))) {
		my_perror(SRC, EXTRACTOR_AT_GETCWD, "getcwd");
		return (1);
	}
	run.installed = find_installed();
	if (caught) stopped();

	if (ac > 1 && (!strcmp(av[1], "-u") || !strcmp(av[1], "--upgrade"))) {
		run.upgrade = 1;
		if (!(run.dest = run.installed)) {
			fputs(NOT_INSTALLED, stderr);
			if (pl.support) {
				fwrite(pl.support, 1, pl.support_len, stderr);
			} else {
				fputs(DEMO_SUPPORT, stderr);
			}
			return (1);
		}
	} else if (ac > 1 && !av[1][0]) {
		/* an unset variable as the destination: not this directory */
		fprintf(stderr, "usage: %s [-u || <directory>]\n", av[0]);
		fprintf(stderr, USAGE, DEFAULT_DEST);
		return (1);
	} else if (ac > 1 && av[1][0] != '-') {
		p = full_name(av[1]);
		if (!*p) {
			my_perror(SRC, EXTRACTOR_AT_DEST, av[1]);
			return (1);
		}
		run.dest = strdup(p);
		run.links = !getenv("QV_NOLINKS");
	} else if (ac > 1 && !has_display()) {
		fprintf(stderr, "usage: %s [-u || <directory>]\n", av[0]);
		fprintf(stderr, USAGE, DEFAULT_DEST);
		return (1);
	}

	if (!(run.root = tmp_root())) {
		my_perror(SRC, EXTRACTOR_AT_TMPROOT, getenv("TMPDIR"));
		return (1);
	}
	if ((p = tmp_root_problem(run.root))) {
		fprintf(stderr, "Cannot unpack in %s: %s.\nSet TMPDIR to a "
		    "directory that only you (or root) can change.\n",
		    run.root, p);
		return (1);
	}
	if (room_short(run.root, run.installed)) return (1);
	run.tmp = aprintf("%s/%s%u", run.root, TMPNAME, run.pid);
	fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmp);
	if (make_tmpdir(run.tmp)) {
		my_perror(SRC, EXTRACTOR_AT_TMPDIR, run.tmp);
		return (1);
	}
	if ((run.tmpfd = open(run.tmp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
	    O_CLOEXEC)) < 0 || fstat(run.tmpfd, &run.tmpst)) {
		my_perror(SRC, EXTRACTOR_AT_TMPOPEN, run.tmp);
		return (1);
	}
	atexit(leave);
	step();
	must_chdir(run.tmp);
	step();

	run.opath = strdup((p = getenv("PATH")) ? p : "");
	putenvf("_QV_ITOOL_OPATH=%s", run.opath);
	putenvf("QV_OLDPATH=");
	putenvf("PATH=%s%c%s/quarvel%c%s", run.tmp, ':', run.tmp, ':',
	    run.opath);

	extract_member("vesk.exe", pl.vesk, pl.vesk_len, run.tmp);
	step();
	extract_member("veskball", pl.ball, pl.ball_len, run.tmp);
	step();
	unpack(run.tmp);
	step();

	make_symlinks();
	if (run.installed) carry_config(run.installed);
	make_gnu_tmp();
	step();

	must_chdir(run.start);
	step();
	if (run.dest) {
		status = install(run.dest, run.links, run.upgrade);
	} else {
		status = installtool(ac, av);
	}
	step();

	must_chdir(run.tmp);
	must_chdir("..");
	step();
	run.ended = 1;
	if (!getenv("QV_SAVE_INSTALL")) cleanup(run.pid, run.tmpfd);
	if (caught) {
		signal(caught, SIG_DFL);
		raise(caught);
	}
	return (status ? 1 : 0);
}
