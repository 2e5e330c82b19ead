# Installation and the Debian package.
#
# `cmake --install` puts both programs in bin/, their man pages (made from
# --help and --version by help2man, when it is there) in share/man/man1, the
# systemd unit in lib/systemd/system, the README (with the operator's guide,
# the metrics reference and the design in its docs/), the copyright file and
# the changelog in share/doc/velmora-wsbridge, and the
# environment file, the nginx site and the HAProxy configuration as examples
# in share/doc/velmora-wsbridge/examples. `cpack` makes a .deb of
# the same files under /usr, with the maintainer scripts of deploy/debian
# (the system user velmora-wsbridge) and its dependencies worked out by
# dpkg-shlibdeps.

include(GNUInstallDirs)

set(VELMORA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/velmora-wsbridge)

install(TARGETS velmora-wsbridge velmora-wsbridge-server
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages. Without help2man the build goes on, with none.
find_program(VELMORA_HELP2MAN help2man)
find_program(VELMORA_GZIP gzip)
if(VELMORA_HELP2MAN AND VELMORA_GZIP)
  set(VELMORA_MAN_PAGES ON)
else()
  set(VELMORA_MAN_PAGES OFF)
  message(STATUS "help2man or gzip not found: building without man pages")
endif()

if(VELMORA_MAN_PAGES)
  set(velmora_man_name_velmora-wsbridge
      "UDP to WebSocket shim in front of an unchanged game client")
  set(velmora_man_name_velmora-wsbridge-server
      "WebSocket bridge that relays shims' datagrams to a game server's UDP ports")
  set(velmora_man_pages)
  foreach(program velmora-wsbridge velmora-wsbridge-server)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    set(include ${CMAKE_CURRENT_LIST_DIR}/man/${program}.h2m)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND}
              -DHELP2MAN=${VELMORA_HELP2MAN} -DGZIP=${VELMORA_GZIP}
              -DPROGRAM=$<TARGET_FILE:${program}>
              "-DNAME=${velmora_man_name_${program}}"
              -DINCLUDE=${include} -DOUTPUT=${page}
              -P ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
      DEPENDS ${program} ${include} ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND velmora_man_pages ${page}.gz)
  endforeach()
  add_custom_target(velmora-man-pages ALL DEPENDS ${velmora_man_pages})
  install(FILES ${velmora_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The unit names the installed program, /usr/bin in the package; another
# prefix gets its own path, written when the unit is installed (CPack
# installs with the package's prefix and a DESTDIR).
set(velmora_unit_source ${PROJECT_SOURCE_DIR}/deploy/velmora-wsbridge-server.service)
set(velmora_unit_built ${PROJECT_BINARY_DIR}/install/velmora-wsbridge-server.service)
string(CONFIGURE [[
  file(READ "@velmora_unit_source@" unit)
  string(REPLACE "ExecStart=/usr/bin/"
         "ExecStart=${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/" unit "${unit}")
  # A name of this install's own: several may run at once (the package
  # tests pack the same build tree side by side).
  string(RANDOM LENGTH 12 velmora_install_tag)
  set(built "@velmora_unit_built@.${velmora_install_tag}")
  file(WRITE "${built}" "${unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       TYPE FILE FILES "${built}" RENAME velmora-wsbridge-server.service)
  file(REMOVE "${built}")
]] velmora_unit_code @ONLY)
install(CODE "${velmora_unit_code}")

# Examples only: the environment file's path is a placeholder, and the
# operator puts a copy with a real one in /etc/velmora-wsbridge/ (mode 600).
install(FILES deploy/velmora-wsbridge-server.env
              deploy/nginx-velmora-wsbridge.conf
              deploy/haproxy-velmora-wsbridge.cfg
        DESTINATION ${VELMORA_DOC_DIR}/examples)

# What every Debian package carries in its documentation directory: the
# copyright file, and the changelog (gzip -9n, as dpkg-deb expects; this is
# a native package, so changelog.gz). The changelog's newest entry names the
# version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog velmora_changelog_top
     LIMIT_COUNT 1)
if(NOT velmora_changelog_top MATCHES "^velmora-wsbridge \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog starts with "
          "'${velmora_changelog_top}', not an entry for ${PROJECT_VERSION}")
endif()
set(velmora_changelog_gz ${PROJECT_BINARY_DIR}/install/changelog.gz)
add_custom_command(
  OUTPUT ${velmora_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/install
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
          > ${velmora_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
  COMMENT "The package's changelog.gz")
add_custom_target(velmora-changelog ALL DEPENDS ${velmora_changelog_gz})
install(FILES deploy/debian/copyright ${velmora_changelog_gz}
        DESTINATION ${VELMORA_DOC_DIR})
# The manual beside the man pages: the README and the documents it links
# to (the operator's guide, the metrics reference, the design), in a docs/
# of their own so that its links hold where they are installed.
install(FILES README.md DESTINATION ${VELMORA_DOC_DIR})
install(FILES docs/operating.md docs/metrics.md docs/design.md
        DESTINATION ${VELMORA_DOC_DIR}/docs)

# Everything the package is made of, without the test programs: what the
# package, boot and image tests need built.
add_custom_target(velmora-package-contents)
add_dependencies(velmora-package-contents velmora-wsbridge
                 velmora-wsbridge-server velmora-changelog)
if(VELMORA_MAN_PAGES)
  add_dependencies(velmora-package-contents velmora-man-pages)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-wsbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velmora-wsbridge developers <velmora-wsbridge@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "UDP game traffic over WebSocket: shim and bridge server")
set(CPACK_PACKAGE_DESCRIPTION
    "The shim, velmora-wsbridge, stands in front of an unchanged UDP game client
and relays its datagrams over one WebSocket connection. The bridge server,
velmora-wsbridge-server, accepts such connections and relays each one's
datagrams to the game server's UDP ports, only where its allow rules say.

The bridge comes with a hardened systemd unit, velmora-wsbridge-server,
that runs as the system user velmora-wsbridge. It is not enabled: set the
secret request path in /etc/velmora-wsbridge/server.env first.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user with adduser; the unit's ExecReload= is
# procps' /bin/kill, which a minimal Debian lacks.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
