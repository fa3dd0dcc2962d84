# Installing Nelta: the install rules of the program and the local service, the two Debian
# packages built from them with CPack (`cpack -G DEB` in a build directory), and the components
# of the user-level tarball (packaging/make-user-tarball.sh).
#
# Components:
#   program       the nelta executable and its icons (in the Debian package and the tarball)
#   program_deb   what only the Debian package carries: install kind "deb", the desktop entry for
#                 /usr/bin/nelta, the compressed man page, copyright and changelog
#   program_user  what only the tarball carries: install kind "user", the desktop entry the
#                 user-level installer completes, the plain man page
#   server        the nelta-server executable
#   server_deb    its man page, systemd unit, copyright and changelog
if(NOT TARGET nelta OR NOT TARGET nelta-server)
  message(STATUS "Packaging: the program or the service is not built here; no install rules")
  return()
endif()

set(NELTA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(NELTA_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(NELTA_ICON_SOURCE ${PROJECT_SOURCE_DIR}/src/shell/icons/nelta.svg)
# The directories a package creates are world-readable whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(NELTA_DATA_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Which kind of install the program finds beside its executable (share/nelta/install-kind).
file(MAKE_DIRECTORY ${NELTA_PACKAGING_OUT}/deb ${NELTA_PACKAGING_OUT}/user)
file(CONFIGURE OUTPUT ${NELTA_PACKAGING_OUT}/deb/install-kind CONTENT "deb\n")
file(CONFIGURE OUTPUT ${NELTA_PACKAGING_OUT}/user/install-kind CONTENT "user\n")

# The desktop entry: the package's starts /usr/bin/nelta, as the program's own per-user scheme
# registration does when it runs from there; the tarball's is completed by the installer with
# the user's launcher.
set(NELTA_DESKTOP_EXEC /usr/bin/nelta)
configure_file(${NELTA_PACKAGING_DIR}/nelta.desktop.in ${NELTA_PACKAGING_OUT}/deb/nelta.desktop @ONLY)
set(NELTA_DESKTOP_EXEC nelta)
configure_file(${NELTA_PACKAGING_DIR}/nelta.desktop.in ${NELTA_PACKAGING_OUT}/user/nelta.desktop @ONLY)
configure_file(${NELTA_PACKAGING_DIR}/changelog.in ${NELTA_PACKAGING_OUT}/changelog @ONLY)
configure_file(${NELTA_PACKAGING_DIR}/nelta.1 ${NELTA_PACKAGING_OUT}/nelta.1 @ONLY)
configure_file(${NELTA_PACKAGING_DIR}/nelta-server.1 ${NELTA_PACKAGING_OUT}/nelta-server.1 @ONLY)

# Debian wants man pages and changelogs compressed, reproducibly (no name or time stamp).
set(NELTA_GZIPPED)
foreach(source ${NELTA_PACKAGING_OUT}/nelta.1 ${NELTA_PACKAGING_OUT}/nelta-server.1
               ${NELTA_PACKAGING_OUT}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${NELTA_PACKAGING_OUT}/deb/${name}.gz
    COMMAND gzip -9nc ${source} > ${NELTA_PACKAGING_OUT}/deb/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND NELTA_GZIPPED ${NELTA_PACKAGING_OUT}/deb/${name}.gz)
endforeach()

# PNG icons rendered from the SVG for the sizes desktops look up; without the renderer only the
# scalable icon is installed.
set(NELTA_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(NELTA_RSVG_CONVERT rsvg-convert)
set(NELTA_ICON_PNGS)
if(NELTA_RSVG_CONVERT)
  foreach(size ${NELTA_ICON_SIZES})
    set(png ${NELTA_PACKAGING_OUT}/icons/${size}x${size}/nelta.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${NELTA_PACKAGING_OUT}/icons/${size}x${size}
      COMMAND ${NELTA_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${NELTA_ICON_SOURCE}
      DEPENDS ${NELTA_ICON_SOURCE} VERBATIM)
    list(APPEND NELTA_ICON_PNGS ${png})
  endforeach()
else()
  message(WARNING "rsvg-convert is missing (run scripts/setup): the packages get the scalable icon only")
endif()
add_custom_target(nelta_packaging_files ALL DEPENDS ${NELTA_GZIPPED} ${NELTA_ICON_PNGS})

# --- program ---
install(TARGETS nelta RUNTIME DESTINATION bin COMPONENT program)
install(FILES ${NELTA_ICON_SOURCE} DESTINATION share/icons/hicolor/scalable/apps
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program)
foreach(png ${NELTA_ICON_PNGS})
  get_filename_component(size_dir ${png} DIRECTORY)
  get_filename_component(size_dir ${size_dir} NAME)
  install(FILES ${png} DESTINATION share/icons/hicolor/${size_dir}/apps
    PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program)
endforeach()

install(FILES ${NELTA_PACKAGING_OUT}/deb/install-kind DESTINATION share/nelta
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_deb)
install(FILES ${NELTA_PACKAGING_OUT}/deb/nelta.desktop DESTINATION share/applications
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_deb)
install(FILES ${NELTA_PACKAGING_OUT}/deb/nelta.1.gz DESTINATION share/man/man1
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_deb)
install(FILES ${NELTA_PACKAGING_DIR}/copyright ${NELTA_PACKAGING_OUT}/deb/changelog.gz
  DESTINATION share/doc/nelta PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_deb)

install(FILES ${NELTA_PACKAGING_OUT}/user/install-kind DESTINATION share/nelta
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_user)
install(FILES ${NELTA_PACKAGING_OUT}/user/nelta.desktop DESTINATION share/applications
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_user)
install(FILES ${NELTA_PACKAGING_OUT}/nelta.1 DESTINATION share/man/man1
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT program_user)

# --- server ---
install(TARGETS nelta-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${NELTA_PACKAGING_OUT}/deb/nelta-server.1.gz DESTINATION share/man/man1
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT server_deb)
# Installed, never enabled or started by the package: the operator decides.
install(FILES ${NELTA_PACKAGING_DIR}/nelta-server.service DESTINATION lib/systemd/system
  PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT server_deb)
install(FILES ${NELTA_PACKAGING_DIR}/copyright ${NELTA_PACKAGING_OUT}/deb/changelog.gz
  DESTINATION share/doc/nelta-server PERMISSIONS ${NELTA_DATA_PERMISSIONS} COMPONENT server_deb)

# The user-level tarball from this build's nelta: `cmake --build . --target user_tarball`.
add_custom_target(user_tarball
  COMMAND ${NELTA_PACKAGING_DIR}/make-user-tarball.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
          ${PROJECT_BINARY_DIR}
  COMMENT "Making nelta-${PROJECT_VERSION}-linux-x86_64.tar.gz" VERBATIM)
add_dependencies(user_tarball nelta nelta_packaging_files)

# --- Debian packages ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nelta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Nelta maintainers <${NELTA_SUPPORT_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL program program_deb server server_deb)
set(CPACK_COMPONENT_PROGRAM_GROUP nelta)
set(CPACK_COMPONENT_PROGRAM_DEB_GROUP nelta)
set(CPACK_COMPONENT_SERVER_GROUP nelta-server)
set(CPACK_COMPONENT_SERVER_DEB_GROUP nelta-server)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_NELTA_PACKAGE_NAME nelta)
set(CPACK_DEBIAN_NELTA_PACKAGE_SECTION utils)
# Qt loads the SVG icon engine (the tray and window icon) as a plug-in, which shlibdeps cannot
# see. The web engine's helper process needs nothing here: the library's symbols file names it.
set(CPACK_DEBIAN_NELTA_PACKAGE_DEPENDS "libqt6svg6")
# The local service; the accessibility bus for selections in other programs; English text
# recognition for snips; xdg-open for links and files.
set(CPACK_DEBIAN_NELTA_PACKAGE_RECOMMENDS "nelta-server, at-spi2-core, tesseract-ocr-eng, xdg-utils")
# A Secret Service keeps the sign-in across restarts.
set(CPACK_DEBIAN_NELTA_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_NELTA_DESCRIPTION
  "reading aid that reads selected text aloud
Select text in any application and press a hotkey (by default the chord
Ctrl+Alt): Nelta shows a small bar near the pointer and reads the text aloud,
lighting each word as it is spoken. It also reads the clipboard and text
recognised in a snipped screen region, translates before reading, can mute
other applications while it reads and keeps local reading statistics.
.
It lives in the notification area of an X11 desktop and works with the local
service of the nelta-server package.")

set(CPACK_DEBIAN_NELTA-SERVER_PACKAGE_NAME nelta-server)
set(CPACK_DEBIAN_NELTA-SERVER_PACKAGE_SECTION net)
# Offline translation runs the apertium tools; recognition needs language data.
set(CPACK_DEBIAN_NELTA-SERVER_PACKAGE_RECOMMENDS "apertium, tesseract-ocr-eng")
set(CPACK_DEBIAN_NELTA-SERVER_PACKAGE_SUGGESTS "apertium-eng-spa, apertium-eng-cat, apertium-en-gl")
set(CPACK_DEBIAN_NELTA-SERVER_DESCRIPTION
  "local speech, sign-in and account service for Nelta
A self-hostable service for the Nelta reading aid: accounts with one-time
codes, passwords and browser sign-in, a weekly word allowance, speech
synthesised with espeak-ng (MP3 with character timings), offline translation
with Apertium and text recognition with Tesseract.
.
It listens on 127.0.0.1. A systemd unit is installed but not enabled; enable
it with \"systemctl enable --now nelta-server\".")

include(CPack)
