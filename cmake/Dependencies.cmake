# Debian 12 packages the project builds against (installed by scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
find_package(OpenSSL 3 REQUIRED)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
add_library(mbedtls::crypto INTERFACE IMPORTED)
target_include_directories(mbedtls::crypto INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(mbedtls::crypto INTERFACE ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

# Only the standard part of p11-kit's PKCS#11 header is used, never its library.
add_library(pkcs11::headers INTERFACE IMPORTED)
target_include_directories(pkcs11::headers INTERFACE ${P11KIT_INCLUDE_DIRS})
