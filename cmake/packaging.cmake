# Three Debian packages from the install components, built by
# scripts/package: ferrolyn-desktop (the app), ferrolyn-cli (ferrolynctl and
# the core library) and ferrolyn-server (the reference service).
# Run-time dependencies come from dpkg-shlibdeps; the desktop adds the QML
# modules and icon font its screens load at run time, which no ELF file names.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ferrolyn-sync.service
  DESTINATION lib/systemd/user COMPONENT cli)

# Every package carries its copyright and changelog, as Debian asks.
set(packaging_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${packaging_changelog} COMMAND_ERROR_IS_FATAL ANY)
foreach(component desktop cli server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging_changelog}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ferrolyn-${component} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrolyn)
set(CPACK_PACKAGE_VENDOR "Ferrolyn")
set(CPACK_PACKAGE_CONTACT "Ferrolyn <support@ferrolyn.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR, so that paths written at install time (the
# launcher entry's Exec line) name /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop cli server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The desktop's own library links the core library of ferrolyn-cli.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)

# The shared libraries are announced to the dynamic linker by trigger.
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ferrolyn-cli)
set(CPACK_COMPONENT_CLI_DESCRIPTION
  "Ferrolyn command line: keeps local folders in step with the Ferrolyn cloud\nferrolynctl signs in, adds folders and syncs them without a display; the\nsystemd user unit ferrolyn-sync.service runs `ferrolynctl watch`.")
# QtKeychain loads libsecret at run time to reach the desktop's keyring.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "libsecret-1-0")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ferrolyn-desktop)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
  "Ferrolyn desktop app: keeps local folders in step with the Ferrolyn cloud\nThe window shows the folders, the storage quota and the last run.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
  "ferrolyn-cli (= ${PROJECT_VERSION}), qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, qml6-module-qtqml-workerscript, qml6-module-qtqml, qml6-module-qtqml-models, fonts-material-design-icons-iconfont, libqt6svg6")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ferrolyn-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "Ferrolyn reference service\nThe cloud service the Ferrolyn clients talk to, for test and self-hosted\ninstallations.")

include(CPack)
