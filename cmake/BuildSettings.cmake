# Deployment settings. The defaults are the values the deployed tokens carry;
# a deployer overrides them with -D on the cmake command line.

set(VARNEX_USB_VENDOR_ID "0x3A5C" CACHE STRING "USB vendor id of the supported tokens")

# Default card keys, as hexadecimal bytes. They must equal the keys on the
# deployment's tokens; they are not secrets of this source tree.
set(VARNEX_TRANSPORT_KEY "404142434445464748494A4B4C4D4E4F" CACHE STRING "16-byte card transport key (hex)")
set(VARNEX_MAC_KEY "4D4143204B455931" CACHE STRING "8-byte single-DES MAC key (hex)")
set(VARNEX_SM_KEY "00112233445566778899AABBCCDDEEFF" CACHE STRING "16-byte secure-messaging 3DES key (hex)")

set(VARNEX_MODULE_INSTALL_PATH "${CMAKE_INSTALL_PREFIX}/lib/libvarnex.so" CACHE STRING "Path the manager and agent load the module from")

function(varnex_hex_to_initializer hex out)
  string(LENGTH "${hex}" len)
  math(EXPR last "${len} - 2")
  set(bytes "")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    list(APPEND bytes "0x${byte}")
  endforeach()
  list(JOIN bytes ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

foreach(setting TRANSPORT_KEY MAC_KEY SM_KEY)
  varnex_hex_to_initializer("${VARNEX_${setting}}" VARNEX_${setting}_BYTES)
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/TestTokenSettings.cmake)
