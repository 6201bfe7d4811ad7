# Checks that each folder of src/ includes only the folders below it, so a
# device library cannot come to depend on the HTTP core or a plugin by one
# stray include. Run by CTest: cmake -DSRC=<src dir> -P CheckLayers.cmake
#
cmake_minimum_required(VERSION 3.25)

# Each folder with the folders it may include (itself always allowed).
set(allowed_base "")
set(allowed_platform "base")
set(allowed_receipt_layout "base")
set(allowed_escpos "base;platform;receipt_layout")
set(allowed_escpos_preview "base;escpos")
set(allowed_device "base;platform")
set(allowed_customer_display "base;platform;device")
set(allowed_payment_terminal "base;platform;device")
set(allowed_opcua "base")
set(allowed_core "base")
set(allowed_plugins
  "base;core;platform;device;receipt_layout;escpos;escpos_preview;customer_display;payment_terminal;opcua")
set(allowed_views "base;core;platform;plugins")

if(NOT SRC)
  message(FATAL_ERROR "CheckLayers: pass -DSRC=<the src folder>")
endif()

set(faults "")
file(GLOB folders RELATIVE ${SRC} ${SRC}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SRC}/${folder})
    continue()
  endif()
  if(NOT DEFINED allowed_${folder})
    string(APPEND faults "\n  src/${folder}: not in the layer table of cmake/CheckLayers.cmake")
    continue()
  endif()
  set(ok ${allowed_${folder}} ${folder})
  file(GLOB_RECURSE files ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cc)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST ok)
        file(RELATIVE_PATH where ${SRC} ${file})
        string(APPEND faults "\n  src/${where}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that reach above their layer:${faults}")
endif()
