# Stages the demo product tree as quarvel/, with the stand-in product
# command as quarvel/qv, for tools/mkinstaller to pack. Run by the build
# as a script:
#
#	cmake -DTREE=dir -DQV=prog -DSTAGE=dir -P tools/stage_demo.cmake
#
# The demo's modes are normalised, whatever the checkout's umask made of
# them: a file that anyone may execute gets 0755, every other file 0644,
# every directory 0755. (A product's own tree is packed by mkinstaller as
# it is, with its modes and hard links, and needs no staging.)

foreach(var TREE QV STAGE)
	if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
		message(FATAL_ERROR "stage_demo.cmake: ${var} is not set")
	endif()
endforeach()

function(run)
	execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
	if(NOT rc EQUAL 0)
		list(JOIN ARGN " " line)
		message(FATAL_ERROR "stage_demo.cmake: '${line}' failed: ${rc}")
	endif()
endfunction()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/quarvel")
run(cp -R "${TREE}/." "${STAGE}/quarvel")
run(cp "${QV}" "${STAGE}/quarvel/qv")
run(chmod -R u=rwX,go=rX "${STAGE}/quarvel")
