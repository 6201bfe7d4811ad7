#include "receipt_layout/style_stack.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/log_text.h"
#include "receipt_layout/bounds.h"
#include "receipt_layout/text.h"

namespace tillport::receipt_layout {

namespace {

using namespace std::string_view_literals;

struct CommandValue {
  std::string_view value;
  std::string_view bytes;
};

struct CommandStyle {
  std::string_view name;
  int rank;
  std::vector<CommandValue> values;
};

// The command styles in declaration order. The rank orders the commands in
// to_escpos(); styles of equal rank keep this order.
const std::vector<CommandStyle>& command_table() {
  static const std::vector<CommandStyle> table = {
      {"align",
       1,
       {{"left", "\x1b\x61\x00"sv}, {"center", "\x1b\x61\x01"sv}, {"right", "\x1b\x61\x02"sv}}},
      {"underline",
       10,
       {{"off", "\x1b\x2d\x00"sv}, {"on", "\x1b\x2d\x01"sv}, {"double", "\x1b\x2d\x02"sv}}},
      {"bold", 10, {{"off", "\x1b\x45\x00"sv}, {"on", "\x1b\x45\x01"sv}}},
      {"font", 10, {{"a", "\x1b\x4d\x00"sv}, {"b", "\x1b\x4d\x01"sv}}},
      {"size",
       1,
       {{"normal", "\x1d\x21\x00"sv},
        {"double-height", "\x1d\x21\x01"sv},
        {"double-width", "\x1d\x21\x10"sv},
        {"double", "\x1d\x21\x11"sv}}},
      {"color", 1, {{"black", "\x1b\x72\x00"sv}, {"red", "\x1b\x72\x01"sv}}},
  };
  return table;
}

// The command styles in emission order: ascending rank, stable.
const std::vector<const CommandStyle*>& emission_order() {
  static const std::vector<const CommandStyle*> order = [] {
    std::vector<const CommandStyle*> styles;
    for (const CommandStyle& style : command_table()) styles.push_back(&style);
    std::stable_sort(
        styles.begin(), styles.end(),
        [](const CommandStyle* a, const CommandStyle* b) { return a->rank < b->rank; });
    return styles;
  }();
  return order;
}

const CommandStyle* find_command(std::string_view name) {
  for (const CommandStyle& style : command_table()) {
    if (style.name == name) return &style;
  }
  return nullptr;
}

const CommandValue* find_value(const CommandStyle& style, std::string_view value) {
  for (const CommandValue& allowed : style.values) {
    if (allowed.value == value) return &allowed;
  }
  return nullptr;
}

const StyleMap& defaults() {
  static const StyleMap map = {
      {"align", "left"},
      {"underline", "off"},
      {"bold", "off"},
      {"size", "normal"},
      {"font", "a"},
      {"color", "black"},
      {"width", "auto"},
      {"indent", "0"},
      {"tabwidth", "2"},
      {"bullet", " - "},
      {"line-ratio", "0.5"},
      {"value-decimals", "2"},
      {"value-symbol", ""},
      {"value-symbol-position", "after"},
      {"value-autoint", "off"},
      {"value-decimals-separator", "."},
      {"value-thousands-separator", ","},
      {"value-width", "0"},
  };
  return map;
}

[[noreturn]] void conversion_failed(std::string_view name, std::string_view value) {
  throw Error("cannot convert value: " + tillport::text::loggable(value) +
              " for style: " + tillport::text::loggable(name));
}

void check_bounds(std::string_view name, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value < low || value > high) {
    throw Error("value out of range: " + std::to_string(value) + " for style: " +
                std::string(name) + " (limit " + std::to_string(kMaxColumns) + ")");
  }
}

std::int64_t truncated(std::string_view name, std::string_view value) {
  const std::optional<double> number = detail::parse_decimal(value);
  if (!number || !std::isfinite(*number)) conversion_failed(name, value);
  const double whole = std::trunc(*number);
  // 2^63 is exact as a double; the range check keeps the cast defined.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) {
    throw Error("value out of range: " + tillport::text::loggable(value) +
                " for style: " + tillport::text::loggable(name));
  }
  return static_cast<std::int64_t>(whole);
}

}  // namespace

StyleStack::StyleStack(const Printer& printer, WarningSink warn)
    : printer_(printer), warn_(std::move(warn)) {
  push(defaults());
}

