# Compiles one source around the SDK header with one compiler, language and standard,
# once for each arrangement of what comes before and after the header, warnings as
# errors. Every arrangement runs; each is one line "ok" or "FAILED" with the compiler's
# complaint, and the script fails when any did.
#
#   cmake -DSTYLE=gnu|msvc -DCOMPILER=<program;args> -DLANGUAGE=c|c++ -DSTANDARD=<std>
#         -DINCLUDE=<sdk include folder> -DSOURCE=<file> -DARRANGEMENTS=<a|b|...>
#         -DOUTPUT=<scratch folder> -P CompileMatrix.cmake
#
# An arrangement is a space-separated list of macros to define, or "-" for none.
string(REPLACE "|" ";" arrangements "${ARRANGEMENTS}")
file(MAKE_DIRECTORY "${OUTPUT}")
set(failed 0)
set(index 0)
foreach(arrangement IN LISTS arrangements)
  math(EXPR index "${index} + 1")
  set(defines "")
  if(NOT arrangement STREQUAL "-")
    string(REPLACE " " ";" macros "${arrangement}")
    foreach(macro IN LISTS macros)
      if(STYLE STREQUAL "msvc")
        list(APPEND defines "/D${macro}")
      else()
        list(APPEND defines "-D${macro}")
      endif()
    endforeach()
  endif()
  if(STYLE STREQUAL "msvc")
    if(LANGUAGE STREQUAL "c")
      set(language /TC)
    else()
      set(language /TP)
    endif()
    set(command ${COMPILER} /nologo /Zs ${language} /std:${STANDARD} /W4 /WX -Wextra -Wpedantic /I "${INCLUDE}" ${defines}
      -- "${SOURCE}")
  else()
    set(command ${COMPILER} -x ${LANGUAGE} -std=${STANDARD} -Wall -Wextra -Wpedantic -Werror -I "${INCLUDE}" ${defines}
      -c "${SOURCE}" -o "${OUTPUT}/arrangement-${index}.o")
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message("ok      ${STANDARD} ${arrangement}")
  else()
    math(EXPR failed "${failed} + 1")
    list(JOIN command " " shown)
    message("FAILED  ${STANDARD} ${arrangement}\n  ${shown}\n${out}")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} arrangement(s) of the header failed to compile")
endif()
