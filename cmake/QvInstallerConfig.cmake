# The installer kit's CMake package, installed as
# PREFIX/lib/cmake/QvInstaller/QvInstallerConfig.cmake beside the kit's
# PREFIX/bin/mkinstaller, for a product's own build:
#
#	find_package(QvInstaller REQUIRED)
#	qv_installer(NAME TREE dir [SUPPORT file]
#	             [TARGET x86_64|i386|aarch64|armhf|ppc64el|s390x]
#	             [OUTPUT file] [JOBS n] [STRICT])
#
# qv_installer makes the installer NAME (a target built by default) of
# the product tree TREE, which must hold an executable qv, with the kit's
# mkinstaller: OUTPUT, default NAME in CMAKE_CURRENT_BINARY_DIR; SUPPORT,
# the product's support paragraph of the upgrade message (ending
# "Thanks!" and a newline); TARGET, the processor the installer is for
# (default: the kit's own); JOBS, passed on as -j; STRICT, mkinstaller's
# --strict: a tree that loses more than times and owners to the archive
# stops the build. The target's property
# QV_INSTALLER_FILE is the installer's path.
#
# The tree's names go into no build file, so every name the archive
# format carries will do: the build depends on a listing of the tree
# that mkinstaller --list rewrites, at every build, only when something
# in it (a name, kind, mode, size, time, link target) changed.

get_filename_component(QV_KIT_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.."
    ABSOLUTE)
set(QV_MKINSTALLER "${QV_KIT_PREFIX}/bin/mkinstaller")
if(NOT EXISTS "${QV_MKINSTALLER}")
	set(QvInstaller_FOUND FALSE)
	set(QvInstaller_NOT_FOUND_MESSAGE "no ${QV_MKINSTALLER}")
	return()
endif()

function(qv_installer name)
	cmake_parse_arguments(PARSE_ARGV 1 arg "STRICT"
	    "TREE;SUPPORT;TARGET;OUTPUT;JOBS" "")
	if(arg_UNPARSED_ARGUMENTS OR NOT arg_TREE)
		message(FATAL_ERROR "qv_installer(${name}): usage: qv_installer("
		    "NAME TREE dir [SUPPORT file] [TARGET x86_64|i386|aarch64|armhf|ppc64el|s390x] "
		    "[OUTPUT file] [JOBS n] [STRICT])")
	endif()
	get_filename_component(tree "${arg_TREE}" ABSOLUTE)
	set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}")
	if(arg_OUTPUT)
		get_filename_component(out "${arg_OUTPUT}" ABSOLUTE
		    BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
	endif()
	set(dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.tree")
	get_filename_component(outdir "${out}" DIRECTORY)
	file(MAKE_DIRECTORY "${dir}" "${outdir}")
	set(opts "")
	set(deps "${QV_MKINSTALLER}")
	if(arg_SUPPORT)
		get_filename_component(support "${arg_SUPPORT}" ABSOLUTE)
		list(APPEND opts --support "${support}")
		list(APPEND deps "${support}")
	endif()
	if(arg_TARGET)
		list(APPEND opts --target "${arg_TARGET}")
		set(kit "${QV_KIT_PREFIX}/lib/qvinstaller/${arg_TARGET}")
		list(APPEND deps "${kit}/installer.template" "${kit}/vesk")
	endif()
	if(arg_JOBS)
		list(APPEND opts -j "${arg_JOBS}")
	endif()
	if(arg_STRICT)
		list(APPEND opts --strict)
	endif()

	add_custom_target(${name}_tree
	    COMMAND "${QV_MKINSTALLER}" --list "${tree}" "${dir}/tree.list"
	    BYPRODUCTS "${dir}/tree.list"
	    VERBATIM)
	# Made beside the listing, then copied where it goes when it changed:
	# a rule's output of the target's own name beside the target's rules
	# would stand for the target in a makefile, and be remade every time.
	add_custom_command(OUTPUT "${dir}/installer"
	    COMMAND "${QV_MKINSTALLER}" -f -o "${dir}/installer" ${opts} --
		"${tree}"
	    DEPENDS "${dir}/tree.list" ${deps}
	    COMMENT "Making the installer ${name}"
	    VERBATIM)
	add_custom_target(${name} ALL
	    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${dir}/installer"
		"${out}"
	    DEPENDS "${dir}/installer"
	    VERBATIM)
	add_dependencies(${name} ${name}_tree)
	set_target_properties(${name} PROPERTIES QV_INSTALLER_FILE "${out}")
endfunction()
