# Compiles every Windows-only source of src/ (the files ending in
# _windows.cc, which a Linux build leaves out) with the MinGW-w64 cross
# compiler, syntax only, C++20, warnings as errors, so a Windows file that
# no longer compiles fails the tests here rather than on a Windows machine.
# Run by CTest:
#   cmake -DSRC=<src dir> -DBOOST_INCLUDE=<dir holding boost/> -DWORK=<scratch dir>
#         -P CheckWindowsSources.cmake
#
# Only the project's headers and Boost's header-only parts are put beside
# the MinGW headers: the system's own include folder would let Linux
# headers stand in for Windows ones.
cmake_minimum_required(VERSION 3.25)

foreach(var SRC BOOST_INCLUDE WORK)
  if(NOT ${var})
    message(FATAL_ERROR "CheckWindowsSources: pass -D${var}=...")
  endif()
endforeach()

# The posix thread model gives std::thread and std::mutex, as a Windows
# build of the service needs.
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "The MinGW-w64 cross compiler is missing: install the Debian package "
                      "g++-mingw-w64-x86-64 (scripts/install-deps does)")
endif()

file(MAKE_DIRECTORY ${WORK}/include)
file(CREATE_LINK ${BOOST_INCLUDE}/boost ${WORK}/include/boost SYMBOLIC)

file(GLOB_RECURSE sources ${SRC}/*_windows.cc)
if(NOT sources)
  message(FATAL_ERROR "no Windows-only source found under ${SRC}")
endif()

set(faults "")
foreach(source IN LISTS sources)
  execute_process(
    COMMAND ${MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
            -DBOOST_STACKTRACE_LINK -I${SRC} -isystem ${WORK}/include ${source}
    RESULT_VARIABLE result
    ERROR_VARIABLE errors
    OUTPUT_VARIABLE output)
  file(RELATIVE_PATH name ${SRC} ${source})
  if(result EQUAL 0)
    message(STATUS "src/${name}: compiles for Windows")
  else()
    string(APPEND faults "\nsrc/${name}:\n${output}${errors}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "Windows-only sources that do not compile:${faults}")
endif()
