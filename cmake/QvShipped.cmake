# The shipped programs: the archive tool, the stand-in qv and the
# installers, which must start on any Linux machine whatever C library it
# has (or none).
#
# With QV_STATIC (the default but for the sanitizer and fuzz builds) they
# are linked statically against musl, through a specs file made here for
# the target's own compiler: the same compiler and flags as everything
# else, but musl's headers and startup files, musl's libc.a, the
# compiler's libgcc, and no C++ runtime (the programs use none of it; the
# gcc driver links them). The result has no interpreter and no dynamic
# section. musl is looked for under QV_MUSL_ROOT: /usr/lib/TRIPLET and
# /usr/include/TRIPLET, TRIPLET being x86_64-linux-musl, i386-linux-musl,
# aarch64-linux-musl, arm-linux-musleabihf, powerpc64le-linux-musl or
# s390x-linux-musl (Debian's musl-dev unpacks so; the toolchain files
# of the other targets name the root cmake/musl-root.sh fills).
#
# Without QV_STATIC they are linked as the tests are, with the C library
# dynamically and everything else statically.
#
# QV_RUN is the command that runs the target's programs at build time:
# its emulator when the toolchain names one, else nothing (this machine
# runs i386 programs itself). QV_TARGET is the target's name for the
# installer kit: x86_64, i386, aarch64, armhf, ppc64el or s390x.
#
# qv_shipped_library(LIB [FAST]) makes LIB_shipped, the twin of the
# static library LIB that the shipped programs link: the same sources,
# options and include directories, built against musl (and for speed
# rather than size with FAST); its links to other
# libraries with twins go to the twins (libdeflate's to
# libdeflate_shipped), zlib's to zlib_shipped.
# qv_shipped_program(TARGET) makes the executable TARGET one of them.

set(QV_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})

