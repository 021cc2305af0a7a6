# i386, the reference platform: 32-bit code from Debian's i686 cross
# compilers (g++-i686-linux-gnu), whose C, C++ and assembler all make it
# (-m32, their default, is said again). The code that links the host's C
# library gets 64-bit file offsets; musl's are always 64-bit. The
# programs run here natively: the tests link the i386 libraries of
# Debian's multiarch packages (zlib1g-dev:i386, libgtest-dev:i386, and
# libc6:i386 with libstdc++6:i386 to run). musl comes from
# cmake/musl-root.sh i386 /opt/qv-musl/i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_ASM_COMPILER i686-linux-gnu-gcc)
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(QV_MUSL_ROOT /opt/qv-musl/i386 CACHE PATH "Where musl for i386 lies")
