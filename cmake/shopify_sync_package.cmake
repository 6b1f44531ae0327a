# The Debian package of the shopify-sync tool and its service, made by CPack
# from the install rules of the `shopify-sync` component:
#
#     cmake --preset release && cmake --build --preset release --target package
#
# writes build/release/shopify-sync_VERSION_ARCH.deb: the tool in /usr/bin,
# its sample data and env.example in /usr/share/shopify-sync, the example bot,
# the changelog and copyright in /usr/share/doc/shopify-sync, the unit in
# /lib/systemd/system and /etc/shopify-sync/env (a conffile, root's alone).
# The unit runs as a transient user (DynamicUser), so the package makes no
# account. The dependencies come from the binary (dpkg-shlibdeps). Included
# by the top-level CMakeLists.txt when the tool is built with its service.

set(shopify_sync_debian ${PROJECT_SOURCE_DIR}/dist/debian)
set(shopify_sync_docdir ${CMAKE_INSTALL_DATADIR}/doc/shopify-sync)

# Only in the package (EXCLUDE_FROM_ALL, a component of its own): a plain
# `cmake --install` never writes to /etc. Mode 0600: the tokens go there.
install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/env.example
    DESTINATION /etc/shopify-sync RENAME env
    PERMISSIONS OWNER_READ OWNER_WRITE
    COMPONENT shopify-sync-config EXCLUDE_FROM_ALL)

# Debian's changelog, compressed as policy wants it (-n: no name or time in
# the header, so the same input gives the same bytes).
set(shopify_sync_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${shopify_sync_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debian
    COMMAND gzip -9nc ${shopify_sync_debian}/changelog > ${shopify_sync_changelog}
    DEPENDS ${shopify_sync_debian}/changelog
    VERBATIM)
add_custom_target(shopify_sync_changelog ALL DEPENDS ${shopify_sync_changelog})
install(FILES ${shopify_sync_changelog} ${shopify_sync_debian}/copyright
    DESTINATION ${shopify_sync_docdir} COMPONENT shopify-sync-config EXCLUDE_FROM_ALL)
# The env file's mode 0600 is meant: lintian is told so.
install(FILES ${shopify_sync_debian}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME shopify-sync
    COMPONENT shopify-sync-config EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shopify-sync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "shopify-sync maintainers")
set(CPACK_PACKAGE_CONTACT "shopify-sync maintainers <maintainers@users.noreply.c-seed-e13c59c8.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shopify shipments for a Discord community, over HTTP")
# Below the summary, which CPack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "shopify-sync links a store's Shopify customers to the members of a Discord
community by username and tells where each member's shipment stands. Its
serve command keeps the records in SQLite, answers bots over an HTTP/JSON
API, takes Shopify's webhooks and posts notices of changed shipments to
Discord. Includes a systemd unit, sample data and an example bot.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# ExecStart names /usr/bin/shopify-sync: the prefix is /usr while the files
# are staged elsewhere (DESTDIR).
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
# One package of the tool's components; the library's headers stay out.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL shopify-sync shopify-sync-config)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${shopify_sync_debian}/conffiles ${shopify_sync_debian}/postinst
    ${shopify_sync_debian}/prerm ${shopify_sync_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
