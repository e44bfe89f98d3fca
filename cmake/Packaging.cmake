# What a Debian installation needs besides the programs (AppStream metadata, copyright,
# changelog), and the .deb itself: `cmake --build build --target package`.
include(GNUInstallDirs)

set(IKM_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
set(IKM_APPSTREAM_ID "io.github.inkmason.ikm")
configure_file("${CMAKE_SOURCE_DIR}/dist/${IKM_APPSTREAM_ID}.metainfo.xml.in"
               "${IKM_DIST_DIR}/${IKM_APPSTREAM_ID}.metainfo.xml" @ONLY)
if(TARGET ikm)
  # Software centres list the window, so the metadata goes with it.
  install(FILES "${IKM_DIST_DIR}/${IKM_APPSTREAM_ID}.metainfo.xml"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT metainfo)
endif()

# Debian wants the changelog gzipped without a time stamp, so that builds are reproducible.
add_custom_command(
  OUTPUT "${IKM_DIST_DIR}/changelog.gz"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/dist/changelog" "${IKM_DIST_DIR}/changelog"
  COMMAND gzip -9nf "${IKM_DIST_DIR}/changelog"
  DEPENDS "${CMAKE_SOURCE_DIR}/dist/changelog")
add_custom_target(ikm_changelog ALL DEPENDS "${IKM_DIST_DIR}/changelog.gz")
install(FILES "${CMAKE_SOURCE_DIR}/dist/copyright" "${IKM_DIST_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/inkmason" COMPONENT docs)
# The one lintian error kept on purpose, with its reason (README: Install).
install(FILES "${CMAKE_SOURCE_DIR}/dist/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME inkmason COMPONENT docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME inkmason)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tebbworth")
set(CPACK_PACKAGE_CONTACT "Tebbworth <tebbworth@inkmason.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # inkmason_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://inkmason.example.org/readme")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "comic and manga converter for e-ink readers")
# The synopsis line comes from the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Inkmason turns comics into e-books that read well on e-ink readers. It takes
a folder of page images, a comic archive (CBZ, CBR, CB7, ZIP, RAR, 7z, tar)
or a PDF, and writes a book for one Kindle, Kobo or reMarkable reader or a
custom screen: a fixed-layout EPUB 3 or KEPUB, an EPUB for KFX, a CBZ, a PDF,
or a Kindle AZW3.
.
It comes with a desktop window (ikm), the command-line converter ikm-z2i and
the webtoon splitter ikm-c2p.")
# Depends from the binaries; the archive readers the converter starts, when installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "7zip | p7zip-full, unar")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)
