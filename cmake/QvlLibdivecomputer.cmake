# libdivecomputer for the build, as the target qvl_libdivecomputer, and
# QVL_DC_STANDIN (0: the real library, 1: our stand-in). In order:
#   1. an installed libdivecomputer >= 0.9 that pkg-config finds;
#   2. the pinned upstream commit, fetched with git from QVL_LIBDC_SOURCE and
#      built with its autotools build into <build>/libdivecomputer, linked
#      statically so that the installed (and self-updated) program carries it;
#   3. the stand-in, when neither is available or QVL_FORCE_STANDIN is set.
# QVL_REQUIRE_LIBDC turns a fall-back to the stand-in into an error.

set(QVL_LIBDC_COMMIT 720edf385679cddb2f8c049453a35be198b6d9aa)
set(QVL_LIBDC_SOURCE "https://github.com/libdivecomputer/libdivecomputer.git" CACHE STRING
    "Git location (address, folder or bundle file) libdivecomputer is built from when not installed")
if(NOT "$ENV{QVL_LIBDC_SOURCE}" STREQUAL "")
    set(QVL_LIBDC_SOURCE "$ENV{QVL_LIBDC_SOURCE}" CACHE STRING
        "Git location (address, folder or bundle file) libdivecomputer is built from when not installed"
        FORCE)
endif()
option(QVL_REQUIRE_LIBDC "Fail instead of falling back to the stand-in when the real library is not available" OFF)

set(QVL_LIBDC_ROOT ${CMAKE_BINARY_DIR}/libdivecomputer)

