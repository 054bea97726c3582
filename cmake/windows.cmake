# The Windows build (MinGW-w64 cross compiler, cmake/mingw-w64-x86_64.cmake): the modules
# that need no Boost library binaries, with their tests run under Wine. OpenSSL, and with
# it the vault, only when a Windows build of libcrypto is given (VELVANE_WINDOWS_OPENSSL,
# its install prefix; scripts/test-windows cross-builds one from Debian's source).

set(VELVANE_WINDOWS_OPENSSL "" CACHE PATH "Install prefix of a Windows OpenSSL 3 build")
set(VELVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")

# Windows 10 APIs; no min/max macros; windows.h without the rarely used parts.
target_compile_definitions(velvane_options INTERFACE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Boost.Asio starts Winsock and uses its completion port helpers.
target_link_libraries(velvane_options INTERFACE ws2_32 mswsock)
# Big translation units (Asio) overflow the COFF section count otherwise.
target_compile_options(velvane_options INTERFACE -Wa,-mbig-obj)

find_package(Threads REQUIRED)

# Boost's header-only parts straight from the system's headers, without the rest of
# /usr/include (glibc's headers must not reach the Windows compiler).
set(boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include})
file(CREATE_LINK /usr/include/boost ${boost_include}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_include})

set(windows_modules common rtmp os)
if(VELVANE_WINDOWS_OPENSSL)
  # A static libcrypto (OpenSSL's "mingw64" target); it needs these from the system.
  if(NOT EXISTS ${VELVANE_WINDOWS_OPENSSL}/lib/libcrypto.a)
    message(FATAL_ERROR
      "No lib/libcrypto.a under VELVANE_WINDOWS_OPENSSL (${VELVANE_WINDOWS_OPENSSL})")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${VELVANE_WINDOWS_OPENSSL}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${VELVANE_WINDOWS_OPENSSL}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
  list(APPEND windows_modules vault)
else()
  message(STATUS "No Windows OpenSSL given (VELVANE_WINDOWS_OPENSSL): the vault is left out")
endif()

if(VELVANE_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VELVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
  add_subdirectory(tests/support)
endif()

foreach(module ${windows_modules})
  add_subdirectory(src/${module})
  if(VELVANE_TESTS)
    add_subdirectory(tests/${module})
  endif()
endforeach()
