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

# qvl_module(<name> SOURCES ... [DEPS ...]): one static library per core module,
# named qvl_<name>, with core/src on the include path.
function(qvl_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(qvl_${name} STATIC ${ARG_SOURCES})
    target_include_directories(qvl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
    target_link_libraries(qvl_${name} PUBLIC ${ARG_DEPS} PRIVATE qvl_flags)
    set_property(GLOBAL APPEND PROPERTY QVL_CORE_MODULES qvl_${name})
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
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}."
        PROPERTIES ${props})
endfunction()

# qvl_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built only with QVL_FUZZ.
function(qvl_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT QVL_FUZZ)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvl_flags)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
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
