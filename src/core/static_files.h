// Files of the installation's data folders served over HTTP (the `static`
// folder and its images), safely: a request names a file by the rest of its
// path after the route's prefix, and only a regular file inside the folder
// is ever opened.
//
// A path is refused (answered 404, nothing read) when, after percent
// decoding, it is empty, absolute, holds a "." or ".." step, an empty step,
// a backslash, a colon or a NUL byte, or has a malformed percent escape; and
// when the file it names, with symbolic links resolved, lies outside the
// folder or is not a regular file. A link inside the folder that points to
// another file inside it is followed.
//
// Threads: the handlers read the file system only; any number may run at
// once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_request.h"

namespace tillport::http {

// The percent-decoded form of `text`; nothing when an escape is malformed
// ("%2", "%zz"). '+' stays as it is: this is a path, not a form.
std::optional<std::string> percent_decode(std::string_view text);

// The file that `encoded` (the part of a request path after its prefix,
// still percent-encoded) names under `root`, with symbolic links resolved;
// nothing when it is refused (above).
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view encoded);

// The content type for a file name's extension, compared without letter
// case: text types carry charset=utf-8; an unknown extension is
// application/octet-stream.
std::string content_type_for(const std::filesystem::path& file);

// A handler answering the file named by the rest of the request path after
// `prefix` under `root`, with its content type; 404 when the path is
// refused or names no file.
Handler static_files(std::filesystem::path root, std::string prefix);

}  // namespace tillport::http
