# x86_64, the default target: the machine's own compilers. The shipped
# programs link musl from Debian's musl-tools (/usr/lib/x86_64-linux-musl).
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