# The target's name in the installer kit (tools/mkinstaller.cpp).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
	set(QV_TARGET i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
	set(QV_TARGET aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
	set(QV_TARGET armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc64le|powerpc64le)$")
	set(QV_TARGET ppc64el)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
	set(QV_TARGET s390x)
else()
	set(QV_TARGET x86_64)
endif()

if(QV_STATIC)
	set(QV_MUSL_ROOT "" CACHE PATH
	    "Where musl lies: ROOT/usr/lib/TRIPLET and ROOT/usr/include/TRIPLET")
	execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
	    OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
	string(REGEX REPLACE "^i[3-6]86-" "i386-" triplet "${machine}")
	string(REGEX REPLACE "-linux-gnueabihf$" "-linux-musleabihf" triplet
	    "${triplet}")
	string(REGEX REPLACE "-linux(-gnu)?$" "-linux-musl" triplet
	    "${triplet}")
	set(musl_inc "${QV_MUSL_ROOT}/usr/include/${triplet}")
	set(musl_lib "${QV_MUSL_ROOT}/usr/lib/${triplet}")
	if(NOT EXISTS "${musl_lib}/libc.a" OR NOT EXISTS "${musl_inc}/stdio.h")
		message(FATAL_ERROR "musl for ${triplet} is not under "
		    "QV_MUSL_ROOT=${QV_MUSL_ROOT} (${musl_lib}/libc.a, "
		    "${musl_inc}/stdio.h). On Debian: apt-get install musl-tools "
		    "for the machine's own architecture, cmake/musl-root.sh for "
		    "another; or configure with -DQV_STATIC=OFF for programs "
		    "that need this machine's C library.")
	endif()
	message(STATUS "Shipped programs: static, musl of ${musl_lib}")

	# gcc's own include directory comes after musl's (stddef.h, the
	# intrinsics); libgcc.a and the crtbegin/crtend pair come from the
	# compiler's directory, found by %s.
	set(QV_MUSL_SPECS "${CMAKE_BINARY_DIR}/shipped/musl.specs")
	file(CONFIGURE OUTPUT "${QV_MUSL_SPECS}" @ONLY CONTENT
"%rename cpp_options qv_cpp_options
%rename cc1 qv_cc1
%rename cc1plus qv_cc1plus
%rename link qv_link

*cpp_options:
-nostdinc -isystem @musl_inc@ -isystem include%s %(qv_cpp_options)

*cc1:
%(qv_cc1) -nostdinc -isystem @musl_inc@ -isystem include%s

*cc1plus:
%(qv_cc1plus) -nostdinc -isystem @musl_inc@ -isystem include%s

*link_libgcc:
-L@musl_lib@ -L .%s

*libgcc:
libgcc.a%s %:if-exists(libgcc_eh.a%s)

*startfile:
@musl_lib@/crt1.o @musl_lib@/crti.o crtbeginT.o%s

*endfile:
crtend.o%s @musl_lib@/crtn.o

*link:
%(qv_link) -nostdlib
")

	# zlib's headers, alone in a directory of their own: the system's
	# include directory holds the other C library's headers. Only its
	# inflate, crc32 and adler32 are linked, which call nothing but
	# memcpy, memset, malloc and free.
	foreach(h zlib.h zconf.h)
		configure_file("${ZLIB_INCLUDE_DIR}/${h}"
		    "${CMAKE_BINARY_DIR}/shipped/include/${h}" COPYONLY)
	endforeach()
	get_target_property(zlib_a ZLIB::ZLIB IMPORTED_LOCATION)
	if(NOT zlib_a)
		set(zlib_a "${ZLIB_LIBRARY}")
	endif()
	add_library(zlib_shipped STATIC IMPORTED GLOBAL)
	set_target_properties(zlib_shipped PROPERTIES IMPORTED_LOCATION "${zlib_a}")

	# libdeflate the same way: its header beside zlib's, its static
	# library as it is. The installer links only its deflate
	# decompression and its processor probe, which call memcpy, memset,
	# malloc and free (and, on aarch64, open, read and close).
	configure_file("${LIBDEFLATE_INCLUDE_DIR}/libdeflate.h"
	    "${CMAKE_BINARY_DIR}/shipped/include/libdeflate.h" COPYONLY)
	add_library(libdeflate_shipped STATIC IMPORTED GLOBAL)
	set_target_properties(libdeflate_shipped PROPERTIES
	    IMPORTED_LOCATION "${LIBDEFLATE_LIBRARY}")

	# The programs are not position-independent: no dynamic section at
	# all, and the plain code is smaller and faster (i386 most of all).
	# No read-only-after-relocation segment either: with no loader,
	# nothing would make it read-only, and its alignment costs up to a
	# page of zeros (48 KB on aarch64, whose pages may be 64 KB).
	# A release build optimises them for size: the installer carries
	# itself and the archive tool, its time goes to the kernel and to
	# inflating (zlib's code, built as it comes), and -Os makes both
	# programs 5 to 10 % smaller than -O3.
	# They never unwind: no unwind tables (which aarch64 makes even
	# without asynchronous ones).
	# QV_SHIPPED tells the sources that they are built so: utils.cpp
	# then gives the C library's printf family the library's own
	# formatter.
	set(QV_SHIPPED_COMPILE "-specs=${QV_MUSL_SPECS}"
	    "SHELL:-isystem ${CMAKE_BINARY_DIR}/shipped/include" -fno-pie
	    -fno-asynchronous-unwind-tables -fno-unwind-tables -DQV_SHIPPED=1
	    $<$<CONFIG:Release>:-Os>)
	set(QV_SHIPPED_LINK "-specs=${QV_MUSL_SPECS}" -static -Wl,-z,norelro)

	# The archive reader's own libraries are optimised for speed instead
	# (qv_shipped_library's FAST): verifying an archive of 160,000 link
	# members took a tenth more processor time at -Os, which copies every
	# name with a string instruction whose start-up costs more than the
	# copy. At -O2 the copies of unknown length would call the C
	# library's memcpy, which is no quicker for short names, so on x86
	# they are made inline, as loops. It costs some 4 KB of the tool.
	include(CheckCXXCompilerFlag)
	check_cxx_compiler_flag(-mstringop-strategy=unrolled_loop
	    QV_HAS_STRINGOP_STRATEGY)
	set(QV_SHIPPED_FAST $<$<CONFIG:Release>:-O2>)
	if(QV_HAS_STRINGOP_STRATEGY)
		list(APPEND QV_SHIPPED_FAST
		    $<$<CONFIG:Release>:-mstringop-strategy=unrolled_loop>)
	endif()
else()
	add_library(zlib_shipped INTERFACE IMPORTED GLOBAL)
	set_target_properties(zlib_shipped PROPERTIES
	    INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
	add_library(libdeflate_shipped INTERFACE IMPORTED GLOBAL)
	set_target_properties(libdeflate_shipped PROPERTIES
	    INTERFACE_LINK_LIBRARIES libdeflate)
	set(QV_SHIPPED_COMPILE "")
	set(QV_SHIPPED_LINK -static-libstdc++ -static-libgcc)
endif()

function(qv_shipped_library lib)
	cmake_parse_arguments(PARSE_ARGV 1 arg "FAST" "" "")
	if(NOT QV_STATIC)
		add_library(${lib}_shipped ALIAS ${lib})
		return()
	endif()
	get_target_property(srcs ${lib} SOURCES)
	add_library(${lib}_shipped STATIC ${srcs})
	foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
	    INTERFACE_INCLUDE_DIRECTORIES)
		get_target_property(v ${lib} ${p})
		if(v)
			set_property(TARGET ${lib}_shipped PROPERTY ${p} "${v}")
		endif()
	endforeach()
	target_compile_options(${lib}_shipped PRIVATE ${QV_SHIPPED_COMPILE})
	if(arg_FAST)
		target_compile_options(${lib}_shipped PRIVATE ${QV_SHIPPED_FAST})
	endif()
	get_target_property(links ${lib} LINK_LIBRARIES)
	if(NOT links)
		set(links "")
	endif()
	foreach(l IN LISTS links)
		if(l STREQUAL "ZLIB::ZLIB")
			set(l zlib_shipped)
		elseif(TARGET ${l}_shipped)
			set(l ${l}_shipped)
		endif()
		target_link_libraries(${lib}_shipped PUBLIC ${l})
	endforeach()
endfunction()

function(qv_shipped_program target)
	target_compile_options(${target} PRIVATE ${QV_SHIPPED_COMPILE})
	target_link_options(${target} PRIVATE ${QV_SHIPPED_LINK})
	if(QV_STATIC)
		set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
	endif()
endfunction()
