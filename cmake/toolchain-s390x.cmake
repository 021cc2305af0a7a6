# s390x (IBM Z), the big-endian target, cross-compiled with Debian's
# g++-s390x-linux-gnu. The programs run here through qemu-user-static:
# the tests directly, and what they start (the programs under test, the
# build's own tools) through the kernel's binfmt_misc entry for s390x that
# qemu-user-static registers (with its F flag, so that the emulator serves
# inside a chroot too).
# Debian's libc6:s390x cannot be installed beside this machine's C
# library (the security archive serves no s390x, so the two versions
# part, and multiarch wants them equal): the tests and the build's own
# tools link the cross compiler's C and C++ libraries statically instead,
# and need no loader. Their zlib, libdeflate and GoogleTest are Debian's
# s390x packages unpacked beside musl by
# cmake/musl-root.sh s390x /opt/qv-musl/s390x zlib1g-dev libdeflate-dev libgtest-dev
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_ASM_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static)
set(QV_MUSL_ROOT /opt/qv-musl/s390x CACHE PATH "Where musl for s390x lies")
set(CMAKE_PREFIX_PATH /opt/qv-musl/s390x/usr)
