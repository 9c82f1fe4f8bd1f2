# Generates generated/pimvorra/vault_text.hpp from PIMVORRA_INSTALL_SECRET_FILE: the installation
# text of the key vault as a byte array (empty when the setting is not given). The text is the
# installation's configuration, kept out of the repository; the generated file lives in the build
# folder only. An installation file read at run time takes precedence (docs/architecture.md).
set(_vault_bytes "")
set(_vault_size 0)
if(PIMVORRA_INSTALL_SECRET_FILE)
  if(NOT EXISTS "${PIMVORRA_INSTALL_SECRET_FILE}")
    message(FATAL_ERROR "PIMVORRA_INSTALL_SECRET_FILE does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PIMVORRA_INSTALL_SECRET_FILE}")
  file(STRINGS "${PIMVORRA_INSTALL_SECRET_FILE}" _vault_line LIMIT_COUNT 1)
  string(REGEX REPLACE "\r$" "" _vault_line "${_vault_line}")
  string(LENGTH "${_vault_line}" _vault_size)
  if(NOT _vault_size EQUAL 23 OR NOT _vault_line MATCHES "^[ -~]+$")
    message(FATAL_ERROR "The first line of PIMVORRA_INSTALL_SECRET_FILE must be 23 ASCII characters")
  endif()
  string(HEX "${_vault_line}" _vault_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _vault_bytes "${_vault_hex}")
  unset(_vault_line)
  unset(_vault_hex)
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/pimvorra/vault_text.hpp CONTENT
"#pragma once
// Generated from PIMVORRA_INSTALL_SECRET_FILE; not part of the repository.
namespace pv::build {
inline constexpr unsigned char kVaultText[] = {${_vault_bytes}0};
inline constexpr unsigned kVaultTextSize = ${_vault_size};
}  // namespace pv::build
" @ONLY)
unset(_vault_bytes)
