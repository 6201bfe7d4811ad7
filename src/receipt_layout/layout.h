// Rendering of one receipt document onto a printer.
//
// The markup is an HTML-like XML vocabulary (tag names case-sensitive):
//   blocks   p div section article receipt header footer li h1-h5
//   inlines  span em b left right
//   value (a number formatted by the value-* styles), line (a two-column
//   line of its left and right children), ul / ol (bullets or numbers per
//   li), pre, hr, br, img (a base64 "data:" source), barcode (needs
//   `encoding`), qr, cut, partialcut, cashdraw.
// Every attribute of every element is a style on the style stack for the
// element's scope (style_stack.h). Any other tag prints nothing of its own
// text or subtree; its tail still prints.
//
// Three attributes of the root count with these exact values only:
//   sheet="slip"            slip paper, and the document's cut becomes FF;
//   open-cashdrawer="true"  pulses on pin 2 then pin 5 after the content;
//   cut="true"              a full cut (roll) or FF (slip) at the very end.
#pragma once

#include <memory>
#include <string_view>

#include "receipt_layout/image.h"
#include "receipt_layout/printer.h"
#include "receipt_layout/serializer.h"
#include "receipt_layout/style_stack.h"
#include "receipt_layout/xml.h"

namespace tillport::receipt_layout {

// ESC c 0 n, select paper type for printing: roll paper or slip.
inline constexpr std::string_view kPaperRoll = "\x1b\x63\x30\x01";
inline constexpr std::string_view kPaperSlip = "\x1b\x63\x30\x04";
// FF in slip mode: print and eject the sheet.
inline constexpr std::string_view kFormFeed = "\x0c";

// One receipt job. Immutable once built: format() may be called from any
// one thread at a time per printer (each call makes its own style stack
// and serializer).
class Layout {
 public:
  // Parses `text` (UTF-8) strictly. Throws tillport::Error when it is not a
  // well-formed document or goes past the parser's bounds (xml.h).
  explicit Layout(std::string_view text);

  // Renders the whole document: the paper-type command, the default style
  // commands, the root element, then the drawer pulses and the document's
  // cut as the root asks. Sends nothing else (no initialisation, no final
  // line feed). Warnings of invalid style values go to `warn`.
  //
  // Throws on the first failure, at the element concerned: a style value
  // that does not convert or lies beyond bounds.h, a `value` text that is
  // not a number, a `qr` `ec`, `size` or `model` that is not a whole
  // number, image data that cannot be decoded, or an error of `printer`.
  // Output already sent stays sent; the rest of the document, the pulses
  // and the cut do not happen.
  void format(Printer& printer, const WarningSink& warn = {}) const;

  // Renders `element` and its subtree into `serializer`, keeping `style` in
  // step; `indent` is the list nesting level. Printer-side elements (img,
  // barcode, qr, cut, partialcut, cashdraw) act on `printer` at once. The
  // style stack is left as it was found, also when this throws.
  void print_elem(StyleStack& style, Serializer& serializer, const xml::Element& element,
                  Printer& printer, int indent = 0) const;

  // The decoded image of an `img` source, through the process-wide cache
  // (image_cache.h).
  static std::shared_ptr<const Image> get_base64_image(std::string_view src);

  const xml::Element& root() const { return root_; }
  bool slip_sheet_mode() const { return slip_sheet_mode_; }
  bool open_cashdrawer() const { return open_cashdrawer_; }

 private:
  void print_children(StyleStack& style, Serializer& serializer, const xml::Element& element,
                      Printer& printer) const;
  void print_line(StyleStack& style, Serializer& serializer, const xml::Element& element,
                  Printer& printer, int indent) const;
  void print_list(StyleStack& style, Serializer& serializer, const xml::Element& element,
                  Printer& printer, int indent) const;
  void print_qr(StyleStack& style, Serializer& serializer, const xml::Element& element,
                Printer& printer) const;

  xml::Element root_;
  bool slip_sheet_mode_;
  bool open_cashdrawer_;
};

}  // namespace tillport::receipt_layout
