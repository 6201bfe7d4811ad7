# Turns the standard's status code table (name,0xCODE,"description" per
# line) into a C++ source defining tillport::opcua::detail::kStatusCodeTable.
#   cmake -DINPUT=status_codes.csv -DOUTPUT=status_code_table.cc -P GenerateStatusCodes.cmake
# A line that is not of that form stops the build, naming the line.
file(STRINGS "${INPUT}" lines ENCODING UTF-8)
set(body "")
set(count 0)
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z][A-Za-z0-9_]*),(0x[0-9A-Fa-f]+),\"([^\"\\\\]*)\"$")
    message(FATAL_ERROR "${INPUT}:${number}: not a status code line: ${line}")
  endif()
  string(APPEND body "    {\"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}u, \"${CMAKE_MATCH_3}\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no status codes")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from status_codes.csv by GenerateStatusCodes.cmake; do not edit.
#include \"opcua/status_codes.h\"

namespace tillport::opcua::detail {

extern const StatusCodeEntry kStatusCodeTable[] = {
${body}};
extern const std::size_t kStatusCodeCount = ${count};

}  // namespace tillport::opcua::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
