// The nested style attributes of a receipt while it is rendered, and the
// ESC/POS commands that select the current style.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "receipt_layout/printer.h"

namespace tillport::receipt_layout {

// Receives each warning of a job as one line of text. An empty sink drops
// them.
using WarningSink = std::function<void(std::string_view)>;

// A converted style value: text for the command styles and untyped names
// (and for `width` "auto"), a whole number for `width`, `indent`,
// `tabwidth`, `value-decimals` and `value-width`, a double for `line-ratio`.
using StyleValue = std::variant<std::string, std::int64_t, double>;

// Styles as given to push and set, applied in this order (an element's
// attributes in document order).
using StyleMap = std::vector<std::pair<std::string, std::string>>;

// A stack of style levels, the bottom one holding the eighteen defaults:
//   align "left", underline "off", bold "off", size "normal", font "a",
//   color "black", width "auto", indent 0, tabwidth 2, bullet " - ",
//   line-ratio 0.5, value-decimals 2, value-symbol "",
//   value-symbol-position "after", value-autoint "off",
//   value-decimals-separator ".", value-thousands-separator ",",
//   value-width 0.
// The six command styles (align, underline, bold, size, font, color) take
// only their listed values, compared case-sensitively; any other name is
// stored as text and has no effect unless it is one of the typed names.
//
// One stack serves one job on one thread; it is not safe to share.
class StyleStack {
 public:
  // Pushes the defaults as the bottom level. `printer` gives the column
  // count that `width` "auto" stands for; it must outlive the stack.
  // Warnings of invalid values go to `warn`.
  explicit StyleStack(const Printer& printer, WarningSink warn = {});

  StyleStack(const StyleStack&) = delete;
  StyleStack& operator=(const StyleStack&) = delete;

  // The value of `name` on the topmost level that holds it; nullopt when no
  // level does. A `width` of "auto" comes back as the printer's column count
  // for the `font` in force.
  std::optional<StyleValue> get(std::string_view name) const;

  // get() of a name that holds text, a whole number or a number. Throws
  // tillport::Error when the name is absent or holds another kind (never
  // the case for the eighteen named styles after construction).
  std::string get_text(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;
  double get_double(std::string_view name) const;

  // Appends a level holding `styles`, validated and converted as by set();
  // when a conversion throws, no level is added.
  void push(const StyleMap& styles = {});

  // Writes each pair of `styles`, in order, into the top level. A command
  // style whose value is not allowed is skipped, and the warning
  //   "WARNING: ESC/POS PRINTING: ignoring invalid value: <value> for style: <name>"
  // goes to the sink; the level keeps what it held. Every other pair is
  // converted by enforce_type() and stored. When a conversion throws, the
  // level is left unchanged (warnings already given stay given).
  void set(const StyleMap& styles);

  // Removes the top level unless it is the bottom one.
  void pop();

  // Number of levels, the bottom one included.
  std::size_t depth() const { return stack_.size(); }

  // The style command string of the current values: justification, size,
  // colour, underline, emphasis, font, in that order, each sent every time.
  std::string to_escpos() const;

  // Converts one value: `width` stays "auto" or is a whole decimal number
  // (40.5 and 40px are errors); `indent`, `tabwidth`, `value-decimals` and
  // `value-width` are decimal numbers truncated toward zero (1.9 gives 1,
  // 1e1 gives 10); `line-ratio` is a decimal number; anything else stays
  // text. Throws tillport::Error when the value does not convert, and when
  // it lies beyond the bounds of bounds.h: a `width`, `indent` or `tabwidth`
  // beyond kMaxColumns either way, a `value-decimals` above kMaxDecimals, a
  // `value-width` above kMaxColumns.
  static StyleValue enforce_type(std::string_view name, std::string_view value);

 private:
  using Level = std::map<std::string, StyleValue, std::less<>>;

  const StyleValue* find(std::string_view name) const;

  const Printer& printer_;
  WarningSink warn_;
  std::vector<Level> stack_;
};

}  // namespace tillport::receipt_layout
