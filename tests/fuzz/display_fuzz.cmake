tillport_fuzz_target(display_fuzz
  SOURCES
    ${src}/customer_display/ascii.cc
    ${src}/customer_display/driver.cc
    ${src}/customer_display/model.cc
    ${src}/customer_display/model_registry.cc
    ${src}/customer_display/models.cc
    ${src}/device/driver_status.cc
    ${src}/device/log.cc
    ${src}/device/numbers.cc
    ${src}/device/operation_port.cc
    ${src}/device/ports.cc
  LIBS ICU::uc ICU::i18n ICU::data)
