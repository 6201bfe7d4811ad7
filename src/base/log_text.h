// Text from outside the service, made fit for a log line.
//
// Whatever a client sends (a receipt's attribute, a display's text, a JSON
// body, a path, a header), a device answers or a file is named may hold a
// line break: written as it stands it starts a line of its own in the log,
// one that reads like the service's ("ERROR:tillport:..."). And it may be
// megabytes long. Every such text goes into a log line, and into the
// message of an error that will be logged, through loggable():
//
// - line feed, carriage return and tab become \n, \r and \t; any other
//   control character (C0, DEL, the C1 controls U+0080 to U+009F) and every
//   byte that is not part of well-formed UTF-8 becomes \xHH, one per byte;
//   the line and paragraph separators U+2028, U+2029 and the bidirectional
//   overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which turn
//   or reorder what a reader sees, become \u{HHHH}. Everything else, other
//   UTF-8 characters and backslashes included, stays: what loggable() gives
//   is left as it stands when made loggable again (within the bound), so a
//   line built of loggable parts may go through it once more.
// - A text longer than `limit` bytes (kLogTextLimit unless told) is cut at
//   the last whole character within that many bytes of the input and
//   followed by "... (N bytes)", N the length of the whole text. The result
//   is therefore at most 4 * limit + 32 bytes long, whatever comes in.
//
// Pure function: any thread, never throws but for memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tillport::text {

// The bytes of outside text a log line quotes at most, by default: enough
// for a path, a header, an attribute value or a display's lines, far less
// than a receipt.
inline constexpr std::size_t kLogTextLimit = 256;

std::string loggable(std::string_view outside, std::size_t limit = kLogTextLimit);

}  // namespace tillport::text
