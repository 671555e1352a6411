# Installation and the Debian package: the three programs, the blocker service's systemd unit, the desktop
# entry and icon, the read-only data in <prefix>/share/tallowen (the block page and its fonts), the manual pages,
# the README, copyright file and changelog, and, for a build that talks to the local account service, that
# service's systemd user units. `./x package` builds tallowen_<version>_<arch>.deb with CPack.
include(GNUInstallDirs)
# The units and the desktop entry name the programs where the package puts them.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(TALLOWEN_INSTALL_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(TALLOWEN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/tallowen-blocker.service.in ${TALLOWEN_PACKAGING_OUT}/tallowen-blocker.service @ONLY)
configure_file(packaging/tallowen.desktop.in ${TALLOWEN_PACKAGING_OUT}/tallowen.desktop @ONLY)

install(TARGETS tallowen tallowen-blocker-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TALLOWEN_PACKAGING_OUT}/tallowen-blocker.service DESTINATION lib/systemd/system)
install(FILES ${TALLOWEN_PACKAGING_OUT}/tallowen.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/tallowen.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The build copies the block page and its fonts into <build>/resources (the build tree's data folder).
install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tallowen)
if(NOT EXISTS ${CMAKE_BINARY_DIR}/resources/fonts)
  message(WARNING "The block page's fonts are missing (web/node_modules is not installed): the package would lack them")
endif()
# Debian's chromium launcher reads every file of /etc/chromium.d at each start: this one turns the browser's
# accessibility on while the user's focus session blocks sites (web friction reads the address bar through it).
# A file in /etc is a configuration file of the package.
configure_file(packaging/chromium.d/tallowen.in ${TALLOWEN_PACKAGING_OUT}/chromium.d/tallowen @ONLY)
install(FILES ${TALLOWEN_PACKAGING_OUT}/chromium.d/tallowen DESTINATION /etc/chromium.d)
file(WRITE ${TALLOWEN_PACKAGING_OUT}/debian/conffiles "/etc/chromium.d/tallowen\n")

# The local account service as the embedded default: the program and its socket-activated user units. The
# maintainer scripts enable the socket for every user and start it in the sessions that run.
set(TALLOWEN_POSTINST_ACCOUNT "")
set(TALLOWEN_PRERM_ACCOUNT "")
set(TALLOWEN_POSTRM_ACCOUNT "")
set(TALLOWEN_MAN_PAGES tallowen.1 tallowen-blocker-service.8)
if(TALLOWEN_EMBEDDED_ACCOUNT_SERVICE)
  install(TARGETS tallowen-account-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(unit tallowen-account-service.socket tallowen-account-service.service)
    configure_file(packaging/${unit}.in ${TALLOWEN_PACKAGING_OUT}/${unit} @ONLY)
    install(FILES ${TALLOWEN_PACKAGING_OUT}/${unit} DESTINATION lib/systemd/user)
  endforeach()
  list(APPEND TALLOWEN_MAN_PAGES tallowen-account-service.1)
  set(TALLOWEN_POSTINST_ACCOUNT [[

  # The local account service: its socket for every user's systemd (started at each login, and now in the
  # sessions that run, where running services move to the new program); elsewhere the application starts it.
  if deb-systemd-helper --quiet --user was-enabled tallowen-account-service.socket; then
    deb-systemd-helper --user enable tallowen-account-service.socket >/dev/null || true
  else
    deb-systemd-helper --user update-state tallowen-account-service.socket >/dev/null || true
  fi
  if [ -d /run/systemd/system ]; then
    deb-systemd-invoke --user start tallowen-account-service.socket >/dev/null 2>&1 || true
    deb-systemd-invoke --user restart tallowen-account-service.service >/dev/null 2>&1 || true
  fi]])
  set(TALLOWEN_PRERM_ACCOUNT [[

    deb-systemd-invoke --user stop tallowen-account-service.socket tallowen-account-service.service >/dev/null 2>&1 || true]])
  set(TALLOWEN_POSTRM_ACCOUNT [[

if [ "$1" = "remove" ]; then
  deb-systemd-helper --user mask tallowen-account-service.socket >/dev/null 2>&1 || true
fi
if [ "$1" = "purge" ]; then
  deb-systemd-helper --user purge tallowen-account-service.socket >/dev/null 2>&1 || true
  deb-systemd-helper --user unmask tallowen-account-service.socket >/dev/null 2>&1 || true
fi]])
endif()

set(TALLOWEN_MAINTAINER_SCRIPTS "")
foreach(script postinst prerm postrm)
  configure_file(packaging/debian/${script}.in ${TALLOWEN_PACKAGING_OUT}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND TALLOWEN_MAINTAINER_SCRIPTS ${TALLOWEN_PACKAGING_OUT}/debian/${script})
endforeach()

# Manual pages, the README and the changelog, compressed as Debian wants them (no timestamp in the gzip header).
find_program(TALLOWEN_GZIP gzip REQUIRED)
set(TALLOWEN_COMPRESSED_DOCS "")
foreach(page IN LISTS TALLOWEN_MAN_PAGES)
  configure_file(packaging/man/${page}.in ${TALLOWEN_PACKAGING_OUT}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${TALLOWEN_PACKAGING_OUT}/man/${page}.gz
    COMMAND ${TALLOWEN_GZIP} -9nf -k ${TALLOWEN_PACKAGING_OUT}/man/${page}
    DEPENDS ${TALLOWEN_PACKAGING_OUT}/man/${page})
  install(FILES ${TALLOWEN_PACKAGING_OUT}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND TALLOWEN_COMPRESSED_DOCS ${TALLOWEN_PACKAGING_OUT}/man/${page}.gz)
endforeach()
# The changelog's newest entry must name the version being packaged.
file(STRINGS packaging/debian/changelog TALLOWEN_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT TALLOWEN_CHANGELOG_HEAD MATCHES "^tallowen \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: its first entry must be for version ${PROJECT_VERSION}")
endif()
configure_file(packaging/debian/changelog ${TALLOWEN_PACKAGING_OUT}/doc/changelog COPYONLY)
add_custom_command(OUTPUT ${TALLOWEN_PACKAGING_OUT}/doc/changelog.gz
  COMMAND ${TALLOWEN_GZIP} -9nf -k ${TALLOWEN_PACKAGING_OUT}/doc/changelog
  DEPENDS ${TALLOWEN_PACKAGING_OUT}/doc/changelog)
list(APPEND TALLOWEN_COMPRESSED_DOCS ${TALLOWEN_PACKAGING_OUT}/doc/changelog.gz)
configure_file(README.md ${TALLOWEN_PACKAGING_OUT}/doc/README.md COPYONLY)
add_custom_command(OUTPUT ${TALLOWEN_PACKAGING_OUT}/doc/README.md.gz
  COMMAND ${TALLOWEN_GZIP} -9nf -k ${TALLOWEN_PACKAGING_OUT}/doc/README.md
  DEPENDS ${TALLOWEN_PACKAGING_OUT}/doc/README.md)
list(APPEND TALLOWEN_COMPRESSED_DOCS ${TALLOWEN_PACKAGING_OUT}/doc/README.md.gz)
add_custom_target(tallowen_package_docs ALL DEPENDS ${TALLOWEN_COMPRESSED_DOCS})
install(FILES ${TALLOWEN_PACKAGING_OUT}/doc/changelog.gz ${TALLOWEN_PACKAGING_OUT}/doc/README.md.gz
        packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tallowen)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tallowen <support@${TALLOWEN_WEB_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Focus sessions that block distracting apps and sites")
set(CPACK_PACKAGE_DESCRIPTION
    "Tallowen is a focus tool. During a focus session the programs you blocked
are ended whenever they start, the websites you blocked stop resolving, and
a browser showing one of them is sent to a local block page. Sessions start
by hand, from a weekly schedule, from another device or together with
friends in a study room; finished sessions become statistics and streaks.

The package holds the desktop application, the blocker service that does
the blocking as root (a systemd unit), and the local account service that
keeps each user's account on this computer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper and deb-systemd-invoke with --user (the account service's user units); libcurl is loaded
# at the first request (no link the shared-library scan would see), so it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.61), libcurl4")
# The prompted update route (when the blocker service cannot take the package) asks through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TALLOWEN_MAINTAINER_SCRIPTS} ${TALLOWEN_PACKAGING_OUT}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
