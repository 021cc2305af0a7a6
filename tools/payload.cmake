# Stages the product tree as quarvel/ and packs it into the installer's
# archive. Run by the build as a script:
#
#	cmake -DTREE=dir -DQV=prog -DSTAGE=dir -DMKVESK=prog -DOUT=file
#	    [-DRUN=emulator] -P tools/payload.cmake
#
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

foreach(var TREE STAGE MKVESK OUT)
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
execute_process(COMMAND ${run} "${MKVESK}" -m -C "${STAGE}" quarvel
	OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	file(REMOVE "${OUT}.tmp")
	message(FATAL_ERROR "payload.cmake: mkvesk failed: ${rc}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
