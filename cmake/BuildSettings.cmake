# Deployment settings. The defaults are the values the deployed tokens carry;
# a deployer overrides them with -D on the cmake command line.

set(VARNEX_USB_VENDOR_ID "0x3A5C" CACHE STRING "USB vendor id of the supported tokens")

# Default card keys, as hexadecimal bytes. They must equal the keys on the
# deployment's tokens; they are not secrets of this source tree.
set(VARNEX_TRANSPORT_KEY "404142434445464748494A4B4C4D4E4F" CACHE STRING "16-byte card transport key (hex)")
set(VARNEX_MAC_KEY "4D4143204B455931" CACHE STRING "8-byte single-DES MAC key (hex)")
set(VARNEX_SM_KEY "00112233445566778899AABBCCDDEEFF" CACHE STRING "16-byte secure-messaging 3DES key (hex)")

# The user PIN that C_InitToken installs: a user types it as the old PIN of
# the first change. The default, the 16 characters "1234567890123456", is a
# placeholder (the tests and the emulator use it) that a deployer replaces.
set(VARNEX_INITIAL_USER_CREDENTIAL "31323334353637383930313233343536" CACHE STRING
    "16-byte initial user PIN installed by token initialisation (hex)")

# Device authentication of the banking token: the public half of the RSA-1024
# key the tokens hold (modulus and exponent, hex, big-endian) and the marker
# byte that the first byte of the handshake's RSA result must show. The
# defaults are the public half of the token emulator's test key pair
# (tools/token-emulator/keys/device-auth-test-key.pem) and a marker below its
# modulus's top byte: a deployer replaces all three with the tokens' own.
set(VARNEX_DEVICE_AUTH_MODULUS "E1B5867FF699048DCD67C7F70ABBE702DA4B2B5365693AD5FA068E6373011DC8FAAB0696C3260BAAFB842E8A35DEC30DE2FF338771C8836AF0355AABEE09C6592CD76218CD89E26119ED19BF7840492A4264B6022A5679AF836CA8B25E2294514CD1771F7000988299C201D3F3F7E0C2DC3E882F37A61EFE0ED7FCCA52C0D839" CACHE STRING "128-byte device-authentication RSA modulus (hex)")
set(VARNEX_DEVICE_AUTH_EXPONENT "00010001" CACHE STRING "4-byte device-authentication RSA exponent (hex)")
set(VARNEX_DEVICE_AUTH_MARKER "0x5A" CACHE STRING "Handshake marker byte of the banking token")

# File name of the dialog framework, loaded from the module's own directory
# on the first dialog.
set(VARNEX_DIALOG_LIBRARY_NAME "libPromptory.so" CACHE STRING "File name of the dialog framework beside the module")

# The helper-application PIN channel: the 24-byte three-key 3DES key the
# prompt helpers encrypt typed PINs under, and the 8-digit initial user PIN
# their PIN change starts from. Both defaults are placeholders (the tests use
# them) that a deployer replaces with the helpers' own values.
set(VARNEX_HELPER_PIN_KEY "48454C5045522D50494E2D4B45592D504C414345484F4C44" CACHE STRING
    "24-byte key of the PIN messages of the prompt helpers (hex)")
set(VARNEX_HELPER_INITIAL_USER_PIN "12345678" CACHE STRING "8-digit initial user PIN of the prompt helpers' PIN change")
set(VARNEX_BANKING_PIN_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/libexec/Keystead/Vistrel" CACHE STRING
    "Prompt helper of the banking token, shipped with the manager")
set(VARNEX_PIN_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/bin/Vistelle" CACHE STRING "General prompt helper")

# Start of the names of the module's machine-wide objects. The token emulator
# uses it too, to find the folder where the module's processes meet.
set(VARNEX_IPC_NAME_PREFIX "AED58D68-66A7-C07E-A443-F5125E506AFD")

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

string(LENGTH "${VARNEX_INITIAL_USER_CREDENTIAL}" credential_length)
if(NOT credential_length EQUAL 32 OR NOT VARNEX_INITIAL_USER_CREDENTIAL MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "VARNEX_INITIAL_USER_CREDENTIAL must be 16 bytes in hexadecimal")
endif()

string(LENGTH "${VARNEX_HELPER_PIN_KEY}" helper_key_length)
if(NOT helper_key_length EQUAL 48 OR NOT VARNEX_HELPER_PIN_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "VARNEX_HELPER_PIN_KEY must be 24 bytes in hexadecimal")
endif()
if(NOT VARNEX_HELPER_INITIAL_USER_PIN MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "VARNEX_HELPER_INITIAL_USER_PIN must be 8 digits")
endif()

foreach(setting TRANSPORT_KEY MAC_KEY SM_KEY DEVICE_AUTH_MODULUS DEVICE_AUTH_EXPONENT INITIAL_USER_CREDENTIAL HELPER_PIN_KEY)
  varnex_hex_to_initializer("${VARNEX_${setting}}" VARNEX_${setting}_BYTES)
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/TestTokenSettings.cmake)

# Application name of the token manager: the dialog framework gives the focus
# back to the manager's window after a dialog shown in the manager.
set(VARNEX_MANAGER_APP_ID "Keystead" CACHE STRING "Application name of the token manager")

# The token manager and the insertion agent. The agent starts the manager by
# this path; both load the module by VARNEX_MODULE_INSTALL_PATH.
set(VARNEX_MANAGER_INSTALL_PATH "${CMAKE_INSTALL_PREFIX}/bin/Keystead" CACHE STRING "Path the agent starts the manager from")
set(VARNEX_AGENT_INSTALL_PATH "${CMAKE_INSTALL_PREFIX}/bin/keywatchd" CACHE STRING "Path of the insertion agent")
set(VARNEX_AUTOSTART_DIR "/etc/xdg/autostart" CACHE STRING "Directory of the system's XDG autostart entries")
# The deployment's default user PIN, which the manager's forced PIN change
# replaces: eight decimal digits. The default is a placeholder; a deployer
# sets the value the tokens are issued with.
set(VARNEX_MANAGER_DEFAULT_USER_PIN "12345678" CACHE STRING "Default user PIN of issued tokens (8 digits)")
if(NOT VARNEX_MANAGER_DEFAULT_USER_PIN MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "VARNEX_MANAGER_DEFAULT_USER_PIN must be eight decimal digits")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/ManagerSettings.h.in ${CMAKE_BINARY_DIR}/generated/ManagerSettings.h @ONLY)
