# The Windows packages through CPack: `cmake --build build-windows --target package` makes
# brindleiap-<version>-win64.zip, the programs at its top with the README, the licence and the
# samples, and brindleiap-<version>-win64-setup.exe, an installer of the same files made with
# makensis from packaging/windows/NSIS.template.in. Each program's own install() puts it in CMAKE_INSTALL_BINDIR, the zip's top on
# Windows (the top-level CMakeLists sets it).

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION . RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/samples/firmware.bin ${PROJECT_SOURCE_DIR}/samples/config.txt
        DESTINATION samples)
set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME brindleiap)
set(CPACK_PACKAGE_VENDOR "The BrindleIAP developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "${BRINDLEIAP_HOMEPAGE}")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME brindleiap-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL brindleiap)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
# The installer's own template, and the settings that differ between the zip and it.
set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/windows/cpack_options.cmake)
include(CPack)
