/*
 * The file writers' queue (see vesk_writers.h): a ring of WJOBS jobs,
 * filled by the main thread in the archive's order, taken by the workers
 * in the same order, retired by the main thread in the same order again.
 *
 *	head <= next <= tail	(as counts that wrap; differences compare)
 *	[head, next)	taken by a worker, or done
 *	[next, tail)	waiting for a worker, or taken out of turn
 *
 * head is the main thread's alone, tail the main thread's to move and
 * next the workers'. A job's own fields are the main thread's until it is
 * published by moving tail, the worker's that takes it until its done
 * flag is set, and the main thread's again after.
 *
 * A thread takes the first waiting job whose directory no other thread
 * is making something in, else the first waiting job: files made side by
 * side in one directory wait for each other in the file system, and an
 * archive holds a directory's members together. The jobs in flight never
 * touch each other's names (workers_conflict), so the order they are
 * made in changes nothing; they are still retired in the archive's.
 * When jobs pile up, a worker takes the next few of its directory at
 * once, so that one hand-over serves them all.
 *
 * Handing a job over costs no system call while the workers are busy: a
 * worker that finds nothing to take looks a while for the next job
 * handed over, then sleeps on a futex (the bell, rung for new jobs and
 * for the end), and the main thread rings only when some sleep and more
 * jobs wait than those awake can take; waiting for a job to be done, the
 * main thread makes the jobs no worker has taken, and looks as long.
 * What one thread writes for every job sits on a cache line of its own.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "archive/vesk_paths.h"
#include "archive/vesk_writers.h"
#include "utils/cpus.h"

#define	WMASK	(WJOBS - 1)
static_assert((WJOBS & WMASK) == 0, "the ring's size is a power of two");

/*
 * What the walks made while jobs were in flight, and the descriptors
 * the chains gave up but the jobs may still need: each entry carries the
 * count of jobs submitted before it (seq), in order. When job k fails,
 * the directories with seq > k go (made after job k was handed over);
 * an entry with seq <= head, every job before it retired, is dropped:
 * no job can take its directory back or use its descriptor any more.
 * workers_room keeps both from filling up.
 */
#define	WMADE	1024
#define	WNAMES	32768
#define	WKEPT	128
#define	WBUCKETS	256

struct made_log {
	struct {
		int	parent;
		uint32_t seq;
		uint32_t name;	/* where in names */
	} dir[WMADE];
	char	names[WNAMES];
	int	n;
	size_t	nnames;
};

struct kept_fds {
	struct {
		int	fd;
		uint32_t seq;
	} fd[WKEPT];
	int	n;
};

/* A cache line: what one thread writes often stays off the others'. */
#define	LINE	64

/* A job's slot in the ring, shared with the workers; all atomic. */
struct alignas(LINE) slot {
	uint32_t state;	/* job k waiting 2k, taken 2k + 1 */
	uint32_t done;
	int	jdfd;	/* the job's directory, for the choice */
	int	waits;	/* the job waits for the job after */
	uint32_t after;
};

/* The queue's state: the main thread's, but for the fields said atomic. */
static struct {
	int	want;		/* workers to start; 0: serial */
	int	started;
	int	serial;		/* gone serial after a failure for a resource */
	int	stopped;	/* a job failed: the run stops */
	pthread_t tid[WTHREADS];
	uint32_t head;
	uint64_t ahead, atail;	/* the ring's live bytes */
	/* atomic, each line's fields */
	alignas(LINE) uint32_t tail;
	uint32_t quit;
	alignas(LINE) uint32_t next;
	alignas(LINE) uint32_t sleepers;	/* workers asleep or going to */
	uint32_t bell;		/* rung for them, their futex */
	alignas(LINE) uint32_t dones;	/* the main thread's futex */
	uint32_t waiting;	/* the main thread asleep */
	struct slot slot[WJOBS];
	struct alignas(LINE) {
		int	dfd;	/* atomic: where it makes a job; -1 */
	} busy[WTHREADS];
	uint64_t aend[WJOBS];	/* where each job's bytes end */
	struct wjob job[WJOBS];
	int	bucket[WBUCKETS];	/* the jobs not retired by name: index + 1 */
	struct made_log made;
	struct kept_fds kept;
	struct wmaker maker;	/* what runs and reports the jobs */
} queue;

