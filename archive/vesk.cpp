/*
 * vesk: the archive tool's command line. Options fill the options
 * record; the archive is always read on standard input. Every misuse
 * runs the product's help command for vesk, or says the tool's own
 * usage where there is no qv to ask, and exits with 1.
 *
 * Unpacking makes the small files with a few threads, one per processor
 * up to four (archive/vesk_writers.h). For the tests, the environment's
 * QV_VESK_THREADS=N, 1 to 4, sets the count whatever the processors; 1
 * is the serial way.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "archive/vesk.h"
#include "utils/getopt.h"
#include "utils/lines.h"
#include "utils/utils.h"
#include "utils/which.h"

int	vesk_out(void);
char	*nextfile(char *buf);

/*
 * The help command's output is the usage text. It runs only when a qv
 * is on PATH, so the shell never has one to complain of; its status is
 * its own business and asks for nothing more. Without a qv, as when the
 * tool runs on its own, the tool says how it is used itself.
 */
static int
usage(void)
{
	char	*qv = which("qv");
	int	st;

	if (qv) {
		free(qv);
		st = system("qv help -s vesk");
		(void)st;
	} else {
		fputs("usage: vesk -i|-p [-m] [-q] [-r] [-e] [-f] [-Pprefix] "
		    "< archive\n"
		    "  -i unpack into the current directory, -p only verify;\n"
		    "  -m the archive carries permission bits, -q quiet,\n"
		    "  -r progress on one line, -e link names on standard "
		    "output,\n"
		    "  -f replace what stands at a link's name.\n", stderr);
	}
	freeLines(opts->more, free);
	free(opts);
	opts = 0;
	return (1);
}

int
main(int ac, char **av)
{
	int	c, rc;

	if (!(opts = (struct opts *)calloc(1, sizeof(*opts)))) {
		sysperror("vesk");
		return (1);
	}
	opts->newline = '\n';
	opts->recurse = 1;
	opts->prefix = (char *)"";

	getoptReset();
	while ((c = mygetopt(ac, av, "a;A;b;BefHiKlmopP;qr")) != -1) {
		switch (c) {
		    case 'i':
		    case 'o':
		    case 'p':
			if (opts->mode) return (usage());
			opts->mode = (c == 'i') ? 1 : (c == 'o') ? 2 : 3;
			break;
		    case 'm': opts->doModes = 1; break;
		    case 'q': opts->quiet = 1; break;
		    case 'r': opts->newline = '\r'; break;
		    case 'e': opts->echo = 1; break;
		    case 'f': opts->force = 1; break;
		    case 'B': opts->bp_tuple = 1; break;
		    case 'H': opts->hardlinks = 1; break;
		    case 'K': opts->key2path = 1; break;
		    case 'l': opts->recurse = 0; break;
		    case 'P': opts->prefix = myoptarg; break;
		    case 'a':
			opts->more = addLine(opts->more, strdup(myoptarg));
			break;
		    case 'A':
			opts->more = file2Lines(opts->more, myoptarg);
			break;
		    case 'b': opts->todo = 0; break;
		    default:
			return (usage());
		}
	}
	if (getenv("QV_NO_VESK_PREFIX")) opts->prefix = (char *)"";
	if (getenv("_QV_VIA_REMOTE") && !opts->bp_tuple && !opts->key2path) {
		fprintf(stderr, "Remote is limited to keys.\n");
		return (1);
	}
	if (myoptind < ac && strcmp(av[myoptind], "-") == 0) myoptind++;
	if (myoptind < ac) return (usage());
	if ((opts->more || opts->key2path) && opts->mode != 2) {
		return (usage());
	}
	switch (opts->mode) {
	    case 2:
		return (vesk_out());
	    case 1:
	    case 3:
		/*
		 * Nobody types an archive: on a terminal the reader would
		 * only wait, unseen, for bytes that never come.
		 */
		if (isatty(0)) {
			fputs("vesk: the archive must come on standard input, "
			    "not from a terminal.\n", stderr);
			return (1);
		}
		/*
		 * Under a file-size limit a write past it fails with EFBIG,
		 * reported and cleaned up as any failed write, instead of
		 * killing the tool with the partial file left behind.
		 */
		signal(SIGXFSZ, SIG_IGN);
		rc = vesk_in(opts->mode == 1);
		/*
		 * An exit status keeps 8 bits: a writer code of 256 would
		 * come out as 0, success. Codes that do not fit give the
		 * plain failure status.
		 */
		return ((rc >= 0 && rc <= 255) ? rc : 1);
	    default:
		return (usage());
	}
}

/* The output side is not part of this tool: it writes nothing. */
int
vesk_out(void)
{
	return (0);
}

/*
 * The names to archive: the lines of standard input, then the names
 * given with -a and -A. buf holds 1024 bytes; a line comes back with its
 * line end, a name from the list with "\n" added. A name too long for
 * buf is skipped with a message, never cut: a shortened name would be
 * another file.
 */
char *
nextfile(char *buf)
{
	static	int stdinDone;
	static	int next = 1;	/* the entry of more that comes next */
	int	n = nLines(opts->more);

	if (!stdinDone) {
		if (fgets(buf, 1024, stdin)) return (buf);
		stdinDone = 1;
	}
	while (next <= n) {
		char	*name = opts->more[next++];
		size_t	len = strlen(name);

		if (len < 1023) {
			memcpy(buf, name, len);
			strcpy(buf + len, "\n");
			return (buf);
		}
		fprintf(stderr, "Name too long, skipped: %s\n", name);
	}
	return (0);
}
