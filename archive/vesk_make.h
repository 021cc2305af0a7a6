/*
 * The maker: one member of an unpacking made, and what became of it
 * reported, from a job (struct wjob, vesk_writers.h): a small file, a
 * symbolic link, a hard link or a piece of a large file. The member readers
 * (archive/vesk_utils.cpp) read and check a member, fill in its job and
 * hand it over to the writers' queue, which runs it on a worker, or on
 * the main thread at once when the run is serial; either way the same
 * code makes it and the same code says so. What the readers make
 * themselves (a large file's start, a member the jobs do not take) they
 * report with a job of its kind too (make_report).
 *
 * Every message of the reader goes through here, on the main thread, and
 * each first settles the writers (workers_settle): the members before it
 * land and are reported first, so standard error reads as a serial
 * run's; when one of them failed, that is the run's last report and the
 * later message is not given. The calls that report return 1, for the
 * caller to hand up as its member's failure.
 *
 * The chains of the members' directories and of the hard-link targets'
 * directories are the maker's: a job made again on the main thread
 * walks the members' chain anew (make_again).
 */
#ifndef QV_VESK_MAKE_H
#define QV_VESK_MAKE_H

#include <stdint.h>
#include <sys/types.h>

#include "archive/vesk_paths.h"
#include "archive/vesk_writers.h"

extern struct chain member_dirs;	/* the members' directories */
extern struct chain target_dirs;	/* hard-link targets' directories */

/* A run begins (the writers started when extract) and ends: 0 or 1. */
void	make_begin(int extract);
int	make_end(void);

/*
 * Make the job's member; any thread. What it met is in j->result and
 * j->err; nothing is printed. A file that failed after it was created is
 * removed again.
 */
void	make_run(struct wjob *j);

/* Say what the job met, after settling: 0, or 1 for a failed member. */
int	make_report(const struct wjob *j);

/*
 * Messages after settling: a text (say, printf-like), a failed system
 * call at a report location (say_errno, errno kept from the caller), a
 * refused member path (refuse_path). Each returns 1.
 */
int	say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int	say_errno(int where, const char *what);
int	refuse_path(const char *file, const char *why);

/* The end of the progress line, when the names share one (-r): 0 or 1. */
int	end_line(void);

/*
 * Create the regular file base in dfd, exclusively and without
 * following a link, for the member file; the walk that found dfd is in
 * w. A directory that could not be made on the way is reported first
 * (RPT_MKDIR). -1 with errno when it fails; *dangling then says whether
 * a link to nowhere stands at the name.
 */
int	create_file(int dfd, const char *base, const char *file, mode_t mode,
    const struct walked *w, int *dangling);

/* A link to nowhere at file's name, said (RPT_DANGLING); errno kept. */
void	say_dangling(const char *file);

/* The regular file of size todo at base, opened to compare; or -1. */
int	open_existing(int dfd, const char *base, uint32_t todo);

/* Whether fd, created with cmode, has exactly the bits want. */
int	has_mode(int fd, mode_t cmode, mode_t want);

/* The checksum of what fd holds from where it stands; 0 when unreadable. */
uint32_t sum_fd(int fd);

/* Why a link cannot be made where its walk failed: an errno value. */
int	link_dir_err(const struct walked *w);

#endif
