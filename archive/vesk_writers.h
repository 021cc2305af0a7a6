/*
 * The archive reader's file writers: a few threads that make the small
 * files, the links and the pieces of large files of an unpacking (each
 * as the maker's hooks say, vesk_make.h), while the main thread goes on
 * reading, parsing and checking the members in order
 * (archive/vesk_utils.cpp).
 *
 * A job is one member that the main thread has read whole and found good
 * (its checksum, its mode field), and whose directory it has walked to
 * with the race-free walk (vesk_paths.h). The worker makes the member
 * relative to that directory's descriptor, exclusively and without
 * following a link; the descriptor is the walk's own, kept open until
 * the job is retired (chain_hooks.close). What a worker met is kept in
 * the job, and the main thread reports it when it retires the job, in
 * the archive's order, so standard error reads as a serial run's.
 *
 * The rules that keep every result what a serial run makes:
 *  - before a report of its own, and before anything it does that could
 *    not be taken back (the end of a large file, what -f replaces, a
 *    member with trouble, the end of the archive), the main thread
 *    settles: every job lands and is retired first;
 *  - a member at the name of a job in flight, or below it, settles first
 *    too (workers_conflict), so that it meets what the job made, and so
 *    does a hard link whose target lies below one (workers_maker);
 *  - a hard link whose target a job in flight makes waits for that job
 *    alone: no thread takes it before that job is done;
 *  - the directories the walks make while jobs are in flight are logged
 *    (chain_hooks.made): they go again when an earlier job fails;
 *  - at the first job that failed, its report is the run's last: every
 *    later job is waited for and what it made is removed, then the
 *    directories made after the failed job, the last first; all of it
 *    was made by this run, exclusively;
 *  - a job that failed for want of a resource (space, inodes, quota,
 *    descriptors, memory) may have lost it to later work that a serial
 *    run would not yet have done: everything after it is taken back as
 *    above, and the run goes on serially from that job, each job walked
 *    to and made again in order, so the first failure is a serial run's.
 * The memory is fixed: WJOBS jobs, their names and data in one ring of
 * WARENA bytes.
 */
#ifndef QV_VESK_WRITERS_H
#define QV_VESK_WRITERS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define	WJOBS		128	/* jobs in flight at most (a power of two) */
#define	WARENA		(1 << 20)	/* their names and data at most */
#define	WTHREADS	4	/* threads in all at most */

/*
 * What a job makes. A piece is a part of a large file's data, written
 * at its offset into the file the main thread created: a file too large
 * for a job of its own is read by the main thread while the workers
 * write it, piece by piece (in_file).
 */
enum { WJ_FILE, WJ_SYMLINK, WJ_HARDLINK, WJ_PIECE };

/* What a worker met. */
enum {
	WJ_NOTRUN,		/* never made: taken back before a thread took it */
	WJ_MADE,		/* made (a file: written, moded and closed) */
	WJ_SAME,		/* an existing regular file with this data */
	WJ_DIFFERS,		/* an existing regular file with other data */
	WJ_CREATE,		/* the create failed: err (dangling: a link) */
	WJ_WRITE,		/* a write failed: err; the file removed */
	WJ_CHMOD,		/* the mode could not be set: err; removed */
	WJ_CLOSE		/* the close failed: err; removed */
};

struct wjob {
	int	kind;		/* WJ_FILE, WJ_SYMLINK, WJ_HARDLINK, WJ_PIECE */
	char	*mem;		/* the job's bytes in the ring */
	const char *file;	/* the member's path, for its report */
	const char *n;		/* its one spelling (normpath); "" for a piece */
	const char *base;	/* its last component, in n */
	const char *target;	/* a link's target (a hard link's: normpath) */
	const char *data;	/* a file's or a piece's len bytes */
	uint32_t len, sum;
	size_t	nlen;		/* strlen(n) */
	int	dfd;		/* its directory: the walk's descriptor */
	const char *tbase;	/* a hard link's target: its last component */
	int	tdfd;		/* and its directory: a walk's descriptor */
	int	waits;		/* a hard link waits for the job after */
	uint32_t after;		/* the job that makes its target */
	int	fd;		/* a piece's file */
	uint64_t off;		/* where in it the piece goes */
	mode_t	cmode, want;	/* a file created with, ending with */
	/* the worker's */
	int	result, err, dangling;
	/* the queue's: its name's hash, the next job of its bucket + 1 */
	uint32_t hash;
	int	hnext;
};

/*
 * What the queue's calls come back with: go on; stop, the run failed
 * (reported); go the serial way, with no job.
 */
enum wres { WR_GO, WR_STOP, WR_SERIAL };

/*
 * What the queue runs a job with (the maker's, vesk_make.h): make its
 * member, on any thread; say what it met, on the main thread, 1 for a
 * failure; the serial run's way with it, walked to again, made and
 * reported (0 or 1); and the word that the jobs are made again from here
 * on, so that the walks' descriptors are stale.
 */
struct wmaker {
	void	(*run)(struct wjob *j);
	int	(*report)(const struct wjob *j);
	int	(*again)(struct wjob *j);
	void	(*serial)(void);
};

/*
 * The threads this run may use: at most WTHREADS, at most the processors
 * the process may run on; QV_VESK_THREADS=N (1 to WTHREADS) in the
 * environment sets the count outright, for the tests. The main thread is
 * one of them: with one, there is no worker and the run is the serial
 * one. Workers start with the first job.
 */
void	workers_init(const struct wmaker *m);
/*
 * Whether the members of this run go to jobs: unpacking, until a job
 * failed. With no worker, and once the run has gone serial, a job is
 * made and reported as it is handed over (workers_submit).
 */
int	workers_on(void);

/*
 * Whether the next walk may run with jobs in flight: the log of made
 * directories and the descriptors kept for jobs have room for depth
 * more of each: what the walk may make and close.
 */
int	workers_room(int depth);

/*
 * A free job for the next member, its mem bytes in the ring at j->mem,
 * after retiring what is done: WR_GO with *jp; WR_STOP when a job failed
 * (reported); WR_SERIAL when the run went serial (no job).
 *
 * workers_submit hands the job over: WR_GO; or, when no thread could be
 * started, the job is made and reported at once, as the serial run
 * makes its member, and the run is serial from there: WR_GO, or WR_STOP
 * when it failed (reported).
 */
enum wres workers_job(size_t mem, struct wjob **jp);
enum wres workers_submit(struct wjob *j);
void	workers_cancel(struct wjob *j);	/* the job got, not submitted */

/* Whether a job not yet retired makes n, or a name that n lies below. */
int	workers_conflict(const char *n);

/*
 * Which job not yet retired makes n: WM_NONE; WM_BELOW when one makes
 * a name that n lies below (settle before walking to n); WM_MAKES when
 * one makes n itself, that job in *after, for a job that must wait for
 * it (struct wjob waits and after).
 */
enum { WM_NONE, WM_BELOW, WM_MAKES };
int	workers_maker(const char *n, uint32_t *after);

/*
 * Every job landed and retired: WR_GO; WR_STOP when one failed
 * (reported); WR_SERIAL when the run went serial after a failure for
 * want of a resource, and nothing failed again. errno is kept.
 */
enum wres workers_settle(void);

/* Settle and end the threads: 0, or 1 when a job failed. */
int	workers_end(void);

#endif
