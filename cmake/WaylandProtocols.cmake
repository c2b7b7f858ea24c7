# libwayland-client and wayland-scanner, for the desktop layer's Wayland backends and the test
# window program. GLOBAL, so that every directory links the same imported target.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_get_variable(PEMROK_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT PEMROK_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (Debian: libwayland-bin, libwayland-dev)")
endif()
# The protocols Debian ships as XML (xdg-shell, xdg-activation, ...).
pkg_get_variable(PEMROK_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)

# Generates the client header and the glue code of the protocol described by `xml` and adds
# them to `target`; the header is included as "<name>-client-protocol.h", where <name> is the
# XML file's name without ".xml".
function(pemrok_add_wayland_protocol target xml)
  get_filename_component(name "${xml}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols")
  set(header "${dir}/${name}-client-protocol.h")
  set(code "${dir}/${name}-protocol.c")
  add_custom_command(
    OUTPUT "${header}" "${code}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND "${PEMROK_WAYLAND_SCANNER}" client-header "${xml}" "${header}"
    COMMAND "${PEMROK_WAYLAND_SCANNER}" private-code "${xml}" "${code}"
    DEPENDS "${xml}"
    COMMENT "Generating the client code of ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${code}")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