# Runs one step of the source build unless an earlier one failed (the
# variable named <ok_var> is FALSE); on failure sets it to FALSE and keeps the
# step's output in <log>.
function(qvl_libdc_step ok_var log)
    if(NOT ${ok_var})
        return()
    endif()
    string(JOIN " " command ${ARGN})
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output ERROR_VARIABLE output
        TIMEOUT 1800)
    file(APPEND ${log} "\$ ${command}\n${output}\n")
    if(NOT result EQUAL 0)
        string(LENGTH "${output}" length)
        if(length GREATER 2000)
            math(EXPR start "${length} - 2000")
            string(SUBSTRING "${output}" ${start} -1 output)
        endif()
        message(STATUS "libdivecomputer: `${command}` failed (${result}):\n${output}")
        set(${ok_var} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Fetches the pinned commit and builds it into ${QVL_LIBDC_ROOT}/prefix unless a
# build with the same inputs is there already (or failed already, so that a
# build tree without the source does not try again at every configure).
# Sets <found> to TRUE when the library is there.
function(qvl_libdc_build found)
    set(src ${QVL_LIBDC_ROOT}/src)
    set(work ${QVL_LIBDC_ROOT}/build)
    set(prefix ${QVL_LIBDC_ROOT}/prefix)
    set(log ${QVL_LIBDC_ROOT}/build.log)

    set(cflags "-O2 -g")
    if(QVL_SANITIZE)
        # Checked with the rest, so that an overrun inside a driver shows.
        string(APPEND cflags " -fsanitize=address -fno-omit-frame-pointer")
    elseif(QVL_TSAN)
        string(APPEND cflags " -fsanitize=thread")
    endif()
    pkg_check_modules(QVL_LIBDC_HIDAPI QUIET hidapi-hidraw)
    set(options --disable-shared --enable-static --with-pic --disable-examples --disable-doc)
    if(QVL_LIBDC_HIDAPI_FOUND)
        list(APPEND options --with-hidapi=hidapi-hidraw)
    endif()
    set(cc ${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER})
    string(JOIN " " cc ${cc})
    set(key "${QVL_LIBDC_COMMIT}|${QVL_LIBDC_SOURCE}|${cc}|${cflags}|${options}")

    if(EXISTS ${prefix}/stamp)
        file(READ ${prefix}/stamp built)
        if(built STREQUAL key AND EXISTS ${prefix}/lib/libdivecomputer.a)
            set(${found} TRUE PARENT_SCOPE)
            return()
        endif()
    endif()
    if(EXISTS ${QVL_LIBDC_ROOT}/failed)
        file(READ ${QVL_LIBDC_ROOT}/failed failed)
        if(failed STREQUAL key)
            message(STATUS "libdivecomputer: not built, an earlier attempt with the same settings "
                           "failed (${log}; delete ${QVL_LIBDC_ROOT} to try again)")
            return()
        endif()
    endif()

    find_package(Git QUIET)
    find_program(QVL_AUTORECONF autoreconf)
    find_program(QVL_MAKE NAMES make gmake)
    if(NOT GIT_FOUND OR NOT QVL_AUTORECONF OR NOT QVL_MAKE)
        message(STATUS "libdivecomputer: git, autoreconf (autoconf, automake, libtool) and make "
                       "are needed to build it (scripts/deps.sh installs them)")
        return()
    endif()

    message(STATUS "libdivecomputer: building ${QVL_LIBDC_COMMIT} from ${QVL_LIBDC_SOURCE}")
    file(REMOVE_RECURSE ${work} ${prefix})
    file(REMOVE ${QVL_LIBDC_ROOT}/failed ${log})
    file(MAKE_DIRECTORY ${QVL_LIBDC_ROOT})
    set(ok TRUE)
    set(have_commit 1)
    if(EXISTS ${src}/.git)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${src} cat-file -e ${QVL_LIBDC_COMMIT}^{commit}
                        RESULT_VARIABLE have_commit OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT have_commit EQUAL 0)
        file(REMOVE_RECURSE ${src})
        qvl_libdc_step(ok ${log} ${GIT_EXECUTABLE} clone --quiet --no-checkout ${QVL_LIBDC_SOURCE} ${src})
    endif()
    qvl_libdc_step(ok ${log} ${GIT_EXECUTABLE} -C ${src} -c advice.detachedHead=false
                   checkout --quiet --force --detach ${QVL_LIBDC_COMMIT})
    qvl_libdc_step(ok ${log} ${GIT_EXECUTABLE} -C ${src} clean -qfdx)
    qvl_libdc_step(ok ${log} ${CMAKE_COMMAND} -E chdir ${src} ${QVL_AUTORECONF} --install --force)
    if(ok)
        file(MAKE_DIRECTORY ${work})
    endif()
    qvl_libdc_step(ok ${log} ${CMAKE_COMMAND} -E chdir ${work} env "CC=${cc}" "CFLAGS=${cflags}"
                   ${src}/configure --prefix=${prefix} ${options})
    set(jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    if(NOT jobs)
        cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    qvl_libdc_step(ok ${log} ${QVL_MAKE} -C ${work} -j${jobs} install)
    if(NOT ok)
        file(WRITE ${QVL_LIBDC_ROOT}/failed "${key}")
        return()
    endif()
    file(WRITE ${prefix}/stamp "${key}")
    set(${found} TRUE PARENT_SCOPE)
endfunction()

# qvl_libdivecomputer from the library found through pkg-config as <prefix>.
# A static library brings the libraries it needs itself (its Libs.private and
# the modules of its Requires.private, linked as shared libraries). Not
# pkg-config's --static view: that would take libusb's own private libraries
# too, whose development files are not installed.
function(qvl_libdc_target prefix pc_path)
    add_library(qvl_libdivecomputer INTERFACE)
    list(GET ${prefix}_LINK_LIBRARIES 0 library)
    if(NOT library MATCHES "\\.a$")
        target_link_libraries(qvl_libdivecomputer INTERFACE PkgConfig::${prefix})
        return()
    endif()
    target_include_directories(qvl_libdivecomputer INTERFACE ${${prefix}_INCLUDE_DIRS})
    target_compile_options(qvl_libdivecomputer INTERFACE ${${prefix}_CFLAGS_OTHER})
    target_link_libraries(qvl_libdivecomputer INTERFACE ${library})

    set(saved "$ENV{PKG_CONFIG_PATH}")
    set(ENV{PKG_CONFIG_PATH} "${pc_path}")
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --print-requires-private libdivecomputer
                    OUTPUT_VARIABLE requires OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=pcfiledir libdivecomputer
                    OUTPUT_VARIABLE pcfiledir OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(ENV{PKG_CONFIG_PATH} "${saved}")
    string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" requires "${requires}")
    if(requires)
        pkg_check_modules(QVL_LIBDC_REQUIRES REQUIRED IMPORTED_TARGET ${requires})
        target_link_libraries(qvl_libdivecomputer INTERFACE PkgConfig::QVL_LIBDC_REQUIRES)
    endif()
    file(STRINGS ${pcfiledir}/libdivecomputer.pc private REGEX "^Libs.private:")
    string(REGEX REPLACE "^Libs.private:[ \t]*" "" private "${private}")
    separate_arguments(private UNIX_COMMAND "${private}")
    target_link_libraries(qvl_libdivecomputer INTERFACE ${private})
endfunction()

set(QVL_DC_STANDIN 1)
if(NOT QVL_FORCE_STANDIN)
    pkg_check_modules(LIBDIVECOMPUTER IMPORTED_TARGET libdivecomputer>=0.9)
    if(LIBDIVECOMPUTER_FOUND)
        message(STATUS "libdivecomputer: installed library ${LIBDIVECOMPUTER_VERSION}")
        qvl_libdc_target(LIBDIVECOMPUTER "$ENV{PKG_CONFIG_PATH}")
        set(QVL_DC_STANDIN 0)
    else()
        qvl_libdc_build(built)
        if(built)
            set(saved "$ENV{PKG_CONFIG_PATH}")
            set(ENV{PKG_CONFIG_PATH} "${QVL_LIBDC_ROOT}/prefix/lib/pkgconfig")
            pkg_check_modules(QVL_LIBDC_BUILT REQUIRED IMPORTED_TARGET libdivecomputer)
            set(ENV{PKG_CONFIG_PATH} "${saved}")
            message(STATUS "libdivecomputer: built ${QVL_LIBDC_BUILT_VERSION} (${QVL_LIBDC_COMMIT}), linked statically")
            qvl_libdc_target(QVL_LIBDC_BUILT "${QVL_LIBDC_ROOT}/prefix/lib/pkgconfig")
            set(QVL_DC_STANDIN 0)
        endif()
    endif()
endif()
if(QVL_DC_STANDIN)
    if(QVL_REQUIRE_LIBDC)
        message(FATAL_ERROR "libdivecomputer: not installed and not built from ${QVL_LIBDC_SOURCE} "
                            "(see ${QVL_LIBDC_ROOT}/build.log)")
    endif()
    if(QVL_FORCE_STANDIN)
        message(STATUS "libdivecomputer: building the stand-in (simulated dive computers only)")
    else()
        message(WARNING "libdivecomputer: neither installed nor built from ${QVL_LIBDC_SOURCE}; "
                        "building the stand-in, which reads simulated dive computers only. "
                        "Set QVL_LIBDC_SOURCE to a reachable copy of its git repository.")
    endif()
    add_subdirectory(standin)
endif()
target_compile_definitions(qvl_libdivecomputer INTERFACE QVL_DC_STANDIN=${QVL_DC_STANDIN})
