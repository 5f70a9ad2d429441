# Shared by tools/apply-style and tools/check-style (sourced, not run).
#
# The C++ files the style covers, the compile database clang-tidy reads, and the tool versions.
# Both scripts run from the repository root.

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-14}
RUN_CLANG_TIDY=${RUN_CLANG_TIDY:-run-clang-tidy-14}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${STYLE_JOBS:-$(nproc)}

# The tracked C++ sources and headers, NUL-separated.
style_files() {
  git ls-files -z -- 'include/*' 'platform/*' 'src/*' 'tests/*' 'bench/*' 'examples/*' \
    | grep -z -E '\.(h|hpp|cpp|cc)$'
}

# A copy of the normal build's compile database that clang reads as GCC compiles it: the one
# GCC-only option clang refuses is dropped (unknown warning options are silenced through
# tidy_args). Configures the normal build first if it has no database yet. Prints the folder.
tidy_database() {
  if [[ ! -f "$BUILD_DIR/compile_commands.json" ]]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  fi
  local folder="$BUILD_DIR/tidy"
  mkdir -p "$folder"
  sed -e 's/ -fno-gnu-unique//g' "$BUILD_DIR/compile_commands.json" >"$folder/compile_commands.json"
  echo "$folder"
}

# Compiler warnings are the build's business, not the naming check's: none may stop a fix.
tidy_args=(-clang-tidy-binary "$(command -v "$CLANG_TIDY")" -quiet -j "$JOBS"
           -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error)

# The diagnostics of a clang-tidy log that are errors (the naming warnings are errors too, by
# WarningsAsErrors), one per line, without the quoted source lines that follow them or the
# colours run-clang-tidy asks for.
tidy_errors() {
  sed -e 's/\x1b\[[0-9;]*m//g' "$1" | grep -E '^(\S+:[0-9]+:[0-9]+: )?error:' | sort -u
}
