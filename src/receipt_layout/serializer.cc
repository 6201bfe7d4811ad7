#include "receipt_layout/serializer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.h"
#include "receipt_layout/bounds.h"
#include "receipt_layout/format_value.h"
#include "receipt_layout/text.h"

namespace tillport::receipt_layout {

namespace {

constexpr std::string_view kLineFeed = "\n";
constexpr std::string_view kSpace = " ";

}  // namespace

XmlSerializer::XmlSerializer(Printer& printer) : printer_(printer) {}

void XmlSerializer::start_block(const StyleStack* style) {
  if (dirty_) {
    printer_.raw(kLineFeed);
    dirty_ = false;
  }
  stack_.push_back(Entity::kBlock);
  if (style != nullptr) printer_.raw(style->to_escpos());
}

void XmlSerializer::start_inline(const StyleStack* style) {
  stack_.push_back(Entity::kInline);
  if (dirty_) printer_.raw(kSpace);
  if (style != nullptr) printer_.raw(style->to_escpos());
}

void XmlSerializer::end_entity() {
  if (stack_.back() == Entity::kBlock && dirty_) {
    printer_.raw(kLineFeed);
    dirty_ = false;
  }
  if (stack_.size() > 1) stack_.pop_back();
}

void XmlSerializer::text(std::string_view text) {
  if (text.empty()) return;
  const std::string cleaned = strclean(text);
  if (cleaned.empty()) return;
  dirty_ = true;
  printer_.text(cleaned);
}

void XmlSerializer::pre(std::string_view text) {
  if (text.empty()) return;
  printer_.text(text);
  dirty_ = true;
}

void XmlSerializer::linebreak() {
  dirty_ = false;
  printer_.raw(kLineFeed);
}

void XmlSerializer::style(const StyleStack& style) { printer_.raw(style.to_escpos()); }

void XmlSerializer::raw(std::string_view bytes) { printer_.raw(bytes); }

void XmlSerializer::prefix(std::string_view text) {
  if (!text.empty()) printer_.text(text);
}

XmlLineSerializer::XmlLineSerializer(std::int64_t indent, std::int64_t tabwidth, std::int64_t width,
                                     double ratio)
    : indent_(indent), tabwidth_(tabwidth) {
  if (!std::isfinite(ratio)) throw Error("line-ratio is not a finite number");
  if (width > kMaxColumns) {
    throw Error("line width beyond " + std::to_string(kMaxColumns) +
                " columns: " + std::to_string(width));
  }
  std::int64_t indentation = 0;
  if (__builtin_mul_overflow(indent, tabwidth, &indentation) || indentation > kMaxColumns ||
      indentation < -kMaxColumns) {
    throw Error("line indentation beyond " + std::to_string(kMaxColumns) + " columns");
  }
  width_ = std::max<std::int64_t>(0, width - indentation);
  // Only a ratio outside [0, 1] takes the product beyond the width; within
  // +-2^53 every such value acts the same, since no column text is longer.
  constexpr double kLimit = 9007199254740992.0;
  lwidth_ = static_cast<std::int64_t>(
      std::clamp(std::trunc(static_cast<double>(width_) * ratio), -kLimit, kLimit));
  rwidth_ = std::max<std::int64_t>(0, width_ - lwidth_);
}

void XmlLineSerializer::add(std::string_view raw) {
  // Measured as printed: the encoder composes accents with their letters.
  const std::string text = detail::to_nfc(raw);
  std::string& buffer = left_ ? lbuffer_ : rbuffer_;
  std::int64_t& used = left_ ? clwidth_ : crwidth_;
  const std::int64_t room = (left_ ? lwidth_ : rwidth_) - used;
  if (room <= 0) return;
  const std::size_t bytes = detail::char_prefix_bytes(text, static_cast<std::size_t>(room));
  buffer.append(text.substr(0, bytes));
  used += static_cast<std::int64_t>(detail::char_count(text.substr(0, bytes)));
}

void XmlLineSerializer::start_block(const StyleStack* style) { start_inline(style); }

void XmlLineSerializer::start_inline(const StyleStack*) {
  if (!(left_ ? lbuffer_ : rbuffer_).empty()) add(kSpace);
}

void XmlLineSerializer::text(std::string_view text) {
  const std::string cleaned = strclean(text);
  if (!cleaned.empty()) add(cleaned);
}

void XmlLineSerializer::pre(std::string_view text) {
  if (!text.empty()) add(text);
}

std::string XmlLineSerializer::get_line() const {
  const std::int64_t indentation = std::max<std::int64_t>(0, indent_ * tabwidth_);
  const std::int64_t padding = std::max<std::int64_t>(0, width_ - clwidth_ - crwidth_);
  std::string line(static_cast<std::size_t>(indentation), ' ');
  line += lbuffer_;
  line.append(static_cast<std::size_t>(padding), ' ');
  line += rbuffer_;
  return line;
}

}  // namespace tillport::receipt_layout
