# The desktop installation (`cmake --install`) and the Debian package built from it (`cpack`).
#
#   <prefix>/libexec/velvane/velvane   the executable
#   <prefix>/libexec/velvane/ffmpeg    -> the system's FFmpeg (Velvane runs the ffmpeg beside
#                                         its own executable)
#   <prefix>/bin/velvane               -> ../libexec/velvane/velvane
#   <prefix>/share/applications/com.velvane.studio.desktop
#   <prefix>/share/icons/hicolor/scalable/apps/com.velvane.studio.svg   (the product mark)
#   <prefix>/share/metainfo/com.velvane.studio.metainfo.xml
#   <prefix>/share/man/man1/velvane.1.gz
#   <prefix>/share/doc/velvane/copyright, changelog.gz
#
# The executable finds its directory through /proc/self/exe, which names the real file, so
# the link in bin/ still finds the ffmpeg in libexec/velvane/.

include(GNUInstallDirs)

set(VELVANE_APP_ID com.velvane.studio)
set(velvane_private_dir ${CMAKE_INSTALL_LIBEXECDIR}/velvane)

install(TARGETS velvane RUNTIME DESTINATION ${velvane_private_dir})

if(VELVANE_FFMPEG)
  # The package depends on Debian's ffmpeg, which lives there. The link is relative when both
  # share their top directory (/usr), as Debian's policy asks, and so still leads to the
  # system's FFmpeg once installed; otherwise it is absolute.
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${velvane_private_dir}\")
    set(target \"${VELVANE_FFMPEG}\")
    string(REGEX MATCH \"^/[^/]+\" prefix_top \"\${CMAKE_INSTALL_PREFIX}\")
    string(REGEX MATCH \"^/[^/]+\" ffmpeg_top \"\${target}\")
    if(prefix_top STREQUAL ffmpeg_top)
      file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/${velvane_private_dir}\" \"\${target}\")
    endif()
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Linking: \${dir}/ffmpeg -> \${target}\")
    file(CREATE_LINK \"\${target}\" \"\${dir}/ffmpeg\" SYMBOLIC)")
else()
  message(WARNING "ffmpeg not found: the installed velvane will find no FFmpeg beside it")
endif()

file(RELATIVE_PATH velvane_bin_to_private /${CMAKE_INSTALL_BINDIR} /${velvane_private_dir}/velvane)
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  message(STATUS \"Linking: \${dir}/velvane -> ${velvane_bin_to_private}\")
  file(CREATE_LINK \"${velvane_bin_to_private}\" \"\${dir}/velvane\" SYMBOLIC)")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/${VELVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/ui/public/product.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${VELVANE_APP_ID}.svg)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/${VELVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velvane)

# The manual page and the changelog, compressed as Debian's tools do (gzip -9n: no name or
# time in the header, so the same sources give the same bytes).
foreach(entry "velvane.1|${CMAKE_INSTALL_MANDIR}/man1/velvane.1.gz"
              "changelog|${CMAKE_INSTALL_DATADIR}/doc/velvane/changelog.gz")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 from)
  list(GET entry 1 to)
  install(CODE "
    set(to \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${to}\")
    get_filename_component(dir \"\${to}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${to}\")
    execute_process(COMMAND gzip -9nc \"${PROJECT_SOURCE_DIR}/packaging/${from}\"
                    OUTPUT_FILE \"\${to}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"gzip of packaging/${from} failed\")
    endif()")
endforeach()

# --- the .deb ----------------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velvane)
set(CPACK_PACKAGE_VENDOR Velvane)
set(CPACK_PACKAGE_CONTACT "Velvane maintainers <maintainers@velvane.invalid>"
    CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send one OBS Studio stream to several live platforms at once")
# The extended description as the control file shows it: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION [[
Velvane receives the stream OBS Studio publishes on 127.0.0.1:1935 and keeps
it live on up to eight RTMPS destinations at once (YouTube, Facebook,
Instagram, TikTok, Twitch, Kick, Vimeo or a server of your own), each through
its own FFmpeg. Its keys stay encrypted in the desktop's Secret Service.
The interface is in Spanish.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The libraries the executable links come from dpkg-shlibdeps (package dpkg-dev); on top
# of them: the FFmpeg it runs, the browser opener, and a Secret Service provider.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, xdg-utils, gnome-keyring | kwalletmanager | ksecretd | keepassxc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "obs-studio (>= 28)")
# CPack counts a symbolic link as the size of what it points at (bin/velvane as a second
# executable): the finished .deb gets the Installed-Size dpkg's own tools would give it.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_installed_size.cmake)
include(CPack)
