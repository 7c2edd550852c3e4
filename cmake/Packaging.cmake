# The Debian package: `cmake --preset package && cmake --build --preset package && cpack --preset package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovarin-scanner-support)
set(CPACK_PACKAGE_VENDOR "Tovarin scanner support developers")
set(CPACK_PACKAGE_CONTACT "Tovarin scanner support developers <scanner-support@tovarin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver, colour matching and tools for Tovarin SCSI document scanners")
set(CPACK_PACKAGE_DESCRIPTION
  "Host-side support for Tovarin SCSI document scanners: the scanner driver
library with its flat C interface, a backend that lets every SANE frontend
scan with it, colour correction from ICC scanner profiles, the firmware
updater, the button program that scans to an application, copies to a
printer or mails the pages, and a virtual scanner for trying it all
without hardware.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The package's own run-time libraries sit beside each other; dpkg-shlibdeps needs to see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, udev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_BINARY_DIR}/packaging/triggers
  ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
# What the package puts in /etc is the administrator's to change: dpkg keeps their edits.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
  "/etc/sane.d/tovarin.conf\n/etc/sane.d/dll.d/tovarin\n/etc/xdg/autostart/tvbuttond.desktop\n/etc/tovarin/tvscand.conf\n")

# Debian wants a copyright file and a compressed changelog in the package's doc folder.
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${doc_dir})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/packaging/changelog.Debian > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})

# Manual pages made from each program's --help and --version (help2man), where the programs can run
# at build time (not under the sanitizers, whose leak checks would fail the build).
find_program(TOVARIN_HELP2MAN help2man)
if(TOVARIN_HELP2MAN AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(man_pages
    "tvscan=scan pages from a Tovarin scanner into image files"
    "tvemu=serve virtual Tovarin scanners to other programs"
    "tvreg=inspect and provision the scanner settings registry"
    "tvcolor=colour-correct image files through an ICC scanner profile"
    "tvservice=technician services of a Tovarin scanner"
    "fwloader=write the firmware image to a Tovarin TR5200D scanner"
    "tvbuttond=start the button program when a scanner button is pressed"
    "tvscand=serve the scanner to scanning programs on the network")
  set(man_outputs)
  foreach(entry ${man_pages})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 program)
    list(GET parts 1 what)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen TOVARIN_HOME=${CMAKE_BINARY_DIR}/man/home
              ${TOVARIN_HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${what}"
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -n -9 -f ${page}
      DEPENDS ${program}
      VERBATIM)
    list(APPEND man_outputs ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_target(manual_pages ALL DEPENDS ${man_outputs})
endif()
if(TARGET btnmon)
  set(page ${CMAKE_BINARY_DIR}/man/btnmon.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/buttons/data/btnmon.1 > ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/buttons/data/btnmon.1)
  add_custom_target(btnmon_manual_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

include(CPack)
