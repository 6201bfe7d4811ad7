// Limits that keep one receipt job within bounded time and memory whatever
// markup a client sends. Each is far beyond what a real receipt needs; a
// document that goes past one fails its job with a tillport::Error naming
// the limit, before anything large is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tillport::receipt_layout {

// Largest column count a job may use: a `width` (absolute value), the
// width a `line` or `hr` measures, an `indent` or `tabwidth` (absolute
// value), the indentation `indent` x `tabwidth` of a line, the padding of a
// list prefix and a `value-width`. Real printers have 32 to 80 columns.
inline constexpr std::int64_t kMaxColumns = 4096;

// Most decimals a `value-decimals` may ask for; a double's exact value has
// no more than 1074 significant decimals after the point.
inline constexpr std::int64_t kMaxDecimals = 4096;

// Longest formatted number (before its symbol), in bytes: guards against a
// long thousands separator repeated between every group of digits.
inline constexpr std::size_t kMaxValueBytes = 64 * 1024;

// Deepest element nesting of a document (the root is level 1). The
// renderer recurses once per level.
inline constexpr int kMaxDepth = 256;

// Most elements in one document.
inline constexpr std::size_t kMaxElements = 100'000;

// The three image bounds below may be lowered by a build for fuzzing
// (compile definitions TILLPORT_MAX_IMAGE_PIXELS and so on), which then
// explores the markup instead of decoding images of hundreds of megabytes;
// every limit stays reachable there.
#ifndef TILLPORT_MAX_IMAGE_PIXELS
#define TILLPORT_MAX_IMAGE_PIXELS (std::int64_t{4096} * 16384)
#endif
#ifndef TILLPORT_MAX_IMAGE_DECODE_BYTES
#define TILLPORT_MAX_IMAGE_DECODE_BYTES (std::int64_t{128} * 1024 * 1024)
#endif
#ifndef TILLPORT_DEFAULT_IMAGE_CACHE_BYTES
#define TILLPORT_DEFAULT_IMAGE_CACHE_BYTES (std::size_t{32} * 1024 * 1024)
#endif

// Largest image accepted, in pixels (width x height), checked from the
// image header before any pixel is decoded.
inline constexpr std::int64_t kMaxImagePixels = TILLPORT_MAX_IMAGE_PIXELS;

// Most bytes the image decoder may hold for one image's pixels: width x
// height x channels x bytes per channel as the header announces them (nine
// bytes a pixel for a GIF, whose decoder keeps a canvas, a background and a
// history). Peak memory during a decode is about twice this. Grey images of
// kMaxImagePixels still fit; colour images may be a little smaller.
inline constexpr std::int64_t kMaxImageDecodeBytes = TILLPORT_MAX_IMAGE_DECODE_BYTES;

// Default bound of the process-wide image cache, in decoded bytes.
inline constexpr std::size_t kDefaultImageCacheBytes = TILLPORT_DEFAULT_IMAGE_CACHE_BYTES;

}  // namespace tillport::receipt_layout
