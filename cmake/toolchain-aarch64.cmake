# aarch64 (arm64), cross-compiled with Debian's g++-aarch64-linux-gnu.
# The programs run here through qemu-user-static: the tests directly, and what
# they start (the programs under test, the build's own tools) through the
# kernel's binfmt_misc entry for aarch64 that qemu-user-static registers
# (with its F flag, so that the emulator serves inside a chroot too).
# The tests link the arm64 libraries of Debian's multiarch packages
# (zlib1g-dev:arm64, libgtest-dev:arm64, and libc6:arm64 with
# libstdc++6:arm64 to run). musl comes from
# cmake/musl-root.sh arm64 /opt/qv-musl/arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(QV_MUSL_ROOT /opt/qv-musl/arm64 CACHE PATH "Where musl for arm64 lies")
