// Replays a fuzz target's seeds and the inputs that fuzzing once found
// (fuzz/regress/) through the target, in every build: the target's own
// checks and the sanitizers judge each input.
#include <stdint.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

#ifdef FUZZ_VESK_SEEDS
#include "fuzz/vesk_seeds.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
#ifdef FUZZ_VESK_SEEDS
const char *fuzz_vesk_in_root(void);
#endif

namespace fs = std::filesystem;

namespace {

/*
 * The targets make their scratch directories under TMPDIR: point it into
 * a directory of this test's own, removed at the end, which also holds
 * what a death test's child leaves behind (the child finds it set).
 */
class ScratchEnv : public testing::Environment {
	std::string	dir;
public:
	void SetUp() override
	{
		if (getenv("FUZZ_REPLAY_TMP")) {
			setenv("TMPDIR", getenv("FUZZ_REPLAY_TMP"), 1);
			return;
		}
		dir = qvtest::makeScratch("fuzz_replay");
		ASSERT_FALSE(dir.empty());
		setenv("FUZZ_REPLAY_TMP", dir.c_str(), 1);
		setenv("TMPDIR", dir.c_str(), 1);
	}
	/* a target may have left a directory without search bits */
	void TearDown() override { qvtest::removeTree(dir); }
};

testing::Environment *const scratch_env =
    testing::AddGlobalTestEnvironment(new ScratchEnv);

int
replay(const std::string &bytes)
{
	return (LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(),
	    bytes.size()));
}

TEST(FUZZ_SUITE, inputsOnFile)
{
	int	n = 0;

	for (const char *d : { FUZZ_CORPUS, FUZZ_REGRESS }) {
		if (!fs::is_directory(d)) continue;
		for (auto &e : fs::directory_iterator(d)) {
			if (!e.is_regular_file()) continue;
			std::ifstream f(e.path(), std::ios::binary);
			std::string bytes((std::istreambuf_iterator<char>(f)),
			    std::istreambuf_iterator<char>());
			SCOPED_TRACE(e.path().string());
			EXPECT_EQ(replay(bytes), 0);
			n++;
		}
	}
#ifndef FUZZ_VESK_SEEDS
	EXPECT_GT(n, 0) << "no seeds in " << FUZZ_CORPUS;
#endif
}

#ifdef FUZZ_VESK_SEEDS
TEST(FUZZ_SUITE, writerSeeds)
{
	auto	seeds = vesk_seeds();

	ASSERT_FALSE(seeds.empty());
	for (auto &s : seeds) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(replay(s.bytes), 0);
	}
}

// The canary check is what makes a write outside the scratch directory
// a finding: a name planted beside it, or a changed canary, must abort.
TEST(FuzzVeskInDeathTest, canaryNoticesChanges)
{
	std::string seed = vesk_seeds()[0].bytes;
	auto	at = [](const char *name) {
		return (std::string(fuzz_vesk_in_root()) + "/" + name);
	};

	EXPECT_DEATH({
		replay(seed);
		FILE *f = fopen(at("canary/planted").c_str(), "w");
		if (f) fclose(f);
		replay(seed);
	}, "a name appeared outside");
	EXPECT_DEATH({
		replay(seed);
		FILE *f = fopen(at("parent").c_str(), "a");
		if (f) {
			fputs("x", f);
			fclose(f);
		}
		replay(seed);
	}, "parent changed");
	EXPECT_DEATH({
		replay(seed);
		FILE *f = fopen(at("canary/keep").c_str(), "r+");
		if (f) {
			fputs("C", f);
			fclose(f);
		}
		replay(seed);
	}, "keep was written");
}
#endif

}  // namespace
