# Shared compile settings and helpers for every component.

add_library(qel_options INTERFACE)
# -Werror holds with the compiler the sources are kept warning-free with (g++ 12, Debian 12's); a
# newer g++ brings warnings of its own, which it shows without failing the build.
set(QEL_WERROR_FLAG "")
if(QEL_WERROR AND (NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  set(QEL_WERROR_FLAG -Werror)
endif()
# -Wmismatched-new-delete misfires on Asio's coroutine frame allocator under g++ 12.
target_compile_options(qel_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
                                             $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
                                             ${QEL_WERROR_FLAG})
# Asio keeps up to 32 freed blocks of each kind per thread for reuse (the kinds the frame classes
# do not serve); with AddressSanitizer none, so that every block goes back to the heap, where a use
# after free is caught.
set(QEL_ASIO_RECYCLED_BLOCKS 32)
if(QEL_SANITIZE STREQUAL "address")
  set(QEL_ASIO_RECYCLED_BLOCKS 0)
endif()
target_compile_definitions(qel_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION
                                                    ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=${QEL_ASIO_RECYCLED_BLOCKS})

if(QEL_SANITIZE STREQUAL "address")
  target_compile_options(qel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qel_options INTERFACE -fsanitize=address,undefined)
elseif(QEL_SANITIZE STREQUAL "thread")
  # g++ warns (-Wtsan) in every file that instantiates Asio's handlers that ThreadSanitizer does
  # not model std::atomic_thread_fence, which Asio's fenced blocks and reference counts use: a
  # remark on the third-party header, not on our code (which uses no such fence).
  target_compile_options(qel_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                               $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(qel_options INTERFACE -fsanitize=thread)
elseif(NOT QEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown QEL_SANITIZE value '${QEL_SANITIZE}'")
endif()

# Precompiled headers: Asio (with coroutines it costs seconds per file), the standard headers
# nearly every file includes, fmt and spdlog; the tests' adds GoogleTest. A build tree makes
# two: qel_pch's, reused by every library and the Python module, and qel_test_pch's, reused by
# every test binary (GCC refuses a header precompiled with -fPIC in an -fPIE executable and the
# other way round, hence one of each). qel_pch_hosts() makes the two host targets once the
# libraries have been found; a target reuses one with qel_reuse_pch(<target> LIBRARY|TEST).
# qel_platform/asio_frames.hpp follows <asio.hpp>: every unit must see it before its first
# coroutine (the header says why).
set(QEL_PCH_HEADERS
    <asio.hpp> <qel_platform/asio_frames.hpp> <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <spdlog/spdlog.h>)
set(QEL_TEST_PCH_HEADERS ${QEL_PCH_HEADERS} <deque> <fstream> <thread> <gtest/gtest.h>)

function(qel_pch_hosts)
  set(headers "")
  foreach(h IN LISTS QEL_PCH_HEADERS)
    string(REPLACE ">" "$<ANGLE-R>" h "${h}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qel_pch_host.cpp
       CONTENT "// Compiled only to make the precompiled header the libraries reuse.\n")
  add_library(qel_pch STATIC ${PROJECT_BINARY_DIR}/qel_pch_host.cpp)
  target_link_libraries(qel_pch PRIVATE qel_options spdlog::spdlog fmt::fmt)
  target_include_directories(qel_pch PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
  target_precompile_headers(qel_pch PRIVATE ${headers})
  if(QEL_BUILD_TESTS)
    set(headers "")
    foreach(h IN LISTS QEL_TEST_PCH_HEADERS)
      string(REPLACE ">" "$<ANGLE-R>" h "${h}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qel_test_pch_host.cpp
         CONTENT "// Compiled only to make the precompiled header the tests reuse.\nint main() { return 0; }\n")
    add_executable(qel_test_pch EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/qel_test_pch_host.cpp)
    # platform: Asio's compiled part, which the headers' statics need when not optimised away.
    target_link_libraries(qel_test_pch PRIVATE qel_options platform spdlog::spdlog fmt::fmt GTest::gtest)
    target_precompile_headers(qel_test_pch PRIVATE ${headers})
  endif()
endfunction()

function(qel_reuse_pch target kind)
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM qel_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM qel_pch)
  endif()
endfunction()

# qel_unity(<target> [<source>...]): with QEL_UNITY_BUILD, the target's sources are compiled in
# batches of QEL_UNITY_BATCH, except the sources named (relative to the current folder), which
# are compiled on their own because they define file-local helpers of the same name as another
# source of the target. GCC's -Wsubobject-linkage is meant for headers and misfires on sources
# included into a batch.
set(QEL_UNITY_BATCH 4 CACHE STRING "Sources per unity batch")
function(qel_unity target)
  if(NOT QEL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_BATCH})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(src IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${src} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# qel_component(NAME <target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [SOLO <sources>...])
# A static library made of <dir>/src/**.cpp with public headers in <dir>/include; SOLO sources
# are left out of unity batches (see qel_unity).
function(qel_component)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;SOLO" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC qel_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    qel_reuse_pch(${ARG_NAME} LIBRARY)
    qel_unity(${ARG_NAME} ${ARG_SOLO})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE qel_options ${ARG_DEPS})
  endif()
endfunction()

# qel_gtest(NAME <exe> GLOB <pattern>... LIBS <targets>... [LABELS <labels>...] [SOLO <sources>...])
# One test executable per component (or per test family); every TEST is
# registered with CTest at test time. SOLO sources are left out of unity batches.
function(qel_gtest)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "GLOB;LIBS;LABELS;SOLO" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_GLOB})
  if(NOT srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${srcs})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # tests/support: fixtures shared by every component's tests (the emulator child process).
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                 ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${ARG_NAME} PRIVATE QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  qel_reuse_pch(${ARG_NAME} TEST)
  qel_unity(${ARG_NAME} ${ARG_SOLO})
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_NAME};${ARG_LABELS}" TIMEOUT 300)
endfunction()
