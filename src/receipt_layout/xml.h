// The receipt markup as an element tree in the text-and-tail model.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillport::receipt_layout::xml {

// One element. `text` is the character data before the first child (or all
// of it when there is none), `tail` the character data after the element's
// end tag up to the next tag of its parent. Whitespace is kept; CDATA
// sections and entity references are merged into the text around them;
// comments and processing instructions leave no trace.
struct Element {
  std::string tag;
  // In document order; names are unique (the parser refuses duplicates).
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::string tail;
  std::vector<Element> children;

  // The value of attribute `name`, or null when the element has none.
  const std::string* attribute(std::string_view name) const;
};

// Parses `text`, UTF-8 whatever an XML declaration says, as one well-formed
// XML document and returns its root element. Throws tillport::Error, with
// the line and column where known, when the document is not well-formed
// (undefined entities, two roots, text after the root, bad UTF-8...), when
// it declares an external entity or an external DTD (never loaded), when an
// entity expansion grows past expat's amplification guard, or when it nests
// deeper than kMaxDepth or holds more than kMaxElements elements
// (bounds.h). Safe to call from any thread.
Element parse(std::string_view text);

}  // namespace tillport::receipt_layout::xml
