#include "receipt_layout/layout.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log_text.h"
#include "receipt_layout/bounds.h"
#include "receipt_layout/format_value.h"
#include "receipt_layout/image_cache.h"
#include "receipt_layout/text.h"

namespace tillport::receipt_layout {

namespace {

enum class Group {
  kBlock,
  kInline,
  kValue,
  kLine,
  kUnorderedList,
  kOrderedList,
  kPre,
  kRule,
  kBreak,
  kImage,
  kBarcode,
  kQr,
  kCut,
  kPartialCut,
  kCashdraw,
  kOther,
};

Group group_of(std::string_view tag) {
  static constexpr std::pair<std::string_view, Group> kGroups[] = {
      {"p", Group::kBlock},           {"div", Group::kBlock},
      {"section", Group::kBlock},     {"article", Group::kBlock},
      {"receipt", Group::kBlock},     {"header", Group::kBlock},
      {"footer", Group::kBlock},      {"li", Group::kBlock},
      {"h1", Group::kBlock},          {"h2", Group::kBlock},
      {"h3", Group::kBlock},          {"h4", Group::kBlock},
      {"h5", Group::kBlock},          {"span", Group::kInline},
      {"em", Group::kInline},         {"b", Group::kInline},
      {"left", Group::kInline},       {"right", Group::kInline},
      {"value", Group::kValue},       {"line", Group::kLine},
      {"ul", Group::kUnorderedList},  {"ol", Group::kOrderedList},
      {"pre", Group::kPre},           {"hr", Group::kRule},
      {"br", Group::kBreak},          {"img", Group::kImage},
      {"barcode", Group::kBarcode},   {"qr", Group::kQr},
      {"cut", Group::kCut},           {"partialcut", Group::kPartialCut},
      {"cashdraw", Group::kCashdraw},
  };
  for (const auto& [name, group] : kGroups) {
    if (name == tag) return group;
  }
  return Group::kOther;
}

// Styles a tag sets on its level before its own attributes.
const StyleMap* tag_defaults(std::string_view tag) {
  static const StyleMap kH1 = {{"bold", "on"}, {"size", "double"}};
  static const StyleMap kH2 = {{"size", "double"}};
  static const StyleMap kH3 = {{"bold", "on"}, {"size", "double-height"}};
  static const StyleMap kH4 = {{"size", "double-height"}};
  static const StyleMap kH5 = {{"bold", "on"}};
  static const StyleMap kEm = {{"font", "b"}};
  static const StyleMap kB = {{"bold", "on"}};
  if (tag == "h1") return &kH1;
  if (tag == "h2") return &kH2;
  if (tag == "h3") return &kH3;
  if (tag == "h4") return &kH4;
  if (tag == "h5") return &kH5;
  if (tag == "em") return &kEm;
  if (tag == "b") return &kB;
  return nullptr;
}

// Pops the element's style level however print_elem leaves.
class LevelGuard {
 public:
  explicit LevelGuard(StyleStack& style) : style_(style) { style_.push(); }
  ~LevelGuard() { style_.pop(); }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  StyleStack& style_;
};

// The columns a `line` or `hr` spans: the width in force, halved (rounded
// down) for double-width sizes.
std::int64_t measured_width(const StyleStack& style) {
  std::int64_t width = style.get_int("width");
  const std::string size = style.get_text("size");
  if (size == "double" || size == "double-width") {
    width = width >= 0 ? width / 2 : -((1 - width) / 2);
  }
  if (width > kMaxColumns) {
    throw Error("width beyond " + std::to_string(kMaxColumns) +
                " columns: " + std::to_string(width));
  }
  return width;
}

// Spaces that indent a list prefix at nesting `level`.
std::string list_indentation(const StyleStack& style, int level) {
  const std::int64_t spaces = std::int64_t{level} * style.get_int("tabwidth");
  if (spaces > kMaxColumns || spaces < -kMaxColumns) {
    throw Error("list indentation beyond " + std::to_string(kMaxColumns) + " columns");
  }
  return std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, spaces)), ' ');
}

int qr_argument(const xml::Element& element, std::string_view name, int fallback) {
  const std::string* text = element.attribute(name);
  if (text == nullptr) return fallback;
  const std::optional<std::int64_t> value = detail::parse_whole(*text);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    throw Error("qr attribute " + std::string(name) +
                " is not a whole number: " + tillport::text::loggable(*text));
  }
  return static_cast<int>(*value);
}

bool present_and_set(const xml::Element& element, std::string_view name) {
  const std::string* text = element.attribute(name);
  return text != nullptr && !text->empty();
}

bool root_says(const xml::Element& root, std::string_view name, std::string_view value) {
  const std::string* text = root.attribute(name);
  return text != nullptr && *text == value;
}

}  // namespace

Layout::Layout(std::string_view text)
    : root_(xml::parse(text)),
      slip_sheet_mode_(root_says(root_, "sheet", "slip")),
      open_cashdrawer_(root_says(root_, "open-cashdrawer", "true")) {}

void Layout::format(Printer& printer, const WarningSink& warn) const {
  StyleStack style(printer, warn);
  XmlSerializer serializer(printer);
  printer.raw(slip_sheet_mode_ ? kPaperSlip : kPaperRoll);
  printer.raw(style.to_escpos());
  print_elem(style, serializer, root_, printer, 0);
  if (open_cashdrawer_) {
    printer.cashdraw(2);
    printer.cashdraw(5);
  }
  if (root_says(root_, "cut", "true")) {
    if (slip_sheet_mode_) {
      printer.raw(kFormFeed);
    } else {
      printer.cut(false);
    }
  }
}

