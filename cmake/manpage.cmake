# Writes one program's gzipped man page from its --help and --version:
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=<binary> -DNAME=<one line>
#         -DINCLUDE=<.h2m file> -DOUTPUT=<page>.1 -P manpage.cmake
# leaves <page>.1.gz (gzip -9n, as Debian ships man pages: no name or time
# in the header, so the same page gives the same bytes).
foreach(var HELP2MAN GZIP PROGRAM NAME INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

# UTF-8 throughout, so the help's arrows and dashes reach the page.
execute_process(
  COMMAND "${HELP2MAN}" --no-info --locale=C.UTF-8 --section=1
          "--name=${NAME}" "--include=${INCLUDE}" "${PROGRAM}"
  OUTPUT_VARIABLE page
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${status}): ${errors}")
endif()

# The programs print each option's description on the line below it;
# help2man makes that an untagged option (.HP) and a separate paragraph
# (.IP), a blank line apart. One tagged paragraph (.TP) puts the description
# under its option, as other man pages do.
string(REGEX REPLACE "\\.HP\n([^\n]*)\n\\.IP\n" ".TP\n\\1\n" page "${page}")

file(WRITE "${OUTPUT}" "${page}")
execute_process(COMMAND "${GZIP}" -9nf "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed (${status})")
endif()
