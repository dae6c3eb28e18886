# Install rules, and the Debian package made from them by CPack's DEB
# generator (scripts/package.sh). The version is the project's.
include(GNUInstallDirs)

# systemd reads units of packages from /lib/systemd/system on Debian 12, and
# those of a hand install under /usr/local from /usr/local/lib/systemd/system.
# The unit names the binary's path as configured: set the prefix when
# configuring (CMAKE_INSTALL_PREFIX), not at install time.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unitdir /lib/systemd/system)
else()
  set(unitdir lib/systemd/system)
endif()
set(VANTREL_SYSTEMD_UNITDIR ${unitdir} CACHE PATH "Where the systemd unit is installed")

# deploy/vantrel.service and vantrel.socket name the paths of a hand install
# under /usr/local; the installed copies name the paths of this install.
foreach(unit_file vantrel.service vantrel.socket)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/deploy/${unit_file})
  file(READ ${PROJECT_SOURCE_DIR}/deploy/${unit_file} unit)
  string(REPLACE "/usr/local/bin/vantrel" "${CMAKE_INSTALL_FULL_BINDIR}/vantrel" unit "${unit}")
  string(REPLACE "/usr/local/share/doc/vantrel" "${CMAKE_INSTALL_FULL_DOCDIR}" unit "${unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/install/${unit_file} "${unit}")
endforeach()

install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/install/vantrel.service ${PROJECT_BINARY_DIR}/install/vantrel.socket
        DESTINATION ${VANTREL_SYSTEMD_UNITDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, where its links lead.
install(FILES docs/architecture.md docs/http.md docs/operations.md docs/testing.md
              docs/test-figures.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/vantrel.8)
configure_file(packaging/vantrel.8 ${PROJECT_BINARY_DIR}/install/vantrel.8 COPYONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/install/vantrel.8)
install(FILES ${PROJECT_BINARY_DIR}/install/vantrel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES deploy/prometheus.yml deploy/vantrel-rules.yml deploy/vantrel-rules.test.yml
              deploy/prometheus-fleet.yml deploy/vantrel-targets.yml deploy/haproxy.cfg
              deploy/alertmanager.yml deploy/rolling-restart.sh
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY deploy/kubernetes DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# A Debian package also carries its copyright file and a changelog.
option(VANTREL_DEBIAN "Install the files a Debian package needs" OFF)
if(VANTREL_DEBIAN)
  # A native package (no Debian revision: the file is vantrel_<version>_<arch>.deb)
  # has changelog.gz. The changelog's date is the last commit's, so two builds of one commit
  # make the same package.
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                  OUTPUT_VARIABLE changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR changelog_date STREQUAL "")
    string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  set(VANTREL_MAINTAINER "vantrel developers <vantrel@example.org>")
  file(WRITE ${PROJECT_BINARY_DIR}/install/changelog
"vantrel (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: see /usr/share/doc/vantrel/README.md.

 -- ${VANTREL_MAINTAINER}  ${changelog_date}
")
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/install/changelog)
  install(FILES packaging/debian/copyright ${PROJECT_BINARY_DIR}/install/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME vantrel)
  set(CPACK_PACKAGE_VENDOR "vantrel developers")
  set(CPACK_PACKAGE_CONTACT "${VANTREL_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "request-counting HTTP service with Prometheus metrics")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vantrel is a small long-running HTTP service on port 8085. Its /Hello
endpoint always answers status 500 after a 50 ms pause and counts every
request; /metrics exposes the counts in the Prometheus text format.

The package installs a hardened systemd unit (Type=notify, dynamic user,
no capabilities) and a socket unit that holds the port across restarts,
enables them and starts them.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # CPack names the machine's architecture; a cross build's package is of
  # the target's (cmake/aarch64-linux-gnu.cmake: arm64).
  if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
  include(CPack)
endif()
