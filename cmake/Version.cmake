# One version for the package, every program's --version and the libraries: project(VERSION ...).
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/tovarin/version.h @ONLY)
add_library(tovarin_version INTERFACE)
target_include_directories(tovarin_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# tovarin_configure_pc(<template> <output>): a pkg-config file that finds its prefix from where it
# lies (${pcfiledir}), so it stays right for any --prefix given at install time.
function(tovarin_configure_pc template output)
  file(RELATIVE_PATH pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  configure_file(${template} ${output} @ONLY)
endfunction()

# Configuration files: /etc for a /usr install (Debian's rule), else etc/ below the prefix, so that
# `cmake --install --prefix DIR` keeps them inside DIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TOVARIN_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
else()
  set(TOVARIN_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
endif()
