# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE). Each generator makes one package
# of the components chosen here.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
if(CPACK_GENERATOR STREQUAL "DEB")
  # A system-wide install: no self-update marker, so the updater never touches it.
  set(CPACK_COMPONENTS_ALL program)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
else()
  # One folder named as the package, holding the install folder's contents.
  set(CPACK_COMPONENTS_ALL program self_update)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
