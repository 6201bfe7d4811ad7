# The INI reader alone: no logging, no HTTP (with the POSIX file of the
# places a configuration is looked for, which config.cc names).
tillport_fuzz_target(ini_fuzz SOURCES ${src}/core/config.cc ${src}/core/config_posix.cc)
