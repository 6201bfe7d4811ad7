tillport_fuzz_target(escpos_fuzz
  SOURCES
    ${src}/escpos/barcode.cc
    ${src}/escpos/code_pages.cc
    ${src}/escpos/commands.cc
    ${src}/escpos/escpos_printer.cc
    ${src}/escpos/profile.cc
    ${src}/escpos/qr.cc
    ${src}/escpos/raster.cc
  LIBS ICU::uc ICU::i18n ICU::data PkgConfig::QRENCODE)