static char	arena[WARENA];

#define	LOAD(x)		__atomic_load_n(&(x), __ATOMIC_SEQ_CST)
#define	STORE(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_SEQ_CST)
#define	ADD(x, v)	__atomic_add_fetch(&(x), (v), __ATOMIC_SEQ_CST)
/* a store that a later PUBLISH makes seen (a job's slot: its tail's) */
#define	PUT(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define	PUBLISH(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELEASE)
/*
 * A store that the load of another field after it must not pass, made
 * an exchange. A seq-cst store and a seq-cst load stay in that order by
 * the language, but on some targets only by the pair of instructions
 * the compiler picks for them (on aarch64 a store-release and a
 * load-acquire), and an emulator that runs the program on another
 * processor may let the load pass: there the main thread and a worker
 * both missed each other's flag and slept for good. A read-modify-write
 * is kept in order everywhere, and on x86 it is what a seq-cst store
 * is made of already.
 */
#define	STORE_LOOK(x, v)	((void)__atomic_exchange_n(&(x), (v), \
				    __ATOMIC_SEQ_CST))

/*
 * How long a thread with nothing to do looks again before it sleeps, in
 * nanoseconds from its last job, and how many more jobs than the workers
 * awake must wait before the main thread rings for a sleeper. Measured
 * on archives of 160,000 small members, where the main thread's reading
 * is what the run waits for: a ring for every job and a look of 4,000
 * pauses (some 90 us), started afresh whenever a job came, kept the
 * workers looking for 10 to 20 times a serial run's user time. Rung only
 * four jobs ahead, with the look counted from the thread's last job, 512
 * pauses (12 us) cost 1.7 to 2.8 times and the run is faster; 1,000
 * brought the looking back, 200 or fewer made the ringing cost wall time.
 * A pause takes 1 to 140 cycles by the processor, so the look is timed.
 *
 * A worker looks that long after a sleep shorter than a look (a whole
 * look would have found the job); after a longer sleep its look halves,
 * down to none. Where the jobs come further apart than a look, as when
 * the main thread makes a directory for every member, a look finds
 * nothing and the ring wakes the worker anyway: on such an archive the
 * looks were half the run's user time, and without them the run took
 * 0.45 of the user time and no longer.
 */
#define	LOOK_NS		12000
#define	WAKE_AHEAD	4

/* The monotonic clock, in nanoseconds: what a look is timed by. */
static uint64_t
clock_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return ((uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec);
}

static void
relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("yield");
#endif
}

/*
 * The futex calls, by number: the C library of the shipped programs has
 * no wrapper, and its headers none of the kernel's.
 */
#define	QV_FUTEX_WAIT	(0 | 128)	/* FUTEX_WAIT | FUTEX_PRIVATE_FLAG */
#define	QV_FUTEX_WAKE	(1 | 128)

static void
futex_wait(uint32_t *at, uint32_t was)
{
	syscall(SYS_futex, at, QV_FUTEX_WAIT, was, 0, 0, 0);
}

static void
futex_wake(uint32_t *at, int n)
{
	syscall(SYS_futex, at, QV_FUTEX_WAKE, n, 0, 0, 0);
}

/* The chains' hooks while the writers run. */
static void	keep_fd(int fd);
static void	made_dir(int parent, const char *name);

void
workers_init(const struct wmaker *m)
{
	const char *e = getenv("QV_VESK_THREADS");
	struct rlimit rl;
	int	n = cpus();

	if (e && *e >= '1' && *e <= '0' + WTHREADS && !e[1]) n = *e - '0';
	if (n > WTHREADS) n = WTHREADS;
	/*
	 * The jobs keep descriptors a serial run would have closed: with
	 * few to spare, the serial way.
	 */
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 512) n = 1;
	memset(&queue, 0, sizeof(queue));
	queue.maker = *m;
	for (int t = 0; t < WTHREADS; t++) queue.busy[t].dfd = -1;
	queue.want = n - 1;
	queue.made.n = queue.kept.n = 0;
	queue.made.nnames = 0;
	if (queue.want > 0) {
		chain_hooks.close = keep_fd;
		chain_hooks.made = made_dir;
	}
}

int
workers_on(void)
{
	return (queue.maker.run && !queue.stopped);
}

/*
 * Whether a job is made the moment it is handed over, on this thread:
 * there are no workers, or the run went serial after a failure.
 */
