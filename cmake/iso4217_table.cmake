# Turns iso-codes' ISO 4217 JSON table into C++ initialisers, one
#   {"EUR", "978"},
# per currency, sorted by alphabetic code. Run in script mode:
#   cmake -DINPUT=iso_4217.json -DOUTPUT=iso4217_table.inc -P iso4217_table.cmake
file(READ "${INPUT}" json)
string(JSON count LENGTH "${json}" "4217")
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no currency in the table")
endif()
math(EXPR last "${count} - 1")
set(lines)
foreach(i RANGE ${last})
  string(JSON alpha GET "${json}" "4217" ${i} "alpha_3")
  string(JSON numeric GET "${json}" "4217" ${i} "numeric")
  if(NOT alpha MATCHES "^[A-Z][A-Z][A-Z]$" OR NOT numeric MATCHES "^[0-9][0-9][0-9]$")
    message(FATAL_ERROR "${INPUT}: entry ${i} is not a currency code pair: ${alpha} ${numeric}")
  endif()
  list(APPEND lines "{\"${alpha}\", \"${numeric}\"},")
endforeach()
list(SORT lines)
list(JOIN lines "\n" body)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n${body}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
