# Values of the emulator's personalised test token: what "plug --personalised"
# uses for each option left out, and what the tests log in with. Test values,
# not deployment ones; the emulator and the tests share them through the
# generated header.
set(VARNEX_TEST_TOKEN_LABEL "Emulated token" CACHE STRING "Label of the personalised emulated token")
set(VARNEX_TEST_SO_PIN "87654321" CACHE STRING "SO PIN of the personalised emulated token")
set(VARNEX_TEST_USER_PIN "123456" CACHE STRING "User PIN of the personalised emulated token")
set(VARNEX_TEST_SO_TRIES 5 CACHE STRING "SO PIN tries of the personalised emulated token")
set(VARNEX_TEST_USER_TRIES 6 CACHE STRING "User PIN tries of the personalised emulated token")
set(VARNEX_TEST_RSA_KEY_FILES 3 CACHE STRING "RSA key files of the personalised emulated token")
set(VARNEX_TEST_SM2_KEY_FILES 3 CACHE STRING "SM2 key files of the personalised emulated token")
set(VARNEX_TEST_PUBLIC_ZONE 16384 CACHE STRING "Bytes of the public object file of the personalised emulated token")
set(VARNEX_TEST_PRIVATE_ZONE 8192 CACHE STRING "Bytes of the private object file of the personalised emulated token")

configure_file(${CMAKE_SOURCE_DIR}/cmake/TestTokenSettings.h.in ${CMAKE_BINARY_DIR}/generated/TestTokenSettings.h @ONLY)