std::shared_ptr<const Image> Layout::get_base64_image(std::string_view src) {
  return ImageCache::instance().get(src);
}

void Layout::print_elem(StyleStack& style, Serializer& serializer, const xml::Element& element,
                        Printer& printer, int indent) const {
  LevelGuard level(style);
  if (const StyleMap* defaults = tag_defaults(element.tag)) style.set(*defaults);
  style.set(element.attributes);

  switch (group_of(element.tag)) {
    case Group::kBlock:
      serializer.start_block(&style);
      print_children(style, serializer, element, printer);
      break;
    case Group::kInline:
      serializer.start_inline(&style);
      print_children(style, serializer, element, printer);
      break;
    case Group::kValue:
      serializer.start_inline(&style);
      serializer.pre(format_value(
          element.text, style.get_int("value-decimals"), style.get_int("value-width"),
          style.get_text("value-decimals-separator"), style.get_text("value-thousands-separator"),
          style.get_text("value-autoint") == "on", style.get_text("value-symbol"),
          style.get_text("value-symbol-position")));
      serializer.end_entity();
      break;
    case Group::kLine:
      print_line(style, serializer, element, printer, indent);
      break;
    case Group::kUnorderedList:
    case Group::kOrderedList:
      print_list(style, serializer, element, printer, indent);
      break;
    case Group::kPre:
      serializer.start_block(&style);
      serializer.pre(element.text);
      serializer.end_entity();
      break;
    case Group::kRule: {
      const std::int64_t width = measured_width(style);
      std::string rule;
      rule.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, width)) * 3);
      for (std::int64_t i = 0; i < width; ++i) rule += "\u2500";
      serializer.start_block(&style);
      serializer.text(rule);
      serializer.end_entity();
      break;
    }
    case Group::kBreak:
      serializer.linebreak();
      break;
    case Group::kImage:
      if (const std::string* src = element.attribute("src");
          src != nullptr && src->find("data:") != std::string::npos) {
        printer.image(*get_base64_image(*src));
      }
      break;
    case Group::kBarcode:
      if (const std::string* encoding = element.attribute("encoding")) {
        serializer.start_block(&style);
        printer.barcode(strclean(element.text), *encoding);
        serializer.end_entity();
      }
      break;
    case Group::kQr:
      print_qr(style, serializer, element, printer);
      break;
    case Group::kCut:
      printer.cut(false);
      break;
    case Group::kPartialCut:
      printer.cut(true);
      break;
    case Group::kCashdraw:
      printer.cashdraw(2);
      printer.cashdraw(5);
      break;
    case Group::kOther:
      break;
  }
}

// The body of a block or inline element, after its start: its text, then
// each child followed by the child's tail as an inline entity of this
// element's style; then the element's end.
void Layout::print_children(StyleStack& style, Serializer& serializer, const xml::Element& element,
                            Printer& printer) const {
  serializer.text(element.text);
  for (const xml::Element& child : element.children) {
    print_elem(style, serializer, child, printer);
    serializer.start_inline(&style);
    serializer.text(child.tail);
    serializer.end_entity();
  }
  serializer.end_entity();
}

void Layout::print_line(StyleStack& style, Serializer& serializer, const xml::Element& element,
                        Printer& printer, int indent) const {
  XmlLineSerializer line(style.get_int("indent") + indent, style.get_int("tabwidth"),
                         measured_width(style), style.get_double("line-ratio"));
  serializer.start_block(&style);
  for (const xml::Element& child : element.children) {
    if (child.tag == "left") {
      print_elem(style, line, child, printer);
    } else if (child.tag == "right") {
      line.start_right();
      print_elem(style, line, child, printer);
    }
  }
  serializer.pre(line.get_line());
  serializer.end_entity();
}

void Layout::print_list(StyleStack& style, Serializer& serializer, const xml::Element& element,
                        Printer& printer, int indent) const {
  const bool ordered = element.tag == "ol";
  serializer.start_block(&style);
  const std::string bullet = ordered ? std::string() : style.get_text("bullet");
  const std::size_t number_width = std::to_string(element.children.size()).size() + 2;
  int number = 0;
  for (const xml::Element& child : element.children) {
    if (child.tag == "li") {
      std::string prefix = list_indentation(style, indent);
      if (ordered) {
        std::string label = std::to_string(++number) + ")";
        label.resize(std::max(label.size(), number_width), ' ');
        prefix += ' ';
        prefix += label;
      } else {
        prefix += bullet;
      }
      serializer.style(style);
      serializer.prefix(prefix);
    }
    print_elem(style, serializer, child, printer, indent + 1);
  }
  serializer.end_entity();
}

void Layout::print_qr(StyleStack& style, Serializer& serializer, const xml::Element& element,
                      Printer& printer) const {
  const int ec = qr_argument(element, "ec", kQrEcL);
  const int size = qr_argument(element, "size", 3);
  const int model = qr_argument(element, "model", kQrModel2);
  const bool center = present_and_set(element, "center");
  const bool native = present_and_set(element, "native");
  const std::string* impl = element.attribute("impl");
  serializer.start_block(&style);
  printer.qr(element.text, ec, size, model, native, center,
             impl != nullptr ? std::string_view(*impl) : std::string_view("bitImageRaster"));
  serializer.end_entity();
}

}  // namespace tillport::receipt_layout