StyleValue StyleStack::enforce_type(std::string_view name, std::string_view value) {
  if (name == "width") {
    if (value == "auto") return std::string(value);
    const std::optional<std::int64_t> columns = detail::parse_whole(value);
    if (!columns) conversion_failed(name, value);
    check_bounds(name, *columns, -kMaxColumns, kMaxColumns);
    return *columns;
  }
  if (name == "indent" || name == "tabwidth") {
    const std::int64_t n = truncated(name, value);
    check_bounds(name, n, -kMaxColumns, kMaxColumns);
    return n;
  }
  if (name == "value-decimals") {
    const std::int64_t n = truncated(name, value);
    if (n > kMaxDecimals) {
      throw Error("value out of range: " + std::to_string(n) +
                  " for style: value-decimals (limit " + std::to_string(kMaxDecimals) + ")");
    }
    return n;
  }
  if (name == "value-width") {
    const std::int64_t n = truncated(name, value);
    check_bounds(name, n, std::numeric_limits<std::int64_t>::min(), kMaxColumns);
    return n;
  }
  if (name == "line-ratio") {
    const std::optional<double> ratio = detail::parse_decimal(value);
    if (!ratio) conversion_failed(name, value);
    return *ratio;
  }
  return std::string(value);
}

const StyleValue* StyleStack::find(std::string_view name) const {
  for (auto level = stack_.rbegin(); level != stack_.rend(); ++level) {
    if (const auto it = level->find(name); it != level->end()) return &it->second;
  }
  return nullptr;
}

std::optional<StyleValue> StyleStack::get(std::string_view name) const {
  const StyleValue* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (name == "width") {
    if (const auto* text = std::get_if<std::string>(value); text != nullptr && *text == "auto") {
      const StyleValue* font = find("font");
      const std::string_view font_name =
          font != nullptr && std::holds_alternative<std::string>(*font)
              ? std::string_view(std::get<std::string>(*font))
              : "a"sv;
      return std::int64_t{printer_.profile_columns(font_name)};
    }
  }
  return *value;
}

std::string StyleStack::get_text(std::string_view name) const {
  const StyleValue* value = find(name);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) {
    throw Error("style " + std::string(name) + " holds no text");
  }
  return std::get<std::string>(*value);
}

std::int64_t StyleStack::get_int(std::string_view name) const {
  const std::optional<StyleValue> value = get(name);
  if (!value || !std::holds_alternative<std::int64_t>(*value)) {
    throw Error("style " + std::string(name) + " holds no whole number");
  }
  return std::get<std::int64_t>(*value);
}

double StyleStack::get_double(std::string_view name) const {
  const StyleValue* value = find(name);
  if (value == nullptr || !std::holds_alternative<double>(*value)) {
    throw Error("style " + std::string(name) + " holds no number");
  }
  return std::get<double>(*value);
}

void StyleStack::push(const StyleMap& styles) {
  stack_.emplace_back();
  try {
    set(styles);
  } catch (...) {
    stack_.pop_back();
    throw;
  }
}

void StyleStack::set(const StyleMap& styles) {
  // Everything is converted before anything is written, so that a value
  // that fails leaves the level as it was.
  std::vector<std::pair<std::string_view, StyleValue>> converted;
  converted.reserve(styles.size());
  for (const auto& [name, value] : styles) {
    if (const CommandStyle* command = find_command(name);
        command != nullptr && find_value(*command, value) == nullptr) {
      if (warn_) {
        warn_("WARNING: ESC/POS PRINTING: ignoring invalid value: " +
              tillport::text::loggable(value) + " for style: " + tillport::text::loggable(name));
      }
      continue;
    }
    converted.emplace_back(name, enforce_type(name, value));
  }
  Level& top = stack_.back();
  for (auto& [name, value] : converted) {
    if (const auto it = top.find(name); it != top.end()) {
      it->second = std::move(value);
    } else {
      top.emplace(std::string(name), std::move(value));
    }
  }
}

void StyleStack::pop() {
  if (stack_.size() > 1) stack_.pop_back();
}

std::string StyleStack::to_escpos() const {
  std::string out;
  for (const CommandStyle* style : emission_order()) {
    const StyleValue* value = find(style->name);
    // Values are validated on the way in, so a command style always holds
    // one of its listed values.
    const CommandValue* command = value != nullptr && std::holds_alternative<std::string>(*value)
                                      ? find_value(*style, std::get<std::string>(*value))
                                      : nullptr;
    if (command == nullptr) throw Error("style " + std::string(style->name) + " lost its value");
    out += command->bytes;
  }
  return out;
}

}  // namespace tillport::receipt_layout
