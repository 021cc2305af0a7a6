# Stages the product tree as quarvel/ and packs it into the installer's
# archive. Run by the build as a script:
#
#	cmake -DTREE=dir -DQV=prog -DSTAGE=dir -DMKVESK=prog -DOUT=file
#	    -DSIZES=header [-DRUN=emulator] [-DSTRICT=ON] -P tools/payload.cmake
#
# mkvesk says on standard error, which the build shows, what of the tree
# the archive does not carry; STRICT, when true, makes that an error
# (mkvesk --strict), as QV_STRICT does for the build.
# RUN, when not empty, is the command line that runs mkvesk (an emulator
# of the target's processor).
# TREE is the product tree. QV, when not empty, is the stand-in product
# command to add as quarvel/qv, and TREE is then the demo tree, whose
# modes the build normalises: a file that anyone may execute gets 0755,
# every other file 0644, every directory 0755, whatever the checkout's
# umask made of them. A tree of the product's own build keeps its modes
# and hard links as they are. The archive names no times and sorts its
# names, so the same tree always packs into the same bytes.
#
# OUT is written under a temporary name and renamed into place, so a
# failed run leaves no archive that the build could take for finished.
#
# SIZES is the header that tells the installer what the unpacked tree
# takes, QV_TREE_BLOCKS blocks of 4 KiB, QV_TREE_INODES inodes and
# QV_TREE_LINKS further hard links: what mkvesk -s counts of the archive,
# and the links that the installer makes from quarvel/symlinks (one inode
# each, a block for a target too long for the inode), so that the
# installer can judge its temporary root before it unpacks. The same tree
# always gives the same header.

foreach(var TREE STAGE MKVESK OUT SIZES)
	if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
		message(FATAL_ERROR "payload.cmake: ${var} is not set")
	endif()
endforeach()

function(run)
	execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
	if(NOT rc EQUAL 0)
		list(JOIN ARGN " " line)
		message(FATAL_ERROR "payload.cmake: '${line}' failed: ${rc}")
	endif()
endfunction()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/quarvel")
if(QV)
	run(cp -R "${TREE}/." "${STAGE}/quarvel")
	run(cp "${QV}" "${STAGE}/quarvel/qv")
	run(chmod -R u=rwX,go=rX "${STAGE}/quarvel")
else()
	run(cp -R --preserve=mode,links "${TREE}/." "${STAGE}/quarvel")
endif()

separate_arguments(run UNIX_COMMAND "${RUN}")
set(strict "")
if(STRICT)
	set(strict --strict)
endif()
execute_process(COMMAND ${run} "${MKVESK}" -m ${strict} -s "${OUT}.sizes"
	-C "${STAGE}" quarvel
	OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	file(REMOVE "${OUT}.tmp" "${OUT}.sizes")
	message(FATAL_ERROR "payload.cmake: mkvesk failed: ${rc}")
endif()
file(READ "${OUT}.sizes" sizes)
file(REMOVE "${OUT}.sizes")
if(NOT sizes MATCHES "^([0-9]+) ([0-9]+) ([0-9]+)\n$")
	file(REMOVE "${OUT}.tmp")
	message(FATAL_ERROR "payload.cmake: mkvesk -s wrote '${sizes}'")
endif()
set(blocks ${CMAKE_MATCH_1})
set(inodes ${CMAKE_MATCH_2})
set(links ${CMAKE_MATCH_3})

# The links of quarvel/symlinks, "target|link" lines, as the installer
# reads them: up to the first line without a bar. A target of 60 bytes
# or more takes a block (as mkvesk counts links). The list's own
# separator is a byte like any other here.
set(list "${STAGE}/quarvel/symlinks")
if(EXISTS "${list}" AND NOT IS_SYMLINK "${list}" AND
    NOT IS_DIRECTORY "${list}")
	file(READ "${list}" text)
	string(REPLACE ";" "_" text "${text}")
	string(REPLACE "\n" ";" lines "${text}")
	foreach(line IN LISTS lines)
		string(FIND "${line}" "|" bar)
		if(bar LESS 0)
			break()
		endif()
		math(EXPR inodes "${inodes} + 1")
		if(bar GREATER_EQUAL 60)
			math(EXPR blocks "${blocks} + 1")
		endif()
	endforeach()
endif()
file(WRITE "${SIZES}.tmp"
"/* What the installer's tree takes unpacked, its links included. */
#define QV_TREE_BLOCKS ${blocks}
#define QV_TREE_INODES ${inodes}
#define QV_TREE_LINKS ${links}
")
file(RENAME "${SIZES}.tmp" "${SIZES}")
file(RENAME "${OUT}.tmp" "${OUT}")
