# Builds the web page (TypeScript check and Vite) into a directory of the build tree.
#
# As a module (include): velvane_page_build(<out dir> UI <ui dir> STAMP <stamp file>) adds a
# build step that reruns whenever a file of the page's sources changes. The CMake cache
# variables VELVANE_UPDATE_URL and VELVANE_UPDATE_KEY reach the page build as environment
# variables of the same names.
#
# As a script (cmake -P), the build step itself: -DUI= -DOUT= -DSTAMP= -DNPM= -DUPDATE_URL= -DUPDATE_KEY=

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${UI}/node_modules/.package-lock.json")
    message(FATAL_ERROR "page build: ${UI}/node_modules is missing or incomplete. "
                        "Run scripts/bootstrap (or: cd ui && npm ci) and build again.")
  endif()
  set(ENV{VELVANE_UPDATE_URL} "${UPDATE_URL}")
  set(ENV{VELVANE_UPDATE_KEY} "${UPDATE_KEY}")
  file(REMOVE "${STAMP}")
  # The builds of a build tree (the page, the window test's update notice) each write a
  # directory of their own.
  execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${OUT}" --emptyOutDir --logLevel warn
                  WORKING_DIRECTORY "${UI}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page build: `npm run build` in ${UI} failed (${rc})")
  endif()
  if(NOT EXISTS "${OUT}/index.html")
    message(FATAL_ERROR "page build: ${OUT}/index.html was not written")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

set(VELVANE_PAGE_BUILD_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
find_program(NPM_PROGRAM npm REQUIRED)
set(VELVANE_UPDATE_URL "" CACHE STRING "Default address of the signed update catalogue (empty: the page never checks)")
set(VELVANE_UPDATE_KEY "" CACHE STRING "Public key that signs the update catalogue, a JSON Web Key (ECDSA P-256)")

function(velvane_page_build out)
  cmake_parse_arguments(P "" "UI;STAMP" "" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${P_UI}/src/* ${P_UI}/public/* ${P_UI}/build/*)
  list(APPEND sources ${P_UI}/index.html ${P_UI}/package.json ${P_UI}/package-lock.json
    ${P_UI}/tsconfig.json ${P_UI}/vite.config.ts)
  add_custom_command(
    OUTPUT ${P_STAMP}
    COMMAND ${CMAKE_COMMAND} -DUI=${P_UI} -DOUT=${out} -DSTAMP=${P_STAMP} -DNPM=${NPM_PROGRAM}
            -DUPDATE_URL=${VELVANE_UPDATE_URL} -DUPDATE_KEY=${VELVANE_UPDATE_KEY}
            -P ${VELVANE_PAGE_BUILD_SCRIPT}
    DEPENDS ${sources} ${VELVANE_PAGE_BUILD_SCRIPT}
    COMMENT "Building the page into ${out}"
    VERBATIM)
endfunction()
