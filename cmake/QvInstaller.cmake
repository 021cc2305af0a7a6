# qv_installer(NAME TREE dir [QV target] [PIECE_SIZE bytes]
#              [PAYLOAD_DIR dir] [PAYLOAD_LIBRARY lib])
#
# Makes the installer NAME, installer/extractor.cpp over qvinstall, whose
# payload carries the product tree TREE and the archive tool:
#
#	TREE, staged as quarvel/ by tools/payload.cmake
#	    -> PAYLOAD_DIR/veskball       mkvesk -m
#	    -> PAYLOAD_DIR/payload_tree.h what the tree takes unpacked
#	    -> PAYLOAD_DIR/veskball.gz    gzmember [-c PIECE_SIZE]
#	vesk -> payload/vesk.gz            gzmember, one member for all
#	    -> the static library PAYLOAD_LIBRARY, installer/payload.S
#	    -> NAME, the payload placed last by installer/payload.ld
#
# QV, a target, is the stand-in product command that the staging adds as
# quarvel/qv; TREE is then the demo tree, whose modes the staging
# normalises. Without QV, TREE is a product tree that holds its own qv,
# packed with its modes and hard links as they are. PIECE_SIZE is the
# size of the archive's gzip pieces (default: gzmember's 1 MiB); small
# pieces make the installer inflate with several threads even for a
# small tree. PAYLOAD_DIR defaults to NAME.payload at the top of the
# build tree, PAYLOAD_LIBRARY to NAME_payload.
#
# The build's own tools run through QV_RUN, the target's emulator when
# there is one (cmake/QvShipped.cmake).
#
# The installer lands in CMAKE_RUNTIME_OUTPUT_DIRECTORY like the other
# programs. Its target carries the paths of its two members, for tests
# that look into them: QV_VESK_MEMBER and QV_BALL_MEMBER.

