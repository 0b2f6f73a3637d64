# Debian packages through CPack: `cpack --preset release` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (the release preset does).
#   brindleiap                 the window, the command line, the udev rule, desktop files,
#                              man pages, completion and samples (component brindleiap)
#   brindleiap-virtual-device  the uhid virtual device, for tests (component virtual_device)

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Packages install below /usr; paths in the man pages follow "
                 "CMAKE_INSTALL_PREFIX (${CMAKE_INSTALL_PREFIX}): configure with "
                 "-DCMAKE_INSTALL_PREFIX=/usr to package")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindleiap)
set(CPACK_PACKAGE_VENDOR "The BrindleIAP developers")
set(CPACK_PACKAGE_CONTACT "${BRINDLEIAP_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "${BRINDLEIAP_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL brindleiap virtual_device)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_BRINDLEIAP_PACKAGE_NAME brindleiap)
set(CPACK_DEBIAN_BRINDLEIAP_DESCRIPTION
    "firmware download tool for Brindle USB HID devices
BrindleIAP downloads firmware into Brindle devices through their USB HID
interface: KVM system code, boot loader code, or a 256-byte software
configuration block built from a text file of hex values. It drives the
device's command and status protocol and reports every step.

This package holds the operator window (brindleiap), the command line for
scripts and production lines (brindleiap-cli) with a built-in virtual device
for trying both without hardware, a udev rule that gives the logged-in user
access to Brindle devices, man pages, bash completion and sample images.")
set(CPACK_DEBIAN_BRINDLEIAP_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_VIRTUAL_DEVICE_PACKAGE_NAME brindleiap-virtual-device)
set(CPACK_DEBIAN_VIRTUAL_DEVICE_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VIRTUAL_DEVICE_PACKAGE_SUGGESTS brindleiap)
set(CPACK_DEBIAN_VIRTUAL_DEVICE_DESCRIPTION
    "virtual Brindle device through uhid, for testing BrindleIAP
brindleiap-virtual-device plays a Brindle device, with chosen faults, as a
real HID device through the kernel's /dev/uhid (as root), so that the
brindleiap tools can be tried and tested on their real device path without
hardware.")

include(CPack)
