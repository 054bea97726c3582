# velvane_windows_app(<target>): the Windows executable as users get it: GUI subsystem (no
# console window), and the icon, manifest (no elevation, UTF-8 code page, per-monitor DPI)
# and version compiled in. The icon is drawn from the product mark at build time.
find_program(VELVANE_RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(velvane_windows_app target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows-app)
  set(svg ${PROJECT_SOURCE_DIR}/ui/public/product.svg)
  set(pngs "")
  set(commands "")
  foreach(size 16 24 32 48 64 256)
    list(APPEND pngs ${dir}/icon-${size}.png)
    list(APPEND commands COMMAND ${VELVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${dir}/icon-${size}.png ${svg})
  endforeach()
  set(VELVANE_ICO ${dir}/velvane.ico)
  add_custom_command(OUTPUT ${VELVANE_ICO}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    ${commands}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/make_ico.py ${VELVANE_ICO} ${pngs}
    DEPENDS ${svg} ${PROJECT_SOURCE_DIR}/packaging/windows/make_ico.py
    VERBATIM)
  set(VELVANE_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/velvane.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/velvane.rc.in ${dir}/velvane.rc @ONLY)
  set_source_files_properties(${dir}/velvane.rc PROPERTIES
    OBJECT_DEPENDS "${VELVANE_ICO};${VELVANE_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/velvane.rc)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  set(VELVANE_WINDOWS_ICON ${VELVANE_ICO} PARENT_SCOPE)
endfunction()

# velvane_windows_installer(<target>): the "installer" target, Velvane-Setup-<version>.exe in
# the build tree, made with NSIS from a stage holding the stripped executable, ffmpeg.exe,
# the icon and the licences (FFmpeg and x264 are GPL; packaging/windows/LICENCIAS.txt).
function(velvane_windows_installer target)
  find_program(VELVANE_MAKENSIS makensis)
  if(NOT VELVANE_MAKENSIS OR NOT VELVANE_WINDOWS_FFMPEG)
    message(STATUS "No makensis or no Windows FFmpeg: no installer target")
    return()
  endif()
  set(stage ${CMAKE_BINARY_DIR}/installer-stage)
  set(out ${CMAKE_BINARY_DIR}/Velvane-Setup-${PROJECT_VERSION}.exe)
  set(nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/licencias
    COMMAND ${CMAKE_STRIP} -o ${stage}/velvane.exe $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy ${VELVANE_WINDOWS_FFMPEG}/bin/ffmpeg.exe ${stage}/ffmpeg.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${VELVANE_WINDOWS_ICON} ${stage}/velvane.ico
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/windows/LICENCIAS.txt ${stage}/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${VELVANE_WINDOWS_FFMPEG}/licenses ${stage}/licencias
    COMMAND ${VELVANE_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage} -DOUT=${out} ${nsi}
    DEPENDS ${target} ${nsi} ${PROJECT_SOURCE_DIR}/packaging/windows/LICENCIAS.txt ${VELVANE_WINDOWS_ICON}
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${out})
endfunction()
