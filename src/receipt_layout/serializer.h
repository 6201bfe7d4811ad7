// The two receivers of the renderer's text events: XmlSerializer prints as
// it goes and decides where spaces and line feeds fall; XmlLineSerializer
// collects one two-column line. Both live for one job (or one line) on the
// rendering thread and are never shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receipt_layout/printer.h"
#include "receipt_layout/style_stack.h"

namespace tillport::receipt_layout {

// The events of the renderer. A null style stack means "no style": nothing
// is sent for it. Errors of the printer propagate unchanged; the
// serializers do not fail on their own.
class Serializer {
 public:
  virtual ~Serializer() = default;

  virtual void start_block(const StyleStack* style) = 0;
  virtual void start_inline(const StyleStack* style) = 0;
  virtual void end_entity() = 0;
  // Text to be cleaned (strclean) before printing.
  virtual void text(std::string_view text) = 0;
  // Text printed exactly as given.
  virtual void pre(std::string_view text) = 0;
  virtual void linebreak() = 0;
  virtual void style(const StyleStack& style) = 0;
  // Bytes for the printer, no content of the line.
  virtual void raw(std::string_view bytes) = 0;
  // Characters that mark the line without being content of it (a list
  // item's indentation and bullet): printed like text, they leave the line
  // as empty or as full as it was, so the item's block follows them.
  virtual void prefix(std::string_view text) = 0;
};

// Writes to a printer at once, buffering nothing. LF (0x0A) and the
// separating space (0x20) go through Printer::raw, text through
// Printer::text.
//  - A block starts on a fresh line and ends its line; a block that printed
//    nothing sends no LF.
//  - An inline entity that starts on a line holding content is preceded by
//    one space, sent before its style commands.
//  - Text that cleans to nothing prints nothing and leaves the line as it
//    was; preformatted text marks the line as holding content even when it
//    ends with a line feed.
//  - linebreak() always sends LF.
class XmlSerializer final : public Serializer {
 public:
  // `printer` must outlive the serializer.
  explicit XmlSerializer(Printer& printer);

  void start_block(const StyleStack* style) override;
  void start_inline(const StyleStack* style) override;
  void end_entity() override;
  void text(std::string_view text) override;
  void pre(std::string_view text) override;
  void linebreak() override;
  void style(const StyleStack& style) override;
  void raw(std::string_view bytes) override;
  void prefix(std::string_view text) override;

  // True while the printed line holds content not yet ended by a LF.
  bool dirty() const { return dirty_; }

 private:
  enum class Entity { kBlock, kInline };

  Printer& printer_;
  std::vector<Entity> stack_{Entity::kBlock};
  bool dirty_ = false;
};

// Collects the content of one `line` element into a left and a right
// column. Widths are counted in characters (code points). Text is cut,
// never wrapped: once a column is full everything added to it is dropped,
// separating spaces included. Styles, raw bytes, prefixes, line breaks and
// entity ends are ignored; a start adds one space to a column that already
// holds text.
class XmlLineSerializer final : public Serializer {
 public:
  // The content width is max(0, `width` - `indent` x `tabwidth`); the left
  // column takes trunc(content width x `ratio`) of it, the right column the
  // rest (at least 0). Throws tillport::Error when `ratio` is not finite,
  // when `width` exceeds kMaxColumns or when `indent` x `tabwidth` lies
  // beyond kMaxColumns either way (see bounds.h).
  explicit XmlLineSerializer(std::int64_t indent = 0, std::int64_t tabwidth = 2,
                             std::int64_t width = 48, double ratio = 0.5);

  void start_block(const StyleStack* style) override;
  void start_inline(const StyleStack* style) override;
  void end_entity() override {}
  void text(std::string_view text) override;
  void pre(std::string_view text) override;
  void linebreak() override {}
  void style(const StyleStack&) override {}
  void raw(std::string_view) override {}
  void prefix(std::string_view) override {}

  // Sends all further content to the right column.
  void start_right() { left_ = false; }

  // The finished line: `indent` x `tabwidth` spaces, the left column, the
  // padding, the right column. When the indentation fits in the width and
  // the ratio lies in [0, 1] the line is exactly `width` characters long
  // and the right column's text ends in its last column. Padding that would
  // be negative (a ratio outside [0, 1]) is left out.
  std::string get_line() const;

  std::int64_t width() const { return width_; }
  std::int64_t lwidth() const { return lwidth_; }
  std::int64_t rwidth() const { return rwidth_; }

 private:
  void add(std::string_view text);

  std::int64_t indent_;
  std::int64_t tabwidth_;
  std::int64_t width_;
  std::int64_t lwidth_;
  std::int64_t rwidth_;
  std::string lbuffer_;
  std::string rbuffer_;
  std::int64_t clwidth_ = 0;
  std::int64_t crwidth_ = 0;
  bool left_ = true;
};

}  // namespace tillport::receipt_layout
