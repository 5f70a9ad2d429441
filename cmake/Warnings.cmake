# Warnings as errors for the project's own targets.
# -Wrestrict is off: GCC 12 reports false positives inside std::basic_string's concatenation
# at -O3 (GCC bug 105329).
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()
