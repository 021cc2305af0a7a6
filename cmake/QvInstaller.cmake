# The installer template and qv_installer(), in this project's build.
#
# qv_installer_template() makes the target installer_template: the
# installer program (installer/extractor.cpp over qvinstall) whose payload
# section holds only an empty header (installer/payload.S), placed last by
# installer/payload.ld. tools/mkinstaller puts a product's payload into a
# copy of it; the kit installs it per target (cmake/QvKit.cmake).
#
# qv_installer(NAME TREE dir [QV target] [PIECE_SIZE bytes]
#              [PAYLOAD_DIR dir] [SUPPORT file] [OUTPUT file])
#
# Makes the installer NAME, a target whose file is OUTPUT (default: NAME
# in CMAKE_RUNTIME_OUTPUT_DIRECTORY), with the built mkinstaller over the
# template and the built vesk: the same command that the installed kit
# runs, so that both make the same bytes for the same tree.
#
# QV, a target, is the stand-in product command that the demo's staging
# adds as quarvel/qv (tools/stage_demo.cmake); TREE is then the demo
# tree, whose modes the staging normalises. Without QV, TREE is a product
# tree that holds its own qv, packed with its modes and hard links as
# they are. PIECE_SIZE is the size of the archive's gzip pieces (default:
# gzmember's 1 MiB); small pieces make the installer inflate with several
# threads even for a small tree. SUPPORT is the product's support
# paragraph for the upgrade message. QV_STRICT set, a tree that loses
# more than times and owners to the archive stops the build (mkinstaller
# --strict). PAYLOAD_DIR (default NAME.payload
# at the top of the build tree) keeps the members, and the target carries
# their paths, for tests that look into them: QV_VESK_MEMBER and
# QV_BALL_MEMBER; QV_INSTALLER_FILE is the installer's path.
#
# The tree's names go into no build file: the build depends on a listing
# of the tree that mkinstaller --list rewrites, at every build, only when
# a name, kind, mode, size, time or link target in it changed.
#
# The build's own tools run through QV_RUN, the target's emulator when
# there is one (cmake/QvShipped.cmake).

function(qv_installer_template)
	add_executable(installer_template
	    "${CMAKE_SOURCE_DIR}/installer/extractor.cpp"
	    "${CMAKE_SOURCE_DIR}/installer/payload.cpp"
	    "${CMAKE_SOURCE_DIR}/installer/payload.S")
	target_include_directories(installer_template PRIVATE
	    "${CMAKE_SOURCE_DIR}")
	target_link_libraries(installer_template PRIVATE qvinstall_shipped
	    qvutil_shipped zlib_shipped)
	target_compile_options(installer_template PRIVATE ${QV_SMALL_FLAGS})
	target_link_options(installer_template PRIVATE ${QV_SMALL_LINK}
	    "-Wl,-T,${CMAKE_SOURCE_DIR}/installer/payload.ld")
	# A static one starts at its own entry (installer/entry.h), which
	# checks the file's size before the C library starts, from the
	# first page of the file: the headers and the code share the first
	# segment (-z noseparate-code), and main need not check again.
	if(QV_STATIC)
		target_sources(installer_template PRIVATE $<TARGET_OBJECTS:qventry>)
		target_compile_definitions(installer_template PRIVATE
		    QV_ENTRY_CHECK=1)
		target_link_options(installer_template PRIVATE -Wl,-e,qv_entry
		    -Wl,-z,noseparate-code)
	endif()
	qv_shipped_program(installer_template)
	set_target_properties(installer_template PROPERTIES
	    OUTPUT_NAME installer.template
	    LINK_DEPENDS "${CMAKE_SOURCE_DIR}/installer/payload.ld")
endfunction()

function(qv_installer name)
	cmake_parse_arguments(PARSE_ARGV 1 arg ""
	    "TREE;QV;PIECE_SIZE;PAYLOAD_DIR;SUPPORT;OUTPUT" "")
	if(arg_UNPARSED_ARGUMENTS OR NOT arg_TREE)
		message(FATAL_ERROR "qv_installer(${name}): usage: qv_installer("
		    "NAME TREE dir [QV target] [PIECE_SIZE bytes] "
		    "[PAYLOAD_DIR dir] [SUPPORT file] [OUTPUT file])")
	endif()
	set(tree "${arg_TREE}")
	set(dir "${CMAKE_BINARY_DIR}/${name}.payload")
	if(arg_PAYLOAD_DIR)
		set(dir "${arg_PAYLOAD_DIR}")
	endif()
	set(out "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}")
	if(arg_OUTPUT)
		set(out "${arg_OUTPUT}")
	endif()
	set(opts "")
	if(arg_PIECE_SIZE)
		list(APPEND opts --pieces ${arg_PIECE_SIZE})
	endif()
	if(arg_SUPPORT)
		list(APPEND opts --support "${arg_SUPPORT}")
	endif()
	if(QV_STRICT)
		list(APPEND opts --strict)
	endif()
	file(MAKE_DIRECTORY "${dir}")

	# The listing, at every build; the installer depends on it.
	add_custom_target(${name}_tree
	    COMMAND ${QV_RUN} "$<TARGET_FILE:mkinstaller>" --list "${tree}"
		"${dir}/tree.list"
	    BYPRODUCTS "${dir}/tree.list"
	    VERBATIM)
	add_dependencies(${name}_tree mkinstaller)

	set(stage "")
	set(packed "${tree}")
	if(arg_QV)
		set(stage COMMAND ${CMAKE_COMMAND} "-DTREE=${tree}"
		    "-DQV=$<TARGET_FILE:${arg_QV}>" "-DSTAGE=${dir}/stage"
		    -P "${CMAKE_SOURCE_DIR}/tools/stage_demo.cmake")
		set(packed "${dir}/stage/quarvel")
	endif()
	# Made in the payload directory, then copied where it goes when it
	# changed: a rule's output of the target's own name at the top of
	# the build tree would stand for the target in the makefiles, and be
	# remade at every build.
	file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${out}")
	add_custom_command(OUTPUT "${dir}/installer" "${dir}/vesk.gz"
	    "${dir}/veskball.gz"
	    ${stage}
	    COMMAND ${QV_RUN} "$<TARGET_FILE:mkinstaller>" -f -o "${dir}/installer"
		--template "$<TARGET_FILE:installer_template>"
		--vesk "$<TARGET_FILE:vesk>" --keep "${dir}" ${opts} -- "${packed}"
	    DEPENDS mkinstaller mkvesk gzmember installer_template vesk
		"${dir}/tree.list" ${arg_QV} ${arg_SUPPORT}
		"${CMAKE_SOURCE_DIR}/tools/stage_demo.cmake"
	    COMMENT "Making the installer ${shown}"
	    VERBATIM)
	add_custom_target(${name} ALL
	    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${dir}/installer"
		"${out}"
	    DEPENDS "${dir}/installer"
	    VERBATIM)
	add_dependencies(${name} ${name}_tree)
	set_target_properties(${name} PROPERTIES
	    QV_INSTALLER_FILE "${out}"
	    QV_VESK_MEMBER "${dir}/vesk.gz"
	    QV_BALL_MEMBER "${dir}/veskball.gz")
endfunction()
