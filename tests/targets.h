// The targets as the tests know them: the name, the directory of a build
// of it beside this one, and the binfmt_misc entry of the emulator that
// runs its programs here (none for the two that run natively).
#ifndef QV_TESTS_TARGETS_H
#define QV_TESTS_TARGETS_H

namespace qvtest {

struct TargetBuild {
	const char *name, *build, *binfmt;
};

inline constexpr TargetBuild TARGET_BUILDS[] = {
	{ "x86_64", "build", "" }, { "i386", "build-i386", "" },
	{ "aarch64", "build-aarch64", "qemu-aarch64" },
	{ "armhf", "build-armhf", "qemu-arm" },
	{ "ppc64el", "build-ppc64el", "qemu-ppc64le" },
	{ "s390x", "build-s390x", "qemu-s390x" },
};

}  // namespace qvtest

#endif
