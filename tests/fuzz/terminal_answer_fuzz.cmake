# The payment terminal's answer parser and checks alone: no port, no logging.
tillport_fuzz_target(terminal_answer_fuzz SOURCES ${src}/payment_terminal/message.cc
  ${src}/device/log.cc)
