# Generates generated/pimvorra/updater_key.hpp: the minisign public key the updater trusts.
# Given either as PIMVORRA_UPDATER_PUBKEY (the Base64 of the key file, as the manifest holds it)
# or as PIMVORRA_UPDATER_PUBKEY_FILE (the key file that `minisign -G` wrote). Only the public half
# is ever configured; the secret key stays with whoever signs the releases. Without either setting
# the updater accepts no update at all.
set(PIMVORRA_UPDATER_PUBKEY "" CACHE STRING "Base64 of the minisign public key file the updater trusts")
set(PIMVORRA_UPDATER_PUBKEY_FILE "" CACHE FILEPATH "A minisign public key file the updater trusts")
set(_updater_key "${PIMVORRA_UPDATER_PUBKEY}")
if(PIMVORRA_UPDATER_PUBKEY_FILE)
  if(NOT EXISTS "${PIMVORRA_UPDATER_PUBKEY_FILE}")
    message(FATAL_ERROR "PIMVORRA_UPDATER_PUBKEY_FILE does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PIMVORRA_UPDATER_PUBKEY_FILE}")
  file(STRINGS "${PIMVORRA_UPDATER_PUBKEY_FILE}" _updater_lines LIMIT_COUNT 2)
  list(JOIN _updater_lines "\n" _updater_key)
  string(APPEND _updater_key "\n")
endif()
if(NOT _updater_key MATCHES "^[ -~\n]*$")
  message(FATAL_ERROR "The updater's public key must be printable ASCII")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/pimvorra/updater_key.hpp CONTENT
"#pragma once
// Generated from PIMVORRA_UPDATER_PUBKEY or PIMVORRA_UPDATER_PUBKEY_FILE.
namespace pv::build {
inline constexpr const char* kUpdaterPubkey = R\"pvkey(${_updater_key})pvkey\";
}  // namespace pv::build
" @ONLY)
unset(_updater_key)
unset(_updater_lines)
