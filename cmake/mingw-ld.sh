#!/usr/bin/env bash
# MinGW's GNU ld for the clang cross build's programs. clang and GCC pad the standard
# library's read-only C++ COMDATs (type info, virtual tables, constants such as npos:
# .rdata$_Z...) differently, and ld names every such pair it folds into one: thousands
# of lines a build that say nothing. Every other message passes through.
set -uo pipefail
/usr/bin/x86_64-w64-mingw32-ld "$@" 2> >(grep -v -E "duplicate section \`\.rdata\\\$_Z[^']*' has different size$" >&2)
status=$?
wait
exit $status
