if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(EXPAT REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# Receipt previews: glyphs, PNG files and bar codes.
find_package(Freetype REQUIRED)
find_package(PNG REQUIRED)
# libzint-dev ships neither a pkg-config file nor a CMake package.
find_path(ZINT_INCLUDE_DIR zint.h REQUIRED)
find_library(ZINT_LIBRARY zint REQUIRED)
add_library(tillport_zint INTERFACE)
target_include_directories(tillport_zint INTERFACE ${ZINT_INCLUDE_DIR})
target_link_libraries(tillport_zint INTERFACE ${ZINT_LIBRARY})
pkg_check_modules(LIBMTP REQUIRED IMPORTED_TARGET libmtp)

# libsystemd's sd_notify tells systemd when the service listens (a unit of
# Type=notify). AUTO uses it when present; the package asks for ON, since
# its unit would wait in vain for a service built without it.
set(TILLPORT_SYSTEMD AUTO CACHE STRING "Tell systemd when the service is ready: AUTO, ON or OFF")
set(TILLPORT_HAVE_SYSTEMD OFF)
if(NOT WIN32 AND NOT TILLPORT_SYSTEMD STREQUAL "OFF")
  if(TILLPORT_SYSTEMD STREQUAL "ON")
    pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  else()
    pkg_check_modules(LIBSYSTEMD IMPORTED_TARGET libsystemd)
  endif()
  if(LIBSYSTEMD_FOUND)
    set(TILLPORT_HAVE_SYSTEMD ON)
  endif()
endif()

if(NOT TILLPORT_FUZZ)
  find_package(spdlog REQUIRED)
  find_package(fmt REQUIRED)
  # libcups: the CUPS printing plugin (not part of a Windows build).
  if(NOT WIN32)
    find_package(Cups 2.2 REQUIRED)
  endif()
endif()

# stb_image ships as a header only (libstb-dev).
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
find_program(MSGFMT msgfmt REQUIRED)

# iso-codes' table of currencies, read at build time only.
find_file(ISO_4217_JSON iso_4217.json PATHS /usr/share/iso-codes/json NO_DEFAULT_PATH REQUIRED)

# Boost.Stacktrace through its basic back end: raw addresses and the names
# of the dynamic symbol table. Its libbacktrace back end names files and
# lines, but keeps the program's whole debug information (~100 MB) for the
# life of each thread that writes a trace (base/error.h).
find_library(BOOST_STACKTRACE_BASIC_LIB boost_stacktrace_basic REQUIRED)
add_library(tillport_stacktrace INTERFACE)
target_compile_definitions(tillport_stacktrace INTERFACE BOOST_STACKTRACE_LINK)
target_link_libraries(tillport_stacktrace INTERFACE Boost::boost ${BOOST_STACKTRACE_BASIC_LIB}
  ${CMAKE_DL_LIBS})
