#!/usr/bin/env bash
# The C and C++ examples of a document, taken from its fenced code blocks (```c, ```cpp,
# ```c++), so that what the tests compile and run is what the document shows.
#
#   doc_examples.sh compile DOCUMENT SECTION OUTDIR INCLUDE
#       Compiles every example of DOCUMENT (of its "## SECTION" alone when SECTION is not
#       empty) with warnings as errors: C as C11 and C17 by $VH_GCC and $VH_CLANG_C, C++
#       as C++14, 17 and 20 by $VH_GXX and $VH_CLANG_CXX (each a command line). A
#       document without examples passes. Each example begins with a #line directive, so
#       the compilers name the document's own lines.
#   doc_examples.sh pick DOCUMENT LANGUAGE NEEDLE OUTFILE
#       Writes the first example of LANGUAGE (c or c++) that contains NEEDLE to OUTFILE;
#       fails when there is none.
set -euo pipefail

# Writes each example of $1 (section $2) into folder $3 as <n>.c or <n>.cpp and prints
# the file names.
extract() {
  local document="$1" section="$2" folder="$3"
  mkdir -p "$folder"
  rm -f "$folder"/*.c "$folder"/*.cpp
  awk -v section="$section" -v folder="$folder" -v document="$document" '
    BEGIN { inside = (section == ""); block = 0; count = 0 }
    {
      line = $0
      sub(/\r$/, "", line)
      if (!block) {
        if (section != "" && line ~ /^## /) { inside = (index(line, "## " section) == 1); next }
        if (!inside || line !~ /^[ \t]*```[ \t]*(c|cpp|c\+\+)[ \t]*$/) { next }
        fence = line
        sub(/```.*/, "", fence)
        indent = length(fence)
        language = line
        gsub(/[ \t`]/, "", language)
        count++
        file = folder "/" count (language == "c" ? ".c" : ".cpp")
        printf "#line %d \"%s\"\n", NR + 1, document > file
        block = 1
        next
      }
      if (line ~ /^[ \t]*```[ \t]*$/) { block = 0; close(file); print file; next }
      print substr(line, 1 + (match(line, /^[ \t]*/) && RLENGTH < indent ? RLENGTH : indent)) > file
    }
    END { if (block) { print document ": a code block has no closing fence" > "/dev/stderr"; exit 1 } }
  ' "$document"
}

case "${1:-}" in
  compile)
    document="$2" section="$3" folder="$4" include="$5"
    files="$(extract "$document" "$section" "$folder")"
    if [[ -z "$files" ]]; then
      echo "$document${section:+ (## $section)}: no C or C++ examples"
      exit 0
    fi
    failed=0
    for file in $files; do
      if [[ "$file" == *.c ]]; then
        runs=("$VH_GCC|c11" "$VH_GCC|c17" "$VH_CLANG_C|c11" "$VH_CLANG_C|c17")
        language=c
      else
        runs=("$VH_GXX|c++14" "$VH_GXX|c++17" "$VH_GXX|c++20" "$VH_CLANG_CXX|c++14" "$VH_CLANG_CXX|c++17" "$VH_CLANG_CXX|c++20")
        language=c++
      fi
      first_line="$(head -n 1 "$file")"
      for run in "${runs[@]}"; do
        compiler="${run%|*}" standard="${run##*|}"
        # shellcheck disable=SC2086 # a compiler is a command line
        if $compiler -x "$language" -std="$standard" -Wall -Wextra -Wpedantic -Werror -I "$include" \
            -c "$file" -o "$file.o" 2>"$file.err"; then
          echo "ok      ${first_line#\#line } ${compiler%% *} $standard"
        else
          echo "FAILED  ${first_line#\#line } ${compiler%% *} $standard"
          cat "$file.err"
          failed=$((failed + 1))
        fi
      done
    done
    if ((failed > 0)); then
      echo "$failed compilation(s) of the examples of $document failed"
      exit 1
    fi
    ;;
  pick)
    document="$2" language="$3" needle="$4" outfile="$5"
    folder="$(dirname "$outfile")/$(basename "$outfile").examples"
    suffix=".cpp"
    [[ "$language" == c ]] && suffix=".c"
    for file in $(extract "$document" "" "$folder"); do
      if [[ "$file" == *"$suffix" ]] && grep -qF "$needle" "$file"; then
        cp "$file" "$outfile"
        exit 0
      fi
    done
    echo "$document has no $language example with $needle" >&2
    exit 1
    ;;
  *)
    echo "usage: doc_examples.sh compile DOCUMENT SECTION OUTDIR INCLUDE | pick DOCUMENT LANGUAGE NEEDLE OUTFILE" >&2
    exit 2
    ;;
esac
