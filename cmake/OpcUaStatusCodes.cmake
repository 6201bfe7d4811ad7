# tillport_opcua_status_code_table(<target>): compiles the standard's status
# code table (src/opcua/status_codes.csv) into <target>, through a source
# generated in the current build folder.
function(tillport_opcua_status_code_table target)
  set(csv ${PROJECT_SOURCE_DIR}/src/opcua/status_codes.csv)
  set(script ${PROJECT_SOURCE_DIR}/cmake/GenerateStatusCodes.cmake)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_status_code_table.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${csv} -DOUTPUT=${out} -P ${script}
    DEPENDS ${csv} ${script}
    COMMENT "Compiling the OPC UA status code table for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
