tillport_fuzz_target(layout_fuzz
  SOURCES
    ${src}/receipt_layout/format_value.cc
    ${src}/receipt_layout/image.cc
    ${src}/receipt_layout/image_cache.cc
    ${src}/receipt_layout/layout.cc
    ${src}/receipt_layout/serializer.cc
    ${src}/receipt_layout/style_stack.cc
    ${src}/receipt_layout/text.cc
    ${src}/receipt_layout/xml.cc
  LIBS EXPAT::EXPAT OpenSSL::Crypto ICU::uc ICU::data)
target_include_directories(layout_fuzz PRIVATE ${STB_INCLUDE_DIR})
