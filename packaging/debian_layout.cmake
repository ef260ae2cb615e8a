# Run by CPack in its staging directory before it builds a package: the Debian package gets the
# manual page and the changelog compressed (made at build time), as Debian's policy wants.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(REMOVE "${root}/${CPACK_TIFF2DPX_MANDIR}/man1/tiff2dpx.1")
file(COPY "${CPACK_TIFF2DPX_DOCUMENTS}/tiff2dpx.1.gz"
     DESTINATION "${root}/${CPACK_TIFF2DPX_MANDIR}/man1"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${CPACK_TIFF2DPX_DOCUMENTS}/changelog.gz"
     DESTINATION "${root}/${CPACK_TIFF2DPX_DOCDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
