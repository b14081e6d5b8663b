# Desktop integration and the Debian package: the udev rule that lets the
# seat's user open the tokens, the p11-kit file that names the module, and
# CPack's DEB generator over everything installed.

set(VARNEX_UDEV_RULES_DIR "/usr/lib/udev/rules.d" CACHE STRING "Directory of the system's udev rules")
set(VARNEX_P11KIT_MODULES_DIR "share/p11-kit/modules" CACHE STRING
    "Directory of p11-kit's module files (relative: under the install prefix)")
set(VARNEX_UDEV_RULE_NAME "70-varnex-tokens.rules")

# udev compares the sysfs attributes as text: four lower-case hex digits.
function(varnex_udev_id value out)
  math(EXPR number "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" hex "${number}")
  string(TOLOWER "${hex}" hex)
  string(LENGTH "${hex}" length)
  while(length LESS 4)
    string(PREPEND hex "0")
    math(EXPR length "${length} + 1")
  endwhile()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
varnex_udev_id(${VARNEX_USB_VENDOR_ID} VARNEX_UDEV_VENDOR)
varnex_udev_id(0x0702 VARNEX_UDEV_PRODUCT_K7)
varnex_udev_id(0x0713 VARNEX_UDEV_PRODUCT_MASS)
varnex_udev_id(0x0727 VARNEX_UDEV_PRODUCT_HID)

configure_file(${CMAKE_CURRENT_LIST_DIR}/70-varnex-tokens.rules.in ${PROJECT_BINARY_DIR}/packaging/${VARNEX_UDEV_RULE_NAME} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/varnex.module.in ${PROJECT_BINARY_DIR}/packaging/varnex.module @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${VARNEX_UDEV_RULE_NAME} DESTINATION ${VARNEX_UDEV_RULES_DIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/varnex.module DESTINATION ${VARNEX_P11KIT_MODULES_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Varnex maintainers <varnex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PKCS#11 module, token manager and insertion agent for the bank's USB tokens")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the binaries link (libusb, Qt, mbed TLS, OpenSSL,
# tinyxml2...) as dpkg-shlibdeps finds them in the built files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded by name at run time, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit, udev")
include(CPack)
