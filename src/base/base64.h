// Base64 (the standard alphabet of RFC 4648) as clients send documents and
// images: lenient about what surrounds the data, strict about its end.
#pragma once

#include <string>
#include <string_view>

namespace tillport::base64 {

// Decodes base64 text. Characters outside the alphabet (spaces, line
// breaks...) are skipped, and so is a "=" that cannot be padding; the data
// ends at the padding that completes a group of four, and whatever follows
// is ignored. Throws tillport::Error when the data characters end with an
// incomplete group that lacks its padding ("incorrect padding").
std::string decode(std::string_view text);

// The Base64 text of `bytes`, padded, without line breaks.
std::string encode(std::string_view bytes);

// Whether `text` is Base64 and nothing else: alphabet characters in whole
// groups of four, "=" only as the padding of the last group, line breaks,
// tabs and blanks allowed between them. Data that decode() would accept
// only by skipping what is not Base64 (a file's bytes, a sentence) is not.
bool is_base64(std::string_view text);

}  // namespace tillport::base64
