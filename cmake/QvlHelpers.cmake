# Shared compile flags and helpers for modules, tests, fuzz targets and benchmarks.

add_library(qvl_flags INTERFACE)
target_compile_options(qvl_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wimplicit-fallthrough
    $<$<BOOL:${QVL_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 reports impossible overlaps inside std::string's copies
    # (GCC bug 105651); the warning says nothing about our code there.
    target_compile_options(qvl_flags INTERFACE -Wno-restrict)
endif()

if(QVL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(QVL_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Asio's atomic_thread_fence is not understood by TSan; GCC warns about it.
        add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=thread)
endif()
if(QVL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "QVL_FUZZ needs clang (CXX=clang++ CC=clang)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if((QVL_SANITIZE OR QVL_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang 14's function check (part of "undefined") fails to compile
    # coroutine code; the other checks stay.
    add_compile_options(-fno-sanitize=function)
endif()

# qvl_module(<name> SOURCES ... [DEPS ...]): one static library per core module,
# named qvl_<name>, with core/src on the include path.
function(qvl_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(qvl_${name} STATIC ${ARG_SOURCES})
    target_include_directories(qvl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
    target_link_libraries(qvl_${name} PUBLIC ${ARG_DEPS} PRIVATE qvl_flags)
    set_property(GLOBAL APPEND PROPERTY QVL_CORE_MODULES qvl_${name})
endfunction()

# Which suites a build holds. "all"; "libdc": the suites that link
# libdivecomputer, whose results can depend on which library that is (a
# second configuration against the real library builds only these); "realdc":
# the real-protocol suites only (tests/realdc sets QVL_SUITE_GROUP); "fuzz":
# the fuzz targets only.
set(QVL_SUITES all CACHE STRING "Test suites to build: all, libdc, realdc or fuzz")
set_property(CACHE QVL_SUITES PROPERTY STRINGS all libdc realdc fuzz)
if(NOT QVL_SUITES MATCHES "^(all|libdc|realdc|fuzz)$")
    message(FATAL_ERROR "QVL_SUITES must be all, libdc, realdc or fuzz, not '${QVL_SUITES}'")
endif()

# Sets <out> to TRUE when one of <libs>, directly or through the libraries it
# links, is qvl_libdivecomputer.
function(qvl_links_libdivecomputer out)
    set(pending ${ARGN})
    set(seen)
    while(pending)
        list(POP_FRONT pending item)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item STREQUAL "qvl_libdivecomputer")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
        if(NOT TARGET ${item} OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        get_target_property(type ${item} TYPE)
        get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
        if(links)
            list(APPEND pending ${links})
        endif()
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(links ${item} LINK_LIBRARIES)
            if(links)
                list(APPEND pending ${links})
            endif()
        endif()
    endwhile()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

# Sets <out> to TRUE when the test or fuzz target <name> belongs to the suites
# of this build (QVL_SUITES). Targets outside it are still defined but not
# built by default, and their tests are not registered.
function(qvl_suite_selected name out)
    get_target_property(kind ${name} QVL_KIND)
    if(QVL_SUITES STREQUAL "all")
        set(selected TRUE)
    elseif(QVL_SUITES STREQUAL "fuzz")
        string(COMPARE EQUAL "${kind}" "fuzz" selected)
    elseif(QVL_SUITES STREQUAL "realdc")
        string(COMPARE EQUAL "${QVL_SUITE_GROUP}" "realdc" selected)
    else()
        qvl_links_libdivecomputer(selected ${name})
    endif()
    if(selected)
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
    else()
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    set(${out} ${selected} PARENT_SCOPE)
endfunction()

# qvl_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PROCESSORS n]
#          [WRAPPER cmd...]):
# a GoogleTest executable whose tests are registered with CTest one by one.
# PROCESSORS tells CTest how many cores one test keeps busy (a web view or a
# browser), so that a parallel run does not starve them.
# WRAPPER runs each test through a command (for example a private D-Bus session).
function(qvl_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvl_flags GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_PROCESSORS)
        list(APPEND props PROCESSORS ${ARG_PROCESSORS})
    endif()
    if(ARG_WRAPPER)
        # gtest_discover_tests has no launcher argument in CMake 3.25; run the
        # discovered tests through the wrapper with the CROSSCOMPILING_EMULATOR,
        # which it reads when called, so set it first.
        set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
    endif()
    qvl_suite_selected(${name} selected)
    if(NOT selected)
        return()
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}."
        PROPERTIES ${props})
endfunction()

# qvl_fuzz(<name> SOURCES ... [LIBS ...] [CORPUS dir]): a libFuzzer target, built
# only with QVL_FUZZ. CTest runs it for QVL_FUZZ_RUNS inputs from a fixed seed,
# starting from the seeds in CORPUS; inputs it finds go to the build tree.
set(QVL_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target runs under CTest")
function(qvl_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(NOT QVL_FUZZ)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvl_flags)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES QVL_KIND fuzz)
    qvl_suite_selected(${name} selected)
    if(NOT selected)
        return()
    endif()
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}.found)
    file(MAKE_DIRECTORY ${found})
    add_test(NAME fuzz.${name}
             COMMAND ${name} -runs=${QVL_FUZZ_RUNS} -seed=1 -print_final_stats=1
                     -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-
                     ${found} ${ARG_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# qvl_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark executable; never run by CTest.
function(qvl_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT TARGET benchmark::benchmark)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvl_flags benchmark::benchmark benchmark::benchmark_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # A build of chosen suites compiles only the benchmarks that exist in no
    # other: those of the real-protocol doubles.
    if(QVL_SUITES STREQUAL "all" OR QVL_SUITE_GROUP STREQUAL "realdc")
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
    else()
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
endfunction()

# Adds every direct subfolder of <dir> that has a CMakeLists.txt.
function(qvl_add_subfolders dir)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
            add_subdirectory(${dir}/${child})
        endif()
    endforeach()
endfunction()
