# The Toledo scale's frame reader and answer grammar: no serial line, no
# driver.
tillport_fuzz_target(toledo_fuzz SOURCES ${src}/plugins/scale_protocols/toledo_answer.cc)
