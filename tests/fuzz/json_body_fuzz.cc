// Feeds arbitrary text to the request body's parse (parse_json_body) and
// to the JSON library's own ordered parse: both must accept the same texts
// and build the same tree (order and duplicates included); a text nested
// deeper than the bound must be refused. Any other outcome, a crash or a
// hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_depth.h"
#include "core/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = tillport::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool too_deep = tillport::json_depth(text) > http::kMaxJsonDepth;
  bool accepted = false;
  std::string ours;
  try {
    ours = http::parse_json_body(text).dump();
    accepted = true;
  } catch (const http::HttpError& e) {
    if (e.status() != 400) __builtin_trap();
  }
  if (too_deep) {
    if (accepted) __builtin_trap();
    return 0;
  }
  bool library_accepted = false;
  std::string theirs;
  try {
    theirs = http::Json::parse(text).dump();
    library_accepted = true;
  } catch (const http::Json::exception&) {
  }
  if (accepted != library_accepted || ours != theirs) __builtin_trap();
  return 0;
}
