# The libraries of a Windows build: static MinGW builds made by
# scripts/build-windows-libs (named by the file it prints, passed as
# TILLPORT_WINDOWS_LIBS), the header-only ones from the Linux packages,
# zlib from Debian's libz-mingw-w64-dev. Each is given the target name the
# Linux build finds, so src/ links the same names on both systems.
if(NOT TILLPORT_WINDOWS_LIBS)
  message(FATAL_ERROR "A Windows build needs -DTILLPORT_WINDOWS_LIBS=<the file printed by "
                      "scripts/build-windows-libs>")
endif()
include(${TILLPORT_WINDOWS_LIBS})
# The toolchain file has already read the list: libraries are searched
# only in the MinGW sysroot and these folders.
list(APPEND CMAKE_FIND_ROOT_PATH ${TILLPORT_WINDOWS_PREFIXES})
# Nothing found in them is cached (NO_CACHE): another set of libraries,
# passed to the same build tree, is looked up afresh.

find_package(Threads REQUIRED)
# MinGW declares localtime_r and gmtime_r only when asked, and names
# timegm (struct tm in UTC to time_t) by the C runtime's _mkgmtime.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS timegm=_mkgmtime)

# One static library, found in the built prefixes, under an imported name.
function(tillport_windows_library target header)
  cmake_parse_arguments(arg "" "" "NAMES;LINK;DEFINES;SUFFIXES" ${ARGN})
  string(MAKE_C_IDENTIFIER ${target} id)
  find_path(${id}_INCLUDE ${header} PATH_SUFFIXES ${arg_SUFFIXES} NO_CACHE REQUIRED)
  set(libs)
  foreach(name IN LISTS arg_NAMES)
    find_library(${id}_${name}_LIB NAMES lib${name}.a ${name} NO_CACHE REQUIRED)
    list(APPEND libs ${${id}_${name}_LIB})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${${id}_INCLUDE})
  target_link_libraries(${target} INTERFACE ${libs} ${arg_LINK})
  if(arg_DEFINES)
    target_compile_definitions(${target} INTERFACE ${arg_DEFINES})
  endif()
endfunction()

find_library(TILLPORT_MINGW_ZLIB libz.a NO_CACHE REQUIRED)

tillport_windows_library(Boost::boost boost/version.hpp
  LINK ws2_32 mswsock
  # Asio's Windows headers want to know the oldest Windows they run on.
  DEFINES _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
tillport_windows_library(OpenSSL::Crypto openssl/evp.h NAMES crypto LINK ws2_32 crypt32 bcrypt)
tillport_windows_library(OpenSSL::SSL openssl/ssl.h NAMES ssl LINK OpenSSL::Crypto)
tillport_windows_library(nlohmann_json::nlohmann_json nlohmann/json.hpp)
tillport_windows_library(EXPAT::EXPAT expat.h NAMES expat DEFINES XML_STATIC)
# ICU's static data library carries only the data the service uses. The
# three static libraries refer to each other, so each name links all three
# as one group, in whatever order the targets come on the command line.
find_path(TILLPORT_ICU_INCLUDE unicode/utypes.h NO_CACHE REQUIRED)
foreach(part sicuin sicuuc sicudt)
  find_library(TILLPORT_ICU_${part} lib${part}.a NO_CACHE REQUIRED)
endforeach()
foreach(target ICU::data ICU::uc ICU::i18n)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${TILLPORT_ICU_INCLUDE})
  target_compile_definitions(${target} INTERFACE U_STATIC_IMPLEMENTATION)
  target_link_libraries(${target} INTERFACE
    "$<LINK_GROUP:RESCAN,${TILLPORT_ICU_sicuin},${TILLPORT_ICU_sicuuc},${TILLPORT_ICU_sicudt}>")
endforeach()
tillport_windows_library(PkgConfig::QRENCODE qrencode.h NAMES qrencode)
tillport_windows_library(PkgConfig::LIBUSB libusb.h NAMES usb-1.0 SUFFIXES libusb-1.0)
tillport_windows_library(Freetype::Freetype ft2build.h NAMES freetype SUFFIXES freetype2
  LINK ${TILLPORT_MINGW_ZLIB})
tillport_windows_library(PNG::PNG png.h NAMES png16 LINK ${TILLPORT_MINGW_ZLIB})
tillport_windows_library(tillport_zint zint.h NAMES zint-static)
# spdlog and fmt as header-only libraries: Debian ships their headers, and
# compiled libraries only for Linux.
tillport_windows_library(fmt::fmt fmt/format.h DEFINES FMT_HEADER_ONLY)
tillport_windows_library(spdlog::spdlog spdlog/spdlog.h LINK fmt::fmt)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb NO_CACHE REQUIRED)
# Boost.Stacktrace header-only on its Windows debugger-engine back end.
add_library(tillport_stacktrace INTERFACE)
target_link_libraries(tillport_stacktrace INTERFACE Boost::boost dbgeng ole32)
if(TILLPORT_TESTS OR TILLPORT_WINDOWS_TESTS)
  tillport_windows_library(GTest::gtest gtest/gtest.h NAMES gtest)
  tillport_windows_library(GTest::gtest_main gtest/gtest.h NAMES gtest_main LINK GTest::gtest)
  tillport_windows_library(GTest::gmock gmock/gmock.h NAMES gmock LINK GTest::gtest)
endif()

# No systemd on Windows: the service control manager is told instead.
set(TILLPORT_HAVE_SYSTEMD OFF)

# Build-time tools and data from the build machine.
find_program(MSGFMT msgfmt REQUIRED)
find_file(ISO_4217_JSON iso_4217.json PATHS /usr/share/iso-codes/json NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
