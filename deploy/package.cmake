# The Debian package (`make deb`): cpack -G DEB packs the programs (p2p-server, p2p-client,
# p2p-net, p2p-sim) and their manual pages with the files of the component "deb", which `make install` leaves out: the unit
# (with /usr/bin in ExecStart), the log's rotation, the default configuration, and the
# package's documents. The default configuration keeps the node table in the store
# /var/lib/p2p-server/store.db. The maintainer scripts in debian/ make the user p2p and
# /var/lib/p2p-server, enable and start the unit (restart it on upgrade, which keeps the
# store), and on purge remove the unit's state and the logs; the store, its directory and
# the user stay unless the operator answers the debconf question of debian/templates yes.
set(P2P_PACKAGE_VERSION "${PROJECT_VERSION}-1")
set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${package_dir})

# Read when CMake configures: a change of the unit configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS p2p-server.service)
file(READ p2p-server.service unit)
string(REPLACE "/usr/local/bin/" "/usr/bin/" unit "${unit}")
file(WRITE ${package_dir}/p2p-server.service "${unit}")

configure_file(debian/changelog.in ${package_dir}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${package_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)

set(doc share/doc/p2p-server)
install(FILES ${package_dir}/p2p-server.service DESTINATION /lib/systemd/system
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES p2p-server.logrotate DESTINATION /etc/logrotate.d RENAME p2p-server
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES debian/config.json DESTINATION /etc/p2p-server COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES debian/copyright debian/README.Debian ${package_dir}/changelog.Debian.gz
  DESTINATION ${doc} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME p2p-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME p2p-server)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "p2p-server developers <p2p-server@example.org>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "server of a peer-to-peer file-search network
Nodes tell a p2p-server over TCP which files they share; clients ask a
server which nodes share a file, and the server floods the question to its
neighbouring servers. This package holds the server as a systemd service
(configuration in /etc/p2p-server; log, and the store that keeps the node
table across restarts, in /var/lib/p2p-server), p2p-client, which sends
one request, p2p-net, which runs a network of servers on one machine, and
p2p-sim, which floods a model of a network.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user, debconf for the question on purge; the unit itself runs the
# server and /bin/sh.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, debconf (>= 0.5) | debconf-2.0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# What p2p-net's lab of hosts (p2p-net up --hosts) uses.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "iproute2, nftables, vde-switch, vde-wirefilter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/config ${CMAKE_CURRENT_SOURCE_DIR}/debian/templates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
