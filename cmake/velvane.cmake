# Shared build settings and helpers for every module.

add_library(velvane_options INTERFACE)
target_compile_options(velvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-fcoroutines>)
# GCC 12 pairs the operator delete of Asio's coroutine frames with the aligned_alloc inside
# Asio's frame recycler whenever it inlines a frame's destruction, and warns on correct code.
# ASan's alloc-dealloc-mismatch check still covers our own allocations at run time.
target_compile_options(velvane_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# The one switch for warnings as errors. It applies to every target of ours (they all link
# velvane_options); library headers come from system include directories and never count.
if(VELVANE_WERROR)
  target_compile_options(velvane_options INTERFACE -Werror)
endif()
target_compile_definitions(velvane_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
# Asio keeps freed coroutine frames and operation states per thread for reuse, two of each
# kind by default. A relayed frame passes through a handful of nested coroutines on each of
# eight legs, so with two most of them went back to malloc. Every target compiles with the
# same value (it sets the layout of Asio's per-thread state).
target_compile_definitions(velvane_options INTERFACE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

# Hardening as Debian builds its packages: the flags dpkg-buildflags (package dpkg-dev) gives,
# with every hardening feature on unless DEB_BUILD_MAINT_OPTIONS in the environment says
# otherwise. The presets keep their own optimisation and debug information, and source paths
# stay as they are (-ffile-prefix-map is for reproducible archives, not for hardening).
option(VELVANE_DPKG_BUILDFLAGS "Compile and link with dpkg-buildflags' hardening flags where it exists" ON)
find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(VELVANE_DPKG_BUILDFLAGS AND DPKG_BUILDFLAGS_PROGRAM AND NOT CMAKE_CROSSCOMPILING AND NOT VELVANE_FUZZ)
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(velvane_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  else()
    set(velvane_maint_options "hardening=+all")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${velvane_maint_options}"
              ${DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${rc}); configure with -DVELVANE_DPKG_BUILDFLAGS=OFF to build without")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|fmacro-prefix-map=)")
    set(velvane_dpkg_${kind} ${flags})
  endforeach()
  message(STATUS "dpkg-buildflags (${velvane_maint_options}): ${velvane_dpkg_CPPFLAGS} ${velvane_dpkg_CXXFLAGS} | ${velvane_dpkg_LDFLAGS}")
  target_compile_options(velvane_options INTERFACE ${velvane_dpkg_CPPFLAGS} ${velvane_dpkg_CXXFLAGS})
  target_link_options(velvane_options INTERFACE ${velvane_dpkg_LDFLAGS})
endif()

if(VELVANE_SANITIZE)
  target_compile_options(velvane_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velvane_options INTERFACE -fsanitize=address,undefined)
endif()

# velvane_module(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library `velvane_<name>` whose headers are included as "<name>/file.hpp".
function(velvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(velvane_${name} STATIC ${M_SOURCES})
  target_include_directories(velvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velvane_${name} PUBLIC velvane_options ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
endfunction()

# velvane_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SERIAL] [LOCKS ...])
# A GoogleTest executable whose cases are discovered when ctest runs (not at build time,
# so building never starts peers). LABELS: "unit" (default), "peer" for tests that start
# real programs (ffmpeg, nginx, OBS, a Secret Service). LOCKS: ctest resource locks, for
# tests that bind a fixed port.
function(velvane_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE velvane_options velvane_test_support ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LOCKS)
    list(JOIN T_LOCKS "\\;" locks)
    list(APPEND props RESOURCE_LOCK "${locks}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
