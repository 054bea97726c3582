# The Windows build (MinGW-w64 cross compiler, cmake/mingw-w64-x86_64.cmake), with its tests
# run under Wine (scripts/test-windows).
# The whole program: Asio and Beast header-only, Boost.URL compiled from its own sources
# into one library here, nlohmann/json header-only, and OpenSSL and Brotli cross-built from
# Debian's source packages (scripts/windows-deps, which passes their install prefixes).
set(VELVANE_WINDOWS_OPENSSL "" CACHE PATH "Install prefix of a Windows OpenSSL 3 build")
set(VELVANE_WINDOWS_BROTLI "" CACHE PATH "Install prefix of a Windows Brotli decoder build")
set(VELVANE_WINDOWS_FFMPEG "" CACHE PATH "Install prefix of a Windows FFmpeg build (bin/ffmpeg.exe)")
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

# Header-only libraries straight from the system's headers, without the rest of
# /usr/include (glibc's headers must not reach the Windows compiler).
set(json_include ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK /usr/include/nlohmann ${json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${json_include})

# Boost.URL is a compiled library; its src.hpp builds all of it in one translation unit.
add_library(velvane_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/boost_url.cpp)
target_link_libraries(velvane_boost_url PUBLIC Boost::headers)
target_compile_definitions(velvane_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS velvane_boost_url)

foreach(dependency OPENSSL BROTLI)
  if(NOT VELVANE_WINDOWS_${dependency})
    message(FATAL_ERROR "VELVANE_WINDOWS_${dependency} is not set: scripts/test-windows builds it")
  endif()
endforeach()
if(NOT EXISTS ${VELVANE_WINDOWS_OPENSSL}/lib/libssl.a)
  message(FATAL_ERROR "No lib/libssl.a under VELVANE_WINDOWS_OPENSSL (${VELVANE_WINDOWS_OPENSSL})")
endif()
# Static libcrypto and libssl (OpenSSL's "mingw64" target); they need these from the system.
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${VELVANE_WINDOWS_OPENSSL}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${VELVANE_WINDOWS_OPENSSL}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${VELVANE_WINDOWS_OPENSSL}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
# The name the Linux build's pkg-config gives the Brotli decoder.
add_library(brotlicommon STATIC IMPORTED)
set_target_properties(brotlicommon PROPERTIES
  IMPORTED_LOCATION ${VELVANE_WINDOWS_BROTLI}/lib/libbrotlicommon.a)
add_library(PkgConfig::BROTLIDEC STATIC IMPORTED)
set_target_properties(PkgConfig::BROTLIDEC PROPERTIES
  IMPORTED_LOCATION ${VELVANE_WINDOWS_BROTLI}/lib/libbrotlidec.a
  INTERFACE_INCLUDE_DIRECTORIES ${VELVANE_WINDOWS_BROTLI}/include
  INTERFACE_LINK_LIBRARIES brotlicommon)

if(VELVANE_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VELVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
  add_subdirectory(tests/support)
endif()

# Modules, lowest first, and the tests of each that run under Wine.
foreach(module common status rtmp os net vault platforms obs_client relay_engine main)
  add_subdirectory(src/${module})
  if(VELVANE_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${module}/CMakeLists.txt)
    add_subdirectory(tests/${module})
  endif()
endforeach()

# The program under Wine (tests/windows): the same helper that seeds the vault on Linux.
if(VELVANE_TESTS)
  add_executable(seed_vault ${PROJECT_SOURCE_DIR}/tests/e2e/seed_vault.cpp)
  target_link_libraries(seed_vault PRIVATE velvane_options velvane_vault)
  # What the window test starts in Edge's place (Wine has no Edge).
  add_executable(edge_stand_in ${PROJECT_SOURCE_DIR}/tests/windows/edge_stand_in.cpp)
  target_link_libraries(edge_stand_in PRIVATE velvane_options)
  target_link_options(edge_stand_in PRIVATE -municode)
endif()
