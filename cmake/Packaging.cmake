# The Debian package, made by CPack from the install rules (scripts/package.sh):
# build/htflash_<version>_<architecture>.deb. The version is the project's, the dependencies
# are read from the programs' shared libraries (dpkg-shlibdeps).
#
# CPack installs the tree as `cmake --install --strip` does: htpack, htmodemsim, htcapture and
# the bare program lose their symbol tables, while htflash, installed as a plain file, stays byte for
# byte as built, its firmware release intact (dist/debian/htflash.lintian-overrides says so to
# the package checker). The build carries no debug information, so no symbols package is made.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME htflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvern Tarrow")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade utility for Halvern Tarrow Strato modems")
# Debian shows the description as it is, each line within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "The flash utility rewrites the firmware of Halvern Tarrow Strato dial-up
modems attached to serial ports: it finds the modems on COM1 to COM4, checks
that a modem may take the firmware release the utility carries, and uploads
the new boot and main code. Each build of htflash carries one firmware
release; this package holds the utility with its demo release.
.
Also included: htpack, which makes a flash utility for another firmware
release; htmodemsim, a simulated modem with its boot loader for trying
the utility without hardware, which also replays a captured flash; and
htcapture, which reads the captures of a line and compares two runs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Halvern Tarrow support <support@halverntarrow.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
