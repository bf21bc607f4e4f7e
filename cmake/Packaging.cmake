# Debian package of the installed programs, their manual pages and the
# package's documents, by CPack:
#   cmake --workflow --preset release && (cd build/release && cpack)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FM user-tone tools: register bytes, sound, ripping, conversion")
# The long description, wrapped; CPack puts the summary before it and indents
# each line for the control file.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tools for the user tones of two-operator FM sound chips with the YM2413"
    "register layout."
    "."
    "quarvox reads the 24 parameters of one user tone from a text file, checks"
    "every value against its register field and prints the eight user-tone"
    "register bytes as a register list or as y commands."
    "."
    "quarvox-decode turns the eight register bytes, in any of those forms or as"
    "plain hexadecimal, back into a tone file."
    "."
    "quarvox-render plays notes of a tone on a sample-exact model of the chip"
    "and writes the sound as WAV, FLAC or the chip's raw output values, with an"
    "optional picture of the envelope and the waveform."
    "."
    "quarvox-rip finds every user tone in VGM music logs (.vgm and .vgz) and"
    "writes each as a tone file."
    "."
    "quarvox-play plays VGM logs on a sample-exact model of the whole chip:"
    "nine channels, the ROM instruments and rhythm mode, with the AY-3-8910,"
    "SCC and SN76489 a log plays beside it."
    "."
    "quarvox-fit finds the user tone whose sound on the chip comes closest to"
    "a recorded note."
    "."
    "quarvox-convert moves tones between quarvox's text, register bytes,"
    "Furnace instruments and songs, DefleMask presets, MGSDRV voices and the"
    "register tables of C, assembler and MSX-BASIC programs.")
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