static int
at_once(void)
{
	return (queue.want == 0 || queue.serial);
}

/* Whether jobs not yet retired could still fail. */
static int
in_flight(void)
{
	return (queue.head != queue.tail && !queue.serial);
}

static void
keep_fd(int fd)
{
	if (!in_flight() || queue.kept.n == WKEPT) {
		/* workers_room keeps this from happening with jobs out */
		close(fd);
		return;
	}
	queue.kept.fd[queue.kept.n].fd = fd;
	queue.kept.fd[queue.kept.n].seq = queue.tail;
	queue.kept.n++;
}

static void
made_dir(int parent, const char *name)
{
	struct made_log *m = &queue.made;
	size_t	len = strlen(name) + 1;

	if (!in_flight() || m->n == WMADE || WNAMES - m->nnames < len) return;
	m->dir[m->n].parent = parent;
	m->dir[m->n].seq = queue.tail;
	m->dir[m->n].name = (uint32_t)m->nnames;
	memcpy(m->names + m->nnames, name, len);
	m->nnames += len;
	m->n++;
}

int
workers_room(int depth)
{
	return (queue.made.n + depth + 1 <= WMADE &&
	    queue.made.nnames + VESK_MAXNAME + depth + 2 <= WNAMES &&
	    queue.kept.n + depth + 1 <= WKEPT);
}

/* Whether job k is before job at in the ring's order, from head. */
static int
before(uint32_t k, uint32_t at)
{
	return (k - queue.head < at - queue.head);
}

/* Whether every job before seq is retired. */
static int
passed(uint32_t seq)
{
	return ((int32_t)(queue.head - seq) >= 0);
}

/* Drop the entries that no job in flight can take back or use any more. */
static void
release(void)
{
	int	i, n;

	for (i = 0; i < queue.kept.n && passed(queue.kept.fd[i].seq); i++) {
		close(queue.kept.fd[i].fd);
	}
	if (i) {
		n = queue.kept.n - i;
		memmove(queue.kept.fd, queue.kept.fd + i,
		    (size_t)n * sizeof(queue.kept.fd[0]));
		queue.kept.n = n;
	}
	for (i = 0; i < queue.made.n && passed(queue.made.dir[i].seq); i++) {}
	if (i == queue.made.n) {
		queue.made.n = 0;
		queue.made.nnames = 0;
	} else if (i) {
		/* the names stay where they are until the log empties */
		n = queue.made.n - i;
		memmove(queue.made.dir, queue.made.dir + i,
		    (size_t)n * sizeof(queue.made.dir[0]));
		queue.made.n = n;
	}
}

/*
 * The names' hash, FNV-1a: h carried over len more bytes of s, so that
 * the hashes of a name's every leading part come in one pass.
 */
#define	HASH0	2166136261u

static uint32_t
hash(uint32_t h, const char *s, size_t len)
{
	while (len--) h = (h ^ (unsigned char)*s++) * 16777619u;
	return (h);
}

static void
hash_add(uint32_t k)
{
	struct wjob *j = &queue.job[k & WMASK];
	int	*b;

	j->hash = hash(HASH0, j->n, j->nlen);
	b = &queue.bucket[j->hash % WBUCKETS];
	j->hnext = *b;
	*b = (int)(k & WMASK) + 1;
}

static void
hash_drop(uint32_t k)
{
	struct wjob *j = &queue.job[k & WMASK];
	int	*b = &queue.bucket[j->hash % WBUCKETS];

	while (*b && *b != (int)(k & WMASK) + 1) b = &queue.job[*b - 1].hnext;
	if (*b) *b = j->hnext;
}

/*
 * The job not retired that makes s's first len bytes, whose hash is h:
 * its slot + 1, or 0.
 */
static int
hash_find(uint32_t h, const char *s, size_t len)
{
	int	i = queue.bucket[h % WBUCKETS];

	for (; i; i = queue.job[i - 1].hnext) {
		if (queue.job[i - 1].nlen == len &&
		    !memcmp(queue.job[i - 1].n, s, len)) {
			return (i);
		}
	}
	return (0);
}

static int
hash_has(uint32_t h, const char *s, size_t len)
{
	return (hash_find(h, s, len) != 0);
}

