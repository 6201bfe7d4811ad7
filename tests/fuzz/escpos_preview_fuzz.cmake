tillport_fuzz_target(escpos_preview_fuzz
  SOURCES
    ${src}/escpos/code_pages.cc
    ${src}/escpos/commands.cc
    ${src}/escpos_preview/canvas.cc
    ${src}/escpos_preview/fonts.cc
    ${src}/escpos_preview/interpreter.cc
    ${src}/escpos_preview/png.cc
    ${src}/escpos_preview/symbols.cc
  LIBS ICU::uc ICU::i18n ICU::data Freetype::Freetype PNG::PNG tillport_zint PkgConfig::QRENCODE)
