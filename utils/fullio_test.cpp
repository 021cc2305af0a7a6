#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "utils/fullio.h"

using namespace qvtest;

namespace {

void
noop(int)
{
}

// Signals thread t, without SA_RESTART, until done: each blocked read or
// write in it may come back with EINTR.
struct Interrupter {
	std::atomic<bool> done{ false };
	std::thread th;

	explicit Interrupter(pthread_t t)
	{
		struct sigaction sa = {};
		sa.sa_handler = noop;
		sigaction(SIGUSR1, &sa, 0);
		th = std::thread([this, t] {
			while (!done) {
				pthread_kill(t, SIGUSR1);
				usleep(200);
			}
		});
	}
	~Interrupter()
	{
		done = true;
		th.join();
		signal(SIGUSR1, SIG_DFL);
	}
};

std::string
pattern(size_t n)
{
	std::string s(n, 0);
	for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + i / 251);
	return (s);
}

}  // namespace

// Through a pipe whose other end takes or gives a few bytes at a time,
// under a stream of signals: every byte arrives, in order.
TEST(FullIo, pipeInPiecesUnderSignals)
{
	const std::string data = pattern(1 << 20);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	std::string got;
	std::thread reader([&] {
		char buf[777];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0) got.append(buf, n);
	});
	{
		Interrupter sig(pthread_self());
		EXPECT_EQ(write_all(p[1], data.data(), data.size()), 0)
		    << strerror(errno);
	}
	close(p[1]);
	reader.join();
	close(p[0]);
	EXPECT_TRUE(got == data);

	ASSERT_EQ(pipe(p), 0);
	std::thread writer([&] {
		for (size_t i = 0; i < data.size(); i += 1000) {
			size_t n = std::min<size_t>(1000, data.size() - i);
			ASSERT_EQ(write(p[1], data.data() + i, n), (ssize_t)n);
		}
		close(p[1]);
	});
	std::string back(data.size() + 10, 0);
	{
		Interrupter sig(pthread_self());
		EXPECT_EQ(read_full(p[0], &back[0], data.size()),
		    (ssize_t)data.size());
		// the end comes before the count
		EXPECT_EQ(read_full(p[0], &back[0], 10), 0);
	}
	writer.join();
	close(p[0]);
	back.resize(data.size());
	EXPECT_TRUE(back == data);
}

// At offsets, leaving the file's own offset alone; the end of the file
// cuts a read short; errors come back as -1 with the call's errno.
class FullIoFile : public ScratchTest {};

TEST_F(FullIoFile, offsetsAndErrors)
{
	const std::string data = pattern(100000);
	std::string f = dir + "/f";
	int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite_all(fd, data.data(), data.size(), 4096), 0);
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
	ASSERT_EQ(write_all(fd, "head", 4), 0);
	std::string back(data.size(), 0);
	EXPECT_EQ(pread_full(fd, &back[0], back.size(), 4096),
	    (ssize_t)data.size());
	EXPECT_TRUE(back == data);
	EXPECT_EQ(pread_full(fd, &back[0], 10, 4096 + 99995), 5);
	char h[8] = {};
	EXPECT_EQ(pread_full(fd, h, 4, 0), 4);
	EXPECT_STREQ(h, "head");
	close(fd);

	struct {
		const char *what;
		std::function<long()> call;
		int err;
	} cases[] = {
		{ "write_all, closed fd", [&] { return (long)write_all(fd, "x", 1); },
		    EBADF },
		{ "read_full, closed fd", [&] { return (long)read_full(fd, h, 1); },
		    EBADF },
		{ "pwrite_all, offset -1",
		    [&] { return (long)pwrite_all(1, "x", 1, -1); }, EINVAL },
		{ "pread_full, offset -1",
		    [&] { return (long)pread_full(0, h, 1, -1); }, EINVAL },
	};
	for (auto &c : cases) {
		errno = 0;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_EQ(errno, c.err) << c.what;
	}

	int full = open("/dev/full", O_WRONLY);
	if (full >= 0) {
		errno = 0;
		EXPECT_EQ(write_all(full, data.data(), data.size()), -1);
		EXPECT_EQ(errno, ENOSPC);
		close(full);
	}
}
