# What an installation carries: the daemon and zavozer-db, their manual
# pages, and in the documentation directory the API description and, under
# examples/, the sample configuration, the load-balancer configuration and
# the example feeds. The systemd unit and the FreeBSD rc.d script in dist/
# are placed by the packaging, which knows the system's paths.
include(GNUInstallDirs)

install(TARGETS zavozer RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zavozer-db RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES doc/zavozer-db.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/zavozer.json.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES doc/zavozer.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES doc/openapi.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/zavozer.json.sample dist/haproxy.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
