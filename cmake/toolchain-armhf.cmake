# armhf (32-bit ARM, hard float), cross-compiled with Debian's
# g++-arm-linux-gnueabihf. The programs run here through qemu-user-static:
# the tests directly, what they start through the kernel's binfmt_misc
# entry for arm that qemu-user-static registers (its F flag lets it serve
# inside a chroot too). The tests link the armhf libraries of Debian's
# multiarch packages (zlib1g-dev:armhf, libdeflate-dev:armhf,
# libgtest-dev:armhf, and libc6:armhf with libstdc++6:armhf to run). musl
# comes from cmake/musl-root.sh armhf /opt/qv-musl/armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_ASM_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(QV_MUSL_ROOT /opt/qv-musl/armhf CACHE PATH "Where musl for armhf lies")
