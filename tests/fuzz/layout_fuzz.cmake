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
# The image bounds, scaled down 256 times in the same proportions: at the
# service's own bounds a few bytes of image header make the decoder fill
# tens of megabytes, and the fuzzer spent nearly all its time there instead
# of in the markup. The limits themselves stay reachable.
target_compile_definitions(layout_fuzz PRIVATE
  TILLPORT_MAX_IMAGE_PIXELS=262144           # 512 x 512 (service: 4096 x 16384)
  TILLPORT_MAX_IMAGE_DECODE_BYTES=524288     # 2 bytes a pixel (service: 128 MiB)
  TILLPORT_DEFAULT_IMAGE_CACHE_BYTES=131072) # a quarter of that (service: 32 MiB)
