function(pimvorra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's flow analysis reports false positives inside nlohmann::json and std::variant at -O2
    # and above (also -Wrestrict inside std::string); the sanitiser builds and clang keep the real
    # checks.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-restrict)
  endif()
  if(PIMVORRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
