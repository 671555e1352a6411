# Installation and the Debian package: both programs, the blocker service's systemd unit, the desktop entry,
# the icon and the local block page. `./x package` builds tallowen_<version>_<arch>.deb with CPack.
include(GNUInstallDirs)
# The unit and the desktop entry name the programs where the package puts them.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(TALLOWEN_INSTALL_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
configure_file(packaging/tallowen-blocker.service.in ${CMAKE_BINARY_DIR}/packaging/tallowen-blocker.service @ONLY)
configure_file(packaging/tallowen.desktop.in ${CMAKE_BINARY_DIR}/packaging/tallowen.desktop @ONLY)

install(TARGETS tallowen tallowen-blocker-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/tallowen-blocker.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tallowen.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/tallowen.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/blocked.html)
  install(FILES resources/blocked.html DESTINATION ${CMAKE_INSTALL_DATADIR}/tallowen)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tallowen <support@${TALLOWEN_WEB_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Focus sessions that block distracting apps and sites")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at the first request (no link the shared-library scan would see), so it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers, libcurl4")
# The prompted update route (when the blocker service cannot take the package) asks through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
