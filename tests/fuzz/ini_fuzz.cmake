# The INI reader alone: no logging, no HTTP.
tillport_fuzz_target(ini_fuzz SOURCES ${src}/core/config.cc)