function(qv_installer name)
	cmake_parse_arguments(PARSE_ARGV 1 arg ""
	    "TREE;QV;PIECE_SIZE;PAYLOAD_DIR;PAYLOAD_LIBRARY" "")
	if(arg_UNPARSED_ARGUMENTS OR NOT arg_TREE)
		message(FATAL_ERROR "qv_installer(${name}): usage: qv_installer("
		    "NAME TREE dir [QV target] [PIECE_SIZE bytes] "
		    "[PAYLOAD_DIR dir] [PAYLOAD_LIBRARY lib])")
	endif()
	set(tree "${arg_TREE}")
	set(dir "${CMAKE_BINARY_DIR}/${name}.payload")
	if(arg_PAYLOAD_DIR)
		set(dir "${arg_PAYLOAD_DIR}")
	endif()
	set(lib ${name}_payload)
	if(arg_PAYLOAD_LIBRARY)
		set(lib ${arg_PAYLOAD_LIBRARY})
	endif()
	set(qv_prog "")
	if(arg_QV)
		set(qv_prog "$<TARGET_FILE:${arg_QV}>")
	endif()
	set(pieces "")
	if(arg_PIECE_SIZE)
		set(pieces -c ${arg_PIECE_SIZE})
	endif()

	# The archive tool's member is the same in every installer: one rule
	# makes it, under its own target, for them all.
	set(vesk_gz "${CMAKE_BINARY_DIR}/payload/vesk.gz")
	if(NOT TARGET qvveskmember)
		add_custom_command(OUTPUT "${vesk_gz}"
		    COMMAND ${QV_RUN} "$<TARGET_FILE:gzmember>" "$<TARGET_FILE:vesk>"
			"${vesk_gz}"
		    DEPENDS gzmember vesk
		    VERBATIM)
		add_custom_target(qvveskmember DEPENDS "${vesk_gz}")
	endif()

	# The tree's files are the archive's dependencies, but not its
	# symbolic links: one that leads nowhere would be a file that no rule
	# makes, one to a directory a date that says nothing. Its list of
	# names, links included, is rewritten only when it changes, so that a
	# name that comes or goes repacks the tree too.
	file(GLOB_RECURSE all LIST_DIRECTORIES false CONFIGURE_DEPENDS
	    "${tree}/*")
	set(files "")
	foreach(f IN LISTS all)
		if(NOT IS_SYMLINK "${f}")
			list(APPEND files "${f}")
		endif()
	endforeach()
	list(JOIN all "\n" names)
	set(names_old "")
	if(EXISTS "${dir}/tree_files.txt")
		file(READ "${dir}/tree_files.txt" names_old)
	endif()
	if(NOT names_old STREQUAL names)
		file(WRITE "${dir}/tree_files.txt" "${names}")
	endif()

	list(JOIN QV_RUN " " run_line)
	file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${dir}/veskball")
	add_custom_command(OUTPUT "${dir}/veskball" "${dir}/payload_tree.h"
	    COMMAND ${CMAKE_COMMAND} "-DTREE=${tree}" "-DQV=${qv_prog}"
		"-DSTAGE=${dir}/stage" "-DMKVESK=$<TARGET_FILE:mkvesk>"
		"-DRUN=${run_line}" "-DSIZES=${dir}/payload_tree.h"
		"-DSTRICT=${QV_STRICT}"
		"-DOUT=${dir}/veskball" -P "${CMAKE_SOURCE_DIR}/tools/payload.cmake"
	    DEPENDS "${CMAKE_SOURCE_DIR}/tools/payload.cmake" mkvesk ${arg_QV}
		"${dir}/tree_files.txt" ${files}
	    COMMENT "Packing the product tree into ${shown}"
	    VERBATIM)
	add_custom_command(OUTPUT "${dir}/veskball.gz"
	    COMMAND ${QV_RUN} "$<TARGET_FILE:gzmember>" ${pieces}
		"${dir}/veskball" "${dir}/veskball.gz"
	    DEPENDS gzmember "${dir}/veskball"
	    VERBATIM)

	# The payload library: installer/payload.S as it is, through a copy
	# of its own in the payload directory that finds this directory's
	# payload_files.h and payload_tree.h, so that each installer's
	# assembly depends on its own members and tree (the assembler's
	# dependency list names no .incbin file, nor a header that a rule
	# makes).
	file(CONFIGURE OUTPUT "${dir}/payload_files.h" CONTENT
"#define QV_VESK_MEMBER \"${vesk_gz}\"
#define QV_BALL_MEMBER \"${dir}/veskball.gz\"
")
	file(CONFIGURE OUTPUT "${dir}/payload.S" CONTENT
	    "#include \"installer/payload.S\"\n")
	add_library(${lib} STATIC "${dir}/payload.S" "${dir}/veskball.gz"
	    "${dir}/payload_tree.h")
	target_include_directories(${lib} PRIVATE "${dir}" "${CMAKE_SOURCE_DIR}")
	add_dependencies(${lib} qvveskmember)
	set_source_files_properties("${dir}/payload.S" PROPERTIES
	    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/installer/payload.S;${vesk_gz};${dir}/veskball.gz;${dir}/payload_tree.h")

	# The installer, a shipped program like the archive tool. The
	# payload goes last in the program, after everything it needs to
	# start (installer/payload.ld), so that a copy cut short can tell at
	# once. A static one starts at its own entry (installer/entry.h),
	# which checks that before the C library starts, from the first page
	# of the file: the headers and the code share the first segment
	# (-z noseparate-code), and main need not check again.
	add_executable(${name} "${CMAKE_SOURCE_DIR}/installer/extractor.cpp")
	target_link_libraries(${name} PRIVATE qvinstall_shipped ${lib}
	    qvutil_shipped zlib_shipped)
	target_compile_options(${name} PRIVATE ${QV_SMALL_FLAGS})
	target_link_options(${name} PRIVATE ${QV_SMALL_LINK}
	    "-Wl,-T,${CMAKE_SOURCE_DIR}/installer/payload.ld")
	if(QV_STATIC)
		target_sources(${name} PRIVATE $<TARGET_OBJECTS:qventry>)
		target_compile_definitions(${name} PRIVATE QV_ENTRY_CHECK=1)
		target_link_options(${name} PRIVATE -Wl,-e,qv_entry
		    -Wl,-z,noseparate-code)
	endif()
	qv_shipped_program(${name})
	set_target_properties(${name} PROPERTIES
	    LINK_DEPENDS "${CMAKE_SOURCE_DIR}/installer/payload.ld"
	    QV_VESK_MEMBER "${vesk_gz}"
	    QV_BALL_MEMBER "${dir}/veskball.gz")
endfunction()
