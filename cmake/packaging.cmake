# Packages of the desktop program, made by `cpack` in a build folder: a .deb (system-wide, under
# /usr) and a .tar.gz (one folder to unpack anywhere, which then updates itself). Each holds the
# executable `zelkora`, its desktop entry and its icons in the hicolor theme. Only the tar.gz
# carries the self-update marker: the updater replaces only a folder that has it, never a
# system-wide install (nor what `cmake --install` writes, which leaves the marker out).
#
# Included from the top-level CMakeLists.txt after every target is defined; until the program
# target exists there is nothing to package and this file does nothing.

if(NOT TARGET zelkora)
  message(STATUS "packaging: no zelkora target, no packages")
  return()
endif()
# The packages are Linux ones (.deb and a tar.gz with the desktop entry); the Windows build makes
# no installer.
if(WIN32)
  message(STATUS "packaging: no packages for Windows")
  return()
endif()

set(ZELK_PACKAGE_VERSION "0.2.1" CACHE STRING "Version of the packages (the program's version)")
set(zelk_icons "${PROJECT_SOURCE_DIR}/src/shell/icons")
set(zelk_packaging "${PROJECT_SOURCE_DIR}/cmake/packaging")

install(TARGETS zelkora RUNTIME DESTINATION bin COMPONENT program)
install(FILES "${zelk_packaging}/zelkora.desktop" DESTINATION share/applications
        COMPONENT program)
# The icon files of the configuration, at the sizes the icon theme knows them by.
foreach(pair "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=128x128@2")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  if(EXISTS "${zelk_icons}/${file}")
    install(FILES "${zelk_icons}/${file}" DESTINATION "share/icons/hicolor/${size}/apps"
            RENAME zelkora.png COMPONENT program)
  else()
    message(WARNING "packaging: src/shell/icons/${file} is missing; the packages lack it")
  endif()
endforeach()
install(FILES "${zelk_packaging}/self-update-marker.txt" DESTINATION . RENAME .zelkora-self-update
        EXCLUDE_FROM_ALL
        COMPONENT self_update)

set(CPACK_PACKAGE_NAME "zelkora")
set(CPACK_PACKAGE_VERSION "${ZELK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelkora desktop")
set(CPACK_PACKAGE_VENDOR "zelkora")
set(CPACK_PACKAGE_CONTACT "zelkora")
set(zelk_package_file_name "zelkora-${ZELK_PACKAGE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_FILE_NAME "${zelk_package_file_name}")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
# The tar.gz holds one folder of the package's file name; its contents are the install folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
# Per generator: which components go in, and where the .deb puts them.
set(CPACK_PROJECT_CONFIG_FILE "${zelk_packaging}/cpack_options.cmake")
include(CPack)

if(ZELK_BUILD_TESTS)
  # Makes both packages from this build, checks what they hold, and has the updater unpack
  # the tar.gz as it would an update.
  set(zelk_packages_dir "${CMAKE_BINARY_DIR}/packages-test")
  add_test(NAME packages.make
           COMMAND "${CMAKE_CPACK_COMMAND}" --config "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
                   -B "${zelk_packages_dir}")
  set_tests_properties(packages.make PROPERTIES FIXTURES_SETUP packages LABELS packaging
                       TIMEOUT 900)
  add_test(NAME packages.contents
           COMMAND bash "${zelk_packaging}/check-packages" "${zelk_packages_dir}"
                   "${ZELK_PACKAGE_VERSION}")
  set_tests_properties(packages.contents PROPERTIES FIXTURES_REQUIRED packages LABELS packaging)
  if(TARGET updater_test)
    add_test(NAME packages.updater_unpacks_tar_gz
             COMMAND updater_test --gtest_filter=CpackPackage.*)
    set_tests_properties(packages.updater_unpacks_tar_gz PROPERTIES
      FIXTURES_REQUIRED packages LABELS packaging
      ENVIRONMENT "ZELK_PACKAGE_TAR_GZ=${zelk_packages_dir}/${zelk_package_file_name}.tar.gz")
  endif()
endif()