/*
 * A job's own checks are bounded by the ring: however the names collide,
 * a lookup compares at most WJOBS of them.
 */
int
workers_conflict(const char *n)
{
	uint32_t h = HASH0;
	size_t	i;

	if (queue.head == queue.tail) return (0);
	for (i = 0; n[i]; i++) {
		if (n[i] == '/' && hash_has(h, n, i)) return (1);
		h = hash(h, n + i, 1);
	}
	return (hash_has(h, n, i));
}

int
workers_maker(const char *n, uint32_t *after)
{
	uint32_t h = HASH0;
	size_t	i;
	int	slot;

	if (queue.head == queue.tail) return (WM_NONE);
	for (i = 0; n[i]; i++) {
		if (n[i] == '/' && hash_has(h, n, i)) return (WM_BELOW);
		h = hash(h, n + i, 1);
	}
	if (!(slot = hash_find(h, n, i))) return (WM_NONE);
	/* the job in that slot, counted from head */
	*after = queue.head + (((uint32_t)slot - 1 - queue.head) & WMASK);
	return (WM_MAKES);
}

#define	WAITING(k)	((uint32_t)(k) << 1)
#define	TAKEN(k)	(WAITING(k) | 1)

/* next moved past the jobs taken. */
static void
advance(void)
{
	uint32_t n = LOAD(queue.next);

	while (n != LOAD(queue.tail) &&
	    LOAD(queue.slot[n & WMASK].state) == TAKEN(n)) {
		/* a failed exchange reloads n: another thread moved it */
		__atomic_compare_exchange_n(&queue.next, &n, n + 1, 0,
		    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	}
}

/* Whether a thread other than self makes a job in directory dfd. */
static int
busy_elsewhere(int self, int dfd)
{
	for (int t = 0; t < WTHREADS; t++) {
		if (t != self && LOAD(queue.busy[t].dfd) == dfd) return (1);
	}
	return (0);
}

static int
take(uint32_t k)
{
	uint32_t want = WAITING(k);

	return (__atomic_compare_exchange_n(&queue.slot[k & WMASK].state, &want,
	    TAKEN(k), 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

/*
 * Whether job a is done. Its slot may hold a later job already: a was
 * then retired long ago. A done flag read of the later job is 0 (a false
 * no, looked at again) or 1 (a long done), never a false yes.
 */
static int
done_job(uint32_t a)
{
	uint32_t s = LOAD(queue.slot[a & WMASK].state);

	if (s != WAITING(a) && s != TAKEN(a)) return (1);
	return (LOAD(queue.slot[a & WMASK].done) != 0);
}

/* Whether waiting job i may be made now: what it waits for is done. */
static int
ready(uint32_t i)
{
	return (!LOAD(queue.slot[i & WMASK].waits) ||
	    done_job(LOAD(queue.slot[i & WMASK].after)));
}

/*
 * The waiting jobs that may be made now (with every, any waiting job),
 * taken by thread self (0 the main thread, 1 on the workers): how many,
 * the first in *k, or 0 when there is none. A job's slot may be filled
 * again while a thread looks at it; its state then names another job,
 * and the exchange fails. A job that waits for another is passed over
 * until that one is done: the thread that makes it looks again after.
 *
 * A worker takes a run: with the first job, those that follow it in the
 * same directory, as long as they wait and may be made, up to RUN and
 * its share of the jobs waiting (a piece is taken alone). Handing a job
 * over moves a few cache lines from thread to thread; a run moves them
 * once for all its jobs. The main thread takes one job at a time: it
 * makes jobs only while it waits, and reads for all as soon as it can.
 */
#define	RUN	8

static int
claim(int self, uint32_t *k, int every)
{
	uint32_t i, n, t, first, share;
	int	any, d, m, most;

	for (;;) {
		advance();
		n = LOAD(queue.next);
		t = LOAD(queue.tail);
		any = 0;
		first = n;
		for (i = n; i != t; i++) {
			if (LOAD(queue.slot[i & WMASK].state) != WAITING(i)) {
				continue;
			}
			if (!every && !ready(i)) continue;
			if (!any) first = i;
			any = 1;
			d = LOAD(queue.slot[i & WMASK].jdfd);
			if (!busy_elsewhere(self, d) && take(i)) goto got;
		}
		if (!any) return (0);
		i = first;
		if (take(i)) goto got;
	}
got:
	d = LOAD(queue.slot[i & WMASK].jdfd);
	PUT(queue.busy[self].dfd, d);
	share = (t - i) / (uint32_t)(queue.started + 1);
	most = !self || d < 0 ? 1 : share < RUN ? (int)share : RUN;
	for (m = 1; m < most; m++) {
		if (LOAD(queue.slot[(i + m) & WMASK].state) != WAITING(i + m) ||
		    LOAD(queue.slot[(i + m) & WMASK].jdfd) != d ||
		    (!every && !ready(i + m)) || !take(i + m)) {
			break;
		}
	}
	advance();
	*k = i;
	return (m);
}

/*
 * Make the n jobs from k, taken by thread self, and say each is done:
 * the count of jobs done, the main thread's futex, moves only while it
 * sleeps on it (done is stored before waiting is looked at, and waiting
 * before done, each store kept before the look that follows it).
 */
static void
run(int self, uint32_t k, int n)
{
	for (uint32_t i = k; i != k + (uint32_t)n; i++) {
		queue.maker.run(&queue.job[i & WMASK]);
		STORE_LOOK(queue.slot[i & WMASK].done, 1);
		if (LOAD(queue.waiting)) {
			ADD(queue.dones, 1);
			futex_wake(&queue.dones, 1);
		}
	}
	PUT(queue.busy[self].dfd, -1);
}

static void *
worker(void *arg)
{
	uint64_t since = 0, now, look = LOOK_NS;
	uint32_t k, t, seen;
	int	i, n, self = (int)(intptr_t)arg;

	for (;;) {
		seen = LOAD(queue.tail);
		if ((n = claim(self, &k, 0))) {
			run(self, k, n);
			since = 0;
			continue;
		}
		if (LOAD(queue.quit)) break;
		/*
		 * Nothing to take: look a short while for the next job handed
		 * over, look from this thread's last job however often
		 * the jobs come and others take them, then sleep until
		 * the bell rings. The jobs left waiting are taken by those
		 * awake, by the main thread when it waits, or by a sleeper
		 * when more pile up. A job that waits for another (a hard link
		 * for its target) is taken by the thread that makes the target,
		 * which looks again when it is done, or by the main thread.
		 */
		now = clock_ns();
		if (!since) since = now;	/* the first look after a job */
		if (now - since < look) {
			for (i = 1; LOAD(queue.tail) == seen &&
			    !LOAD(queue.quit); i++) {
				relax();
				if (i % 16 == 0 &&
				    clock_ns() - since >= look) {
					break;
				}
			}
			continue;
		}
		t = LOAD(queue.bell);
		ADD(queue.sleepers, 1);
		if (!LOAD(queue.quit)) futex_wait(&queue.bell, t);
		ADD(queue.sleepers, -1);
		look = clock_ns() - now < LOOK_NS ? LOOK_NS : look / 2;
		since = 0;
	}
	return (0);
}

/*
 * Start the workers, once; with none started (no thread could be made)
 * the run is serial: no job is ever in flight, and the chains close
 * their levels themselves.
 */
static void
start(void)
{
	pthread_attr_t a;

	if (queue.started) return;
	pthread_attr_init(&a);
	/* a worker's deepest frame reads 16 KB at a time */
	pthread_attr_setstacksize(&a, 128 * 1024);
	while (queue.started < queue.want &&
	    pthread_create(&queue.tid[queue.started], &a, worker,
	    (void *)(intptr_t)(queue.started + 1)) == 0) {
		queue.started++;
	}
	pthread_attr_destroy(&a);
	if (queue.started == 0) {
		queue.want = 0;
		chain_hooks.close = 0;
		chain_hooks.made = 0;
	}
}

static int
is_done(uint32_t k)
{
	return (LOAD(queue.slot[k & WMASK].done) != 0);
}

/*
 * Wait until job k is done. Rather than wait, this thread makes the jobs
 * that no worker has taken yet: with two processors, it and the one
 * worker both make files when the reading is ahead.
 */
static void
wait_job(uint32_t k)
{
	uint64_t since = clock_ns();
	uint32_t d, i;

	for (int n = 1;; n++) {
		if (is_done(k)) return;
		if (claim(0, &i, 0)) {
			run(0, i, 1);
			since = clock_ns();
			continue;
		}
		relax();
		if (n % 16 == 0 && clock_ns() - since >= LOOK_NS) break;
	}
	for (;;) {
		d = LOAD(queue.dones);
		STORE_LOOK(queue.waiting, 1);
		if (is_done(k)) break;
		futex_wait(&queue.dones, d);
	}
	STORE(queue.waiting, 0);
}

static int
failed(const struct wjob *j)
{
	return (j->result != WJ_MADE && j->result != WJ_SAME);
}

/* Whether a job failed for want of what later work may have taken. */
static int
starved(const struct wjob *j)
{
	/* a piece's file is the only one in flight: a serial run met this */
	if (!failed(j) || j->result == WJ_DIFFERS || j->kind == WJ_PIECE) {
		return (0);
	}
	switch (j->err) {
	    case ENOSPC:
	    case EDQUOT:
	    case EMFILE:
	    case ENFILE:
	    case ENOMEM:
		return (1);
	}
	return (0);
}

/*
 * Take back all that was made after job k: every later job waited for
 * and what it made removed, the last first, then the directories made
 * after job k, the last first. All of it this run made, exclusively.
 */
static void
undo_after(uint32_t k)
{
	struct made_log *m = &queue.made;
	struct wjob *j;
	uint32_t i;

	/* what no worker has taken yet is not made at all */
	while (claim(0, &i, 1)) {
		queue.job[i & WMASK].result = WJ_NOTRUN;
		STORE(queue.busy[0].dfd, -1);
		STORE(queue.slot[i & WMASK].done, 1);
	}
	for (i = k + 1; i != queue.tail; i++) wait_job(i);
	for (i = queue.tail; i != k + 1;) {
		j = &queue.job[--i & WMASK];
		/* a piece's file goes with its member's failure */
		if (j->result == WJ_MADE && j->kind != WJ_PIECE) {
			unlinkat(j->dfd, j->base, 0);
		}
	}
	while (m->n > 0 && before(k, m->dir[m->n - 1].seq)) {
		m->n--;
		unlinkat(m->dir[m->n].parent, m->names + m->dir[m->n].name,
		    AT_REMOVEDIR);
	}
}

/* No job in flight any more: the ring and the logs empty. */
static void
empty(void)
{
	uint32_t i;

	for (i = queue.head; i != queue.tail; i++) hash_drop(i);
	queue.head = queue.tail;
	queue.ahead = queue.atail = 0;
	release();
}

/*
 * After job k failed for want of a resource: what came after it goes,
 * and the run goes on serially from job k, as a serial run would have
 * met it. WR_STOP when a job fails again (reported), else WR_SERIAL.
 */
static enum wres
replay(uint32_t k)
{
	enum wres rc = WR_SERIAL;
	uint32_t i;

	undo_after(k);
	queue.serial = 1;
	/* the walks' descriptors are stale: every kept one can go */
	queue.maker.serial();
	for (int d = 0; d < queue.kept.n; d++) close(queue.kept.fd[d].fd);
	queue.kept.n = 0;
	queue.made.n = 0;
	queue.made.nnames = 0;
	for (i = k; i != queue.tail; i++) {
		if (queue.maker.again(&queue.job[i & WMASK])) {
			queue.stopped = 1;
			rc = WR_STOP;
			break;
		}
	}
	empty();
	return (rc);
}

/*
 * Retire the jobs at head that are done; with all, every job, waiting
 * for them, and when the ring is full at least one. WR_GO; WR_STOP
 * after the report of a failed job, with what came after it taken back;
 * WR_SERIAL when the run went serial (replay).
 */
static enum wres
retire(int all)
{
	struct wjob *j;
	uint32_t k;

	while (queue.head != queue.tail) {
		k = queue.head;
		if (!is_done(k)) {
			if (!all && queue.tail - queue.head < WJOBS) break;
			wait_job(k);
		}
		j = &queue.job[k & WMASK];
		if (starved(j)) return (replay(k));
		if (failed(j)) {
			undo_after(k);
			queue.maker.report(j);
			queue.stopped = 1;
			empty();
			return (WR_STOP);
		}
		queue.maker.report(j);
		hash_drop(k);
		queue.ahead = queue.aend[k & WMASK];
		queue.head++;
	}
	if (queue.head == queue.tail) queue.ahead = queue.atail = 0;
	release();
	return (WR_GO);
}

enum wres
workers_job(size_t mem, struct wjob **jp)
{
	struct wjob *j;
	enum wres rc;
	uint64_t at;

	if (queue.stopped) return (WR_STOP);
	if (!workers_on() || mem > WARENA) return (WR_SERIAL);
	if (at_once()) {
		/* nothing is in flight: the ring's start is free */
		j = &queue.job[queue.tail & WMASK];
		memset(j, 0, sizeof(*j));
		j->mem = arena;
		j->dfd = -1;
		*jp = j;
		return (WR_GO);
	}
	if ((rc = retire(0))) return (rc);
	/* the bytes in one piece: a ring's end too short for them is skipped */
	for (;;) {
		at = queue.atail;
		if (at % WARENA + mem > WARENA) at += WARENA - at % WARENA;
		if (queue.head == queue.tail || at + mem - queue.ahead <= WARENA) break;
		wait_job(queue.head);
		if ((rc = retire(0))) return (rc);
	}
	j = &queue.job[queue.tail & WMASK];
	memset(j, 0, sizeof(*j));
	j->mem = arena + at % WARENA;
	j->dfd = -1;
	if (queue.head == queue.tail) queue.ahead = at;
	queue.aend[queue.tail & WMASK] = at + mem;
	*jp = j;
	return (WR_GO);
}

void
workers_cancel(struct wjob *j)
{
	(void)j;
	/* nothing was taken but the slot and its bytes, which the next reuses */
	if (queue.head == queue.tail) queue.ahead = queue.atail = 0;
}

enum wres
workers_submit(struct wjob *j)
{
	uint32_t k = queue.tail, s;

	start();
	if (at_once()) {
		/*
		 * No thread (none wanted, or none could start), or the run
		 * went serial: the job is the serial run's member, made and
		 * reported here and now, before the next is read. The ring
		 * stays empty.
		 */
		queue.maker.run(j);
		if (queue.maker.report(j)) queue.stopped = 1;
		workers_cancel(j);
		return (queue.stopped ? WR_STOP : WR_GO);
	}
	PUT(queue.slot[k & WMASK].jdfd, j->dfd);
	PUT(queue.slot[k & WMASK].waits, j->waits);
	PUT(queue.slot[k & WMASK].after, j->after);
	PUT(queue.slot[k & WMASK].done, 0);
	PUT(queue.slot[k & WMASK].state, WAITING(k));
	queue.atail = queue.aend[k & WMASK];
	hash_add(k);
	/*
	 * Published by a release, which does not wait for the workers'
	 * copies of the line to go. The sleepers may then be looked at
	 * before the workers see the job, and one going to sleep missed:
	 * as when no sleeper is rung, the job is taken by a worker awake,
	 * by the main thread when it waits, or by a sleeper rung later.
	 */
	PUBLISH(queue.tail, k + 1);
	/*
	 * Ring for a sleeper only when more jobs wait than the workers
	 * awake take at once, WAKE_AHEAD more: a ring costs this thread,
	 * which reads the archive for all of them, a system call, and the
	 * sleeper a look before it sleeps again.
	 */
	s = LOAD(queue.sleepers);
	if (s && (int)(k + 1 - LOAD(queue.next)) >
	    queue.started - (int)s + WAKE_AHEAD) {
		ADD(queue.bell, 1);
		futex_wake(&queue.bell, 1);
	}
	return (WR_GO);
}

enum wres
workers_settle(void)
{
	int	save = errno;
	enum wres rc;

	if (queue.stopped) return (WR_STOP);
	rc = queue.head == queue.tail ? WR_GO : retire(1);
	errno = save;
	return (rc);
}

int
workers_end(void)
{
	int	i, rc = workers_settle() == WR_STOP;

	STORE(queue.quit, 1);
	ADD(queue.bell, 1);
	futex_wake(&queue.bell, INT_MAX);
	for (i = 0; i < queue.started; i++) pthread_join(queue.tid[i], 0);
	queue.started = 0;
	chain_hooks.close = 0;
	chain_hooks.made = 0;
	for (i = 0; i < queue.kept.n; i++) close(queue.kept.fd[i].fd);
	queue.kept.n = queue.made.n = 0;
	queue.made.nnames = 0;
	/* ready for another run in this process, serial until told */
	memset(&queue, 0, sizeof(queue));
	return (rc);
}
