# ppc64el (64-bit POWER, little-endian), cross-compiled with Debian's
# g++-powerpc64le-linux-gnu. The programs run here through
# qemu-user-static: the tests directly, what they start through the
# kernel's binfmt_misc entry for ppc64le that qemu-user-static registers
# (its F flag lets it serve inside a chroot too). The tests link the
# ppc64el libraries of Debian's multiarch packages (zlib1g-dev:ppc64el,
# libdeflate-dev:ppc64el, libgtest-dev:ppc64el, and libc6:ppc64el with
# libstdc++6:ppc64el to run). musl comes from
# cmake/musl-root.sh ppc64el /opt/qv-musl/ppc64el.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
set(CMAKE_ASM_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64le-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le-static)
set(QV_MUSL_ROOT /opt/qv-musl/ppc64el CACHE PATH "Where musl for ppc64el lies")
