# Shared compile settings and helpers for every component.

add_library(qel_options INTERFACE)
# -Wmismatched-new-delete misfires on Asio's coroutine frame allocator under g++ 12.
target_compile_options(qel_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
                                             $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_definitions(qel_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION)

if(QEL_SANITIZE STREQUAL "address")
  target_compile_options(qel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qel_options INTERFACE -fsanitize=address,undefined)
elseif(QEL_SANITIZE STREQUAL "thread")
  target_compile_options(qel_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qel_options INTERFACE -fsanitize=thread)
elseif(NOT QEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown QEL_SANITIZE value '${QEL_SANITIZE}'")
endif()

# qel_component(NAME <target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# A static library made of <dir>/src/**.cpp with public headers in <dir>/include.
function(qel_component)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${ARG_NAME} STATIC ${srcs})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC qel_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE qel_options ${ARG_DEPS})
  endif()
endfunction()

# qel_gtest(NAME <exe> GLOB <pattern>... LIBS <targets>... [LABELS <labels>...])
# One test executable per component (or per test family); every TEST is
# registered with CTest at test time.
function(qel_gtest)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "GLOB;LIBS;LABELS" ${ARGN})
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
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_NAME};${ARG_LABELS}" TIMEOUT 300)
endfunction()
