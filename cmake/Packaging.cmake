# Debian package of the installed program and its manual page, by CPack:
#   cmake --workflow --preset release && cpack --config build/release/CPackConfig.cmake
set(QUARVOX_MAINTAINER "quarvox developers <quarvox@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert an FM user tone into its register bytes")
set(CPACK_PACKAGE_DESCRIPTION
    "quarvox reads the 24 parameters of one user tone for a two-operator FM sound chip with the YM2413 register layout from a text file, checks every value against its register field and prints the eight user-tone register bytes as a register list or as y commands.")
set(CPACK_PACKAGE_CONTACT ${QUARVOX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUARVOX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# quarvox and quarvox-decode are static in the release build and depend on
# nothing; dpkg-shlibdeps finds what quarvox-render links to (libsndfile,
# libsoxr, the C++ runtime).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

include(CPack)
