/*
 * extractor: the self-extracting installer. It unpacks the archive tool
 * and the product archive from its own data into a private temporary
 * directory, expands the archive there, completes the tree and hands
 * over to the unpacked tree's qv: the graphical install tool, a batch
 * install into a directory, or an upgrade of the installation on PATH.
 * Exit status 0 when the hand-off succeeded, else 1.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "installer/extract.h"
#include "installer/fixups.h"
#include "installer/payload.h"
#include "installer/setup.h"
#include "utils/aprintf.h"
#include "utils/fileinfo.h"
#include "utils/fullname.h"
#include "utils/lines.h"
#include "utils/putenvf.h"
#include "utils/rmtree.h"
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

static const char NOT_INSTALLED[] =
"You requested an automatic upgrade, but you don't seem to have\n"
"Quarvel installed on your machine. Make sure that the directory\n"
"where you installed Quarvel is in your PATH environment variable\n"
"and that you can run 'qv version'\n"
"\n"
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

/* Unpack the archive with the tool just written; on failure the run ends,
 * with the hint about TMPDIR when the tool's file may not be executed
 * where it is. */
static void
unpack(const char *tmp)
{
	char	*vesk = aprintf("%s/vesk.exe", tmp);
	char	*cmd = cmd_with("%s -iqm < veskball", vesk);
	int	save;

	/* By its full name: a PATH search would pass over a tool that may
	 * not be executed here and find some other vesk.exe. */
	if (safe_system(cmd) == 0) {
		free(cmd);
		free(vesk);
		return;
	}
	save = errno;
	if (save == EPERM || (access(vesk, X_OK) &&
	    (errno == EPERM || errno == EACCES))) {
		fprintf(stderr, NOEXEC, tmp);
		exit(1);
	}
	errno = save;
	my_perror(SRC, 202, "vesk");
	exit(1);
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
	status = safe_system(cmd);
	free(cmd);
	free(q);
	if (status == 0) {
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
	status = safe_system(cmd);
	free(cmd);
	return (status);
}

/* Remove the temporary directory, qvsetup<pid> in the current directory
 * (the temporary root). rmtree may fail while something still holds
 * files in it, so it gets ten tries, k seconds apart. */
static void
cleanup(unsigned pid)
{
	char	*name = aprintf("%s%u", TMPNAME, pid);
	int	k;

	fprintf(stderr, "Cleaning up temp files in %s ...\n", name);
	for (k = 1; k <= 10; k++) {
		(void)rmtree(name);
		if (!isdir(name)) break;
		sleep(k);
	}
	free(name);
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
} run;

int
main(int ac, char **av)
{
	const char	*p;
	int	status;

	run.pid = (unsigned)getpid();
	setbuf(stderr, 0);
	setbuf(stdout, 0);
	/* Any length: the hand-off runs from here. */
	if (!(run.start = getcwd(0, 0))) {
		my_perror(SRC, 140, "getcwd");
		return (1);
	}
	run.installed = find_installed();

	if (ac > 1 && (!strcmp(av[1], "-u") || !strcmp(av[1], "--upgrade"))) {
		run.upgrade = 1;
		if (!(run.dest = run.installed)) {
			fputs(NOT_INSTALLED, stderr);
			return (1);
		}
	} else if (ac > 1 && av[1][0] != '-') {
		p = full_name(av[1]);
		if (!*p) {
			my_perror(SRC, 160, av[1]);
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
		my_perror(SRC, 171, getenv("TMPDIR"));
		return (1);
	}
	run.tmp = aprintf("%s/%s%u", run.root, TMPNAME, run.pid);
	fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmp);
	if (make_tmpdir(run.tmp)) {
		my_perror(SRC, 171, run.tmp);
		return (1);
	}
	must_chdir(run.tmp);

	run.opath = strdup((p = getenv("PATH")) ? p : "");
	putenvf("_QV_ITOOL_OPATH=%s", run.opath);
	putenvf("QV_OLDPATH=");
	putenvf("PATH=%s%c%s/quarvel%c%s", run.tmp, ':', run.tmp, ':',
	    run.opath);

	extract_member("vesk.exe", qv_vesk_member, (int)qv_vesk_member_len,
	    run.tmp);
	extract_member("veskball", qv_ball_member, (int)qv_ball_member_len,
	    run.tmp);
	unpack(run.tmp);

	make_symlinks();
	if (run.installed) carry_config(run.installed);
	make_gnu_tmp();

	must_chdir(run.start);
	if (run.dest) {
		status = install(run.dest, run.links, run.upgrade);
	} else {
		status = installtool(ac, av);
	}

	must_chdir(run.tmp);
	must_chdir("..");
	if (!getenv("QV_SAVE_INSTALL")) cleanup(run.pid);
	return (status ? 1 : 0);
}
