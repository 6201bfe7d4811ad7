// The ESC/POS interpreter behind Renderer::render(): a reader over the
// job's bytes, the printer's state, the print buffer of the current line,
// and the paper.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "escpos/code_pages.h"
#include "escpos_preview/canvas.h"
#include "escpos_preview/preview.h"
#include "escpos_preview/symbols.h"

namespace tillport::escpos_preview {

namespace {

// Lead bytes of the longer commands. step() leaves pos_ on the lead byte when it calls a handler,
// so in esc(), gs(), fs() and dle() byte_at(1) is the command byte and byte_at(2) its first
// argument, and every length passed to need() or skip() counts from the lead byte.
constexpr std::uint8_t kEsc = 0x1B, kGs = 0x1D, kFs = 0x1C, kDle = 0x10;

// Line spacing after power-on or ESC 2 / ESC @, in dots: 3.75 mm.
constexpr int kDefaultLineSpacing = 30;
// Paper fed from the print line to the cutter before a cut that feeds.
constexpr int kFeedToCutter = 64;
// Height of the torn edge drawn for a cut, and of a drawer marker.
constexpr int kTearRows = 14;
// The tag starts two rows down and a font B cell is 17 rows high, so it covers rows 2 to 18 of the
// 22 and leaves three bare rows before whatever prints next.
constexpr int kMarkerRows = 22;
// Preview-only marks (cuts, drawer pulses) are grey, never ink black.
constexpr std::uint8_t kMarkGrey = 150;
constexpr std::uint8_t kGapGrey = 205;
// Bounds the distinct texts, not the events: a repeated note only raises its count, so a job that
// sends one unknown command thousands of times uses one entry.
constexpr std::size_t kMaxNotes = 40;
constexpr std::size_t kMaxTabs = 32;
// Bar code defaults of the printers: 162 dots high, module 3 dots.
constexpr int kDefaultBarHeight = 162;
constexpr int kDefaultBarWidth = 3;

enum class Justify { left, center, right };

// The fields are copied into an Item when a character is buffered, so a style change in the middle
// of a line affects only the characters after it.
struct Style {
  FontId font = FontId::a;
  bool bold = false;
  int underline = 0;  // dots: 0, 1 or 2
  // GS ! sets the multipliers from 1 to 8, ESC ! only to 1 or 2; both write the same two fields,
  // so the later command wins.
  int width_mult = 1;
  int height_mult = 1;
  bool reverse = false;
  int right_spacing = 0;  // dots, before the width multiplier
};

// A stored 1-bit image (GS ( L graphics buffer).
struct Graphic {
  int width = 0;  // dots
  int height = 0;
  // Scaling is applied when the graphic is printed; width, height and dark stay in unscaled dots.
  int scale_x = 1;
  int scale_y = 1;
  std::vector<std::uint8_t> dark;  // width * height
};

// Everything ESC @ restores.
struct State {
  Style style;
  Justify justify = Justify::left;
  int line_spacing = kDefaultLineSpacing;
  // Keeps the number as the job sent it, even one without a table; code_page() does the falling
  // back.
  int code_page = 0;
  // Stored as received, up to 65535; area_left() clamps it, so readers should go through that
  // method instead of using the field.
  int left_margin = 0;
  int area_width = -1;                   // dots; -1: the whole width
  std::optional<std::vector<int>> tabs;  // dots; none: every 8 characters
  int hri_position = 0;                  // 0 none, 1 above, 2 below, 3 both
  FontId hri_font = FontId::a;
  int bar_height = kDefaultBarHeight;
  int bar_width = kDefaultBarWidth;
  // This and qr_ec hold the raw parameter bytes of GS ( k, 49 to 51 here and 48 to 51 there, and
  // are passed to qr_symbol() in that form.
  int qr_model = 50;
  int qr_size = 3;
  int qr_ec = 48;
  std::string qr_data;
  // Emptied by print_graphic(), so a stored graphic prints once per store.
  Graphic graphic;
};

// One piece of the print buffer: a character cell or a column bit image.
struct Item {
  int x = 0;  // dots from the start of the print area
  int width = 0;
  int height = 0;
  // Points into the cache of Fonts, whose references stay valid as long as the Fonts, so a
  // buffered line may hold it while further glyphs are rendered.
  const Glyph* glyph = nullptr;
  int scale_x = 1;
  int scale_y = 1;
  int underline = 0;
  bool reverse = false;
  std::vector<std::uint8_t> image;  // width * height, when glyph is null
  std::string text;                 // UTF-8, for the transcript
};

// Appends one code point as one to four UTF-8 bytes: a lead byte that tells the length, then six
// bits per following byte. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// "ESC t", "GS ( k", "ESC 0x05": a command as the manuals write it.
std::string command_name(std::string_view prefix, std::uint8_t byte) {
  std::string out(prefix);
  out += ' ';
  // The blank is left out on purpose: ESC followed by a space is named "ESC 0x20", which can still
  // be read in a note.
  if (byte > 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "0x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Runs one job, once. step() takes one command or character at pos_; text and column images
// collect in items_ until print_buffer() puts them on the canvas at y_, while blocks such as
// raster images, bar codes and QR codes flush that line first and then draw on their own rows
// through print_block(). The style and settings in state_ are read at the moment something is
// buffered or drawn. When the paper or the drawing budget runs out, stopped_ is set and run() ends
// the loop.
class Interpreter {
 public:
  // A budget of zero or less means the default of four times the whole paper area. 4LL makes the
  // product 64 bits wide before the sizes are multiplied in. The job's bytes are only viewed, so
  // they must outlive the interpreter.
  Interpreter(const Options& options, Fonts& fonts, std::string_view data)
      : options_(options),
        fonts_(fonts),
        in_(data),
        canvas_(options.dots, options.max_rows,
                options.pixel_budget > 0
                    ? options.pixel_budget
                    : 4LL * options.dots * static_cast<long long>(options.max_rows)) {}

  // A line still buffered at the end is reported but not drawn, as nothing told the printer to
  // print it. A note that occurred more than once is returned with its count, as in "skipped ESC (
  // A (3 times)".
  Preview run() {
    if (!fonts_.problem().empty()) note(fonts_.problem() + ": text drawn as boxes");
    while (pos_ < in_.size() && !stopped_) step();
    if (!stopped_ && !items_.empty()) {
      note("text without a line feed at the end of the job: not printed");
    }
    Preview out;
    out.width = canvas_.width();
    out.height = canvas_.height();
    out.pixels = canvas_.take_pixels();
    out.transcript = std::move(transcript_);
    out.truncated = truncated_;
    for (const auto& [text, count] : notes_) {
      out.notes.push_back(count > 1 ? text + " (" + std::to_string(count) + " times)" : text);
    }
    if (notes_dropped_) out.notes.push_back("further notes left out");
    return out;
  }

 private:
  // --- Reading -------------------------------------------------------------

  std::size_t left() const { return in_.size() - pos_; }
  // Does no bounds check: callers first make sure through need() or left() that the byte exists.
  // The cast keeps bytes from 0x80 up positive where char is signed.
  std::uint8_t byte_at(std::size_t offset) const {
    return static_cast<std::uint8_t>(in_[pos_ + offset]);
  }
  // Low byte first, as the commands send it: 2C 01 gives 0x2C + 256 = 300.
  int word_at(std::size_t offset) const { return byte_at(offset) | (byte_at(offset + 1) << 8); }

  // True when the command's `length` bytes are all there; otherwise the
  // rest of the data is its truncated tail: noted and consumed.
  bool need(std::size_t length, const std::string& name) {
    if (left() >= length) return true;
    note(name + " cut short by the end of the data");
    pos_ = in_.size();
    return false;
  }

  // Skips a command the preview knows but does not draw.
  void skip(std::size_t length, const std::string& name, bool noted) {
    if (!need(length, name)) return;
    pos_ += length;
    if (noted) note("skipped " + name);
  }

  // --- Notes ---------------------------------------------------------------

  void note(const std::string& text) {
    // Matches on the whole text, so notes that include a number are counted apart for each number.
    // The list keeps the order in which texts first appeared.
    for (auto& [known, count] : notes_) {
      if (known == text) {
        ++count;
        return;
      }
    }
    if (notes_.size() >= kMaxNotes) {
      notes_dropped_ = true;
      return;
    }
    notes_.emplace_back(text, 1);
  }

  // --- Dispatch ------------------------------------------------------------

  void step() {
    // Every branch below, and every path through the handlers, must move pos_ forward or the loop
    // in run() would never end. Handlers read their arguments before moving pos_, because
    // byte_at() counts from it.
    const std::uint8_t b = byte_at(0);
    switch (b) {
      case 0x0A:
        ++pos_;
        print_buffer(std::nullopt);
        return;
      case 0x0D:  // CR: the printers' automatic line feed is off
      case 0x18:  // CAN: page mode only
      case 0x00:  // padding
        ++pos_;
        return;
      case 0x09:
        ++pos_;
        horizontal_tab();
        return;
      case 0x0C:
        ++pos_;
        form_feed();
        return;
      case kDle:
        dle();
        return;
      case kEsc:
        esc();
        return;
      case kFs:
        fs();
        return;
      case kGs:
        gs();
        return;
      default:
        break;
    }
    ++pos_;
    // What is left here is a control code without a case above, or DEL; the rest, including 0x80
    // and up, is text.
    if (b < 0x20 || b == 0x7F) {
      note(command_name("control byte", b) + " ignored");
      return;
    }
    character(b);
  }

  void dle() {
    if (!need(2, "DLE")) return;
    const std::uint8_t c = byte_at(1);
    if (c == 0x04 || c == 0x05) {  // DLE EOT n, DLE ENQ n: status, nothing printed
      skip(3, command_name("DLE", c), false);
      return;
    }
    // An unknown byte after DLE is not swallowed: only the DLE is dropped, and the next step()
    // reads that byte afresh.
    if (c != 0x14) {
      ++pos_;
      note(command_name("control byte", kDle) + " ignored");
      return;
    }
    if (!need(3, "DLE DC4")) return;
    const std::uint8_t fn = byte_at(2);
    switch (fn) {
      case 1:  // DLE DC4 1 m t: real-time drawer pulse
        if (!need(5, "DLE DC4 1")) return;
        // The lowest bit selects the connector: 0 gives pin 2 and 1 gives pin 5. ESC p is read the
        // same way.
        drawer_pulse(byte_at(3) & 1 ? 5 : 2);
        pos_ += 5;
        return;
      case 2:
      case 3:
        // Both have the same length, but only function 2 leaves a note.
        skip(5, "DLE DC4 " + std::to_string(fn), fn == 2);
        return;
      case 7:
        skip(4, "DLE DC4 7", false);
        return;
      case 8:
        skip(10, "DLE DC4 8", false);
        return;
      default:
        skip(3, "DLE DC4 " + std::to_string(fn), true);
        return;
    }
  }

  void esc() {
    if (!need(2, "ESC")) return;
    const std::uint8_t c = byte_at(1);
    const std::string name = command_name("ESC", c);
    State& s = state_;
    switch (c) {
      case 0x0C:  // ESC FF: print the page of page mode
        pos_ += 2;
        print_buffer(std::nullopt);
        return;
      case ' ':
        if (!need(3, name)) return;
        s.style.right_spacing = byte_at(2);
        pos_ += 3;
        return;
      // Sets font, weight, size and underline together, so a bit left at 0 switches its feature
      // off. n = 0x38 (0x08 + 0x10 + 0x20) gives bold font A in double height and width without
      // underline. Reverse and right spacing are not touched.
      case '!': {
        if (!need(3, name)) return;
        const std::uint8_t n = byte_at(2);
        s.style.font = n & 0x01 ? FontId::b : FontId::a;
        s.style.bold = n & 0x08;
        s.style.height_mult = n & 0x10 ? 2 : 1;
        s.style.width_mult = n & 0x20 ? 2 : 1;
        s.style.underline = n & 0x80 ? 1 : 0;
        pos_ += 3;
        return;
      }
      case '$':
        if (!need(4, name)) return;
        // The position counts from the start of the print area, not from the paper edge.
        move_to(word_at(2));
        pos_ += 4;
        return;
      case '\\':
        if (!need(4, name)) return;
        // The offset is signed, hence the narrowing to 16 bits: F6 FF is read as 0xFFF6 and
        // becomes -10, a move to the left.
        move_to(line_x_ + static_cast<std::int16_t>(word_at(2)));
        pos_ += 4;
        return;
      case '%':
        if (!need(3, name)) return;
        if (byte_at(2) & 1) note("user-defined characters shown in the resident font");
        pos_ += 3;
        return;
      case '&':
        define_user_characters();
        return;
      case '(':
        if (!need(5, name)) return;
        skip(5 + static_cast<std::size_t>(word_at(3)), command_name("ESC (", byte_at(2)), true);
        return;
      case '*':
        column_image();
        return;
      case '-':
        if (!need(3, name)) return;
        // The argument may be a number or its ASCII digit; the mask turns '2' (0x32) into 2. Any
        // other value leaves the underline as it was.
        if (byte_at(2) <= 2 || (byte_at(2) >= '0' && byte_at(2) <= '2')) {
          s.style.underline = byte_at(2) & 0x0F;
        }
        pos_ += 3;
        return;
      case '2':
        s.line_spacing = kDefaultLineSpacing;
        pos_ += 2;
        return;
      case '3':
        if (!need(3, name)) return;
        s.line_spacing = byte_at(2);
        pos_ += 3;
        return;
      case '=':
      case '?':
      case 'U':
      case 'T':
      case 'u':
        skip(3, name, false);
        return;
      case '@':
        pos_ += 2;
        // The unprinted line is thrown away, not printed, and no paper is fed: y_, the canvas and
        // the transcript stay. line_x_ has to go back along with the items, or the next text would
        // start in the middle of a line.
        items_.clear();
        line_x_ = 0;
        state_ = State{};
        return;
      case 'D':
        tab_positions();
        return;
      case 'E':
      case 'G':
        if (!need(3, name)) return;
        // ESC E and ESC G share one flag, so either of them can switch off what the other switched
        // on.
        s.style.bold = byte_at(2) & 1;
        pos_ += 3;
        return;
      case 'J': {
        if (!need(3, name)) return;
        const int dots = byte_at(2);
        pos_ += 3;
        // Feeds exactly the given dots, without regard to the line spacing or the height of the
        // line. With 0 the next line is drawn over the rows of this one.
        print_buffer(dots);
        return;
      }
      case 'K':
      case 'e':
      case 'j':
        if (!need(3, name)) return;
        pos_ += 3;
        // The line is printed without a feed and the paper is not moved back, so later output
        // continues from the top of the line just printed.
        print_buffer(0);
        note("reverse feed (" + name + ") not shown");
        return;
      case 'L':
        pos_ += 2;
        note("page mode shown as standard mode");
        return;
      case 'S':
      case '<':
      case 'v':
      case 'i':
      case 'm':
        pos_ += 2;
        // These two cut where the paper stands, without first feeding to the cutter; the other
        // commands that share this branch carry no argument and print nothing.
        if (c == 'i' || c == 'm') cut(false, true);
        return;
      case 'M':
        if (!need(3, name)) return;
        if (byte_at(2) <= 2 || (byte_at(2) >= '0' && byte_at(2) <= '2')) {
          // Font C, where a printer has one, is the size of font B.
          s.style.font = (byte_at(2) & 0x0F) == 0 ? FontId::a : FontId::b;
        }
        pos_ += 3;
        return;
      case 'R':
        if (!need(3, name)) return;
        if (byte_at(2) != 0) {
          note("international character set " + std::to_string(byte_at(2)) + " shown as USA");
        }
        pos_ += 3;
        return;
      case 'V':
        if (!need(3, name)) return;
        if (byte_at(2) & 0x03) note("90-degree rotation not shown");
        pos_ += 3;
        return;
      case 'W':
        skip(10, name, false);
        return;
      case 'a':
        if (!need(3, name)) return;
        switch (byte_at(2)) {
          case 0:
          case '0':
            s.justify = Justify::left;
            break;
          case 1:
          case '1':
            s.justify = Justify::center;
            break;
          case 2:
          case '2':
            s.justify = Justify::right;
            break;
          default:
            break;
        }
        pos_ += 3;
        return;
      case 'c':
        skip(4, name, false);
        return;
      case 'd': {
        if (!need(3, name)) return;
        // Read before pos_ moves, since byte_at() is relative to it.
        const int lines = byte_at(2);
        pos_ += 3;
        feed_lines(lines);
        return;
      }
      case 'f':
        skip(4, name, false);
        return;
      case 'p':
        if (!need(5, name)) return;
        drawer_pulse(byte_at(2) & 1 ? 5 : 2);
        pos_ += 5;
        return;
      case 'r':
        if (!need(3, name)) return;
        if (byte_at(2) & 1) note("second colour (ESC r) shown in black");
        pos_ += 3;
        return;
      case 't':
        if (!need(3, name)) return;
        select_code_page(byte_at(2));
        pos_ += 3;
        return;
      case '{':
        if (!need(3, name)) return;
        if (byte_at(2) & 1) note("upside-down printing not shown");
        pos_ += 3;
        return;
      default:
        // The length of an unknown command cannot be known, so only its two bytes are dropped;
        // arguments it may have are read as ordinary data next.
        pos_ += 2;
        note("skipped unknown command " + name);
        return;
    }
  }

  void fs() {
    if (!need(2, "FS")) return;
    const std::uint8_t c = byte_at(1);
    const std::string name = command_name("FS", c);
    switch (c) {
      case '!':
      case '-':
      case 'C':
      case 'W':
        skip(3, name, false);
        return;
      case '&':
        pos_ += 2;
        note("Kanji mode (FS &) shown as single-byte text");
        return;
      case '.':
        pos_ += 2;
        return;
      case 'S':
      case '?':
        skip(4, name, false);
        return;
      case '2':
        skip(75, name, true);
        return;
      case 'p':
        if (!need(4, name)) return;
        // The line waiting in the buffer is printed even though the logo itself is not shown.
        print_buffer_if_any();
        note("stored logo " + std::to_string(byte_at(2)) + " (FS p) not shown");
        pos_ += 4;
        return;
      case 'q':
        define_nv_images();
        return;
      case '(':
        if (!need(5, name)) return;
        skip(5 + static_cast<std::size_t>(word_at(3)), command_name("FS (", byte_at(2)), true);
        return;
      case 'g':
        if (!need(3, name)) return;
        // Function 1 carries data, whose length is in bytes 8 and 9 after a head of 10 bytes;
        // other functions are skipped as 10 bytes flat.
        if (byte_at(2) == '1') {
          if (!need(10, name)) return;
          skip(10 + static_cast<std::size_t>(word_at(8)), "FS g 1", true);
        } else {
          skip(10, name, true);
        }
        return;
      default:
        pos_ += 2;
        note("skipped unknown command " + name);
        return;
    }
  }

  void gs() {
    if (!need(2, "GS")) return;
    const std::uint8_t c = byte_at(1);
    const std::string name = command_name("GS", c);
    State& s = state_;
    switch (c) {
      case '!': {
        if (!need(3, name)) return;
        const std::uint8_t n = byte_at(2);
        // Width is in the high half byte and height in the low one, each stored one less than the
        // factor: 0x10 gives width 2 and height 1. If either is above 8 the command is ignored as
        // a whole.
        const int width = (n >> 4) + 1, height = (n & 0x0F) + 1;
        if (width <= 8 && height <= 8) {
          s.style.width_mult = width;
          s.style.height_mult = height;
        }
        pos_ += 3;
        return;
      }
      case '$':
      case '\\':
        skip(4, name, false);
        return;
      case '(':
        gs_paren();
        return;
      case '8':
        if (!need(3, name)) return;
        if (byte_at(2) == 'L') {
          graphics_command(7);
        } else {
          pos_ += 2;
          note("skipped unknown command " + name);
        }
        return;
      case '*': {
        if (!need(4, name)) return;
        // The two size bytes count units of 8 dots each way, so the data takes x * y * 8 bytes: 2
        // by 3 is 48 bytes of data, 52 with the head.
        const std::size_t length = 4 + static_cast<std::size_t>(byte_at(2)) * byte_at(3) * 8;
        skip(length, "downloaded bit image (GS *)", true);
        return;
      }
      case '/':
        if (!need(3, name)) return;
        print_buffer_if_any();
        pos_ += 3;
        note("downloaded bit image (GS /) not shown");
        return;
      case ':':
        macro_definition();
        return;
      case '^':
        skip(5, name, false);
        note("macro (GS ^) not run");
        return;
      case 'B':
        if (!need(3, name)) return;
        s.style.reverse = byte_at(2) & 1;
        pos_ += 3;
        return;
      case 'E':
      case 'I':
      case 'T':
      case 'a':
      case 'b':
      case 'j':
      case 'r':
        skip(3, name, false);
        return;
      case 'H':
        if (!need(3, name)) return;
        // Accepts 0 to 3 or the digits '0' to '3'. Bit 0 means above and bit 1 below, which is how
        // barcode() tests the value.
        if (byte_at(2) <= 3 || (byte_at(2) >= '0' && byte_at(2) <= '3')) {
          s.hri_position = byte_at(2) & 0x0F;
        }
        pos_ += 3;
        return;
      case 'L':
        if (!need(4, name)) return;
        s.left_margin = word_at(2);
        pos_ += 4;
        return;
      case 'P':
        skip(4, name, false);
        return;
      case 'Q':
        if (!need(8, name)) return;
        skip(8 + static_cast<std::size_t>(word_at(4)) * static_cast<std::size_t>(word_at(6)),
             "variable bit image (GS Q 0)", true);
        return;
      case 'V':
        paper_cut();
        return;
      case 'W':
        if (!need(4, name)) return;
        s.area_width = word_at(2);
        pos_ += 4;
        return;
      case 'c':
        pos_ += 2;
        return;
      case 'f':
        if (!need(3, name)) return;
        s.hri_font = byte_at(2) & 1 ? FontId::b : FontId::a;
        pos_ += 3;
        return;
      case 'g':
        skip(6, name, false);
        return;
      case 'h':
        if (!need(3, name)) return;
        if (byte_at(2) >= 1) s.bar_height = byte_at(2);
        pos_ += 3;
        return;
      case 'k':
        barcode();
        return;
      case 'v':
        raster_image();
        return;
      case 'w':
        if (!need(3, name)) return;
        // A value outside 1 to 6 keeps the module width already set.
        if (byte_at(2) >= 1 && byte_at(2) <= 6) s.bar_width = byte_at(2);
        pos_ += 3;
        return;
      case 'z':
        skip(5, name, false);
        return;
      default:
        pos_ += 2;
        note("skipped unknown command " + name);
        return;
    }
  }

  // GS ( x pL pH ...: the QR code and graphics functions are drawn, the
  // rest skipped by their length.
  void gs_paren() {
    if (!need(5, "GS (")) return;
    // The head is five bytes: GS, '(', the function letter and a two-byte length of what follows.
    const std::uint8_t x = byte_at(2);
    const std::size_t length = 5 + static_cast<std::size_t>(word_at(3));
    if (x == 'k') {
      symbol_function(length);
      return;
    }
    if (x == 'L') {
      graphics_command(5);
      return;
    }
    // Settings and status functions that change nothing on the paper.
    const bool quiet = x == 'H' || x == 'K' || x == 'D' || x == 'E';
    skip(length, command_name("GS (", x), !quiet);
  }

  // --- Text ----------------------------------------------------------------

  int area_left() const { return std::clamp(state_.left_margin, 0, canvas_.width() - 1); }
  // Cuts the requested width down to what the margin leaves, and never goes below 1. On 576 dots
  // with a margin of 100, a requested 500 becomes 476.
  int area_width() const {
    const int rest = canvas_.width() - area_left();
    const int wanted = state_.area_width < 0 ? rest : state_.area_width;
    return std::max(1, std::min(wanted, rest));
  }

  int char_width(const Style& style) const {
    // The spacing is inside the bracket because it grows with the character: font A with 2 dots of
    // spacing at double width takes (12 + 2) * 2 = 28 dots.
    return (cell_size(style.font).width + style.right_spacing) * style.width_mult;
  }

  // The table is looked up only to leave the note at the command itself; code_page() fetches the
  // one used for decoding.
  void select_code_page(int number) {
    state_.code_page = number;
    try {
      escpos::CodePage::get(number);
    } catch (const Error&) {
      note("code page " + std::to_string(number) + " (ESC t) unknown: shown as PC437");
    }
  }

  // Returns the table in force and never null. Comparing numbers rather than resetting page_ in
  // each command means ESC @, which replaces the whole state, needs no extra step here.
  const escpos::CodePage* code_page() {
    if (!page_ || page_->number() != state_.code_page) {
      try {
        page_ = &escpos::CodePage::get(state_.code_page);
      } catch (const Error&) {
        page_ = &escpos::CodePage::get(0);
      }
    }
    return page_;
  }

  void character(std::uint8_t b) {
    char32_t c = b;
    // Bytes below 0x80 are taken as they are in every code page; a higher byte without a character
    // in the table shows as the replacement character.
    if (b >= 0x80) c = code_page()->decode(b).value_or(U'\uFFFD');
    const Style& style = state_.style;
    const CellSize cell = cell_size(style.font);
    const int width = char_width(style);
    // With a width of 384 dots, 32 characters of font A fill the line and the 33rd starts a new
    // one. A character wider than the whole area is still accepted at the start of an empty line,
    // since printing first would gain no room.
    if (line_x_ + width > area_width() && (line_x_ > 0 || !items_.empty())) {
      print_buffer(std::nullopt);  // the printers wrap a full line
      if (stopped_) return;
    }
    // The line takes the justification in force when its first item arrives; a change after that
    // counts only from the next line.
    if (items_.empty()) line_justify_ = state_.justify;
    Item item;
    item.x = line_x_;
    item.width = width;
    item.height = cell.height * style.height_mult;
    item.glyph = &fonts_.glyph(c, style.font, style.bold);
    item.scale_x = style.width_mult;
    item.scale_y = style.height_mult;
    item.underline = style.underline;
    item.reverse = style.reverse;
    append_utf8(item.text, c);
    items_.push_back(std::move(item));
    line_x_ += width;
  }

  void move_to(int x) {
    // A position exactly at the right edge is allowed; the next character then wraps.
    if (x < 0 || x > area_width()) return;  // out of the line: ignored
    if (items_.empty()) line_justify_ = state_.justify;
    line_x_ = x;
  }

  void horizontal_tab() {
    if (state_.tabs) {
      // The stops ascend, so the first one beyond the current position is the nearest.
      for (int stop : *state_.tabs) {
        if (stop > line_x_) {
          move_to(stop);
          return;
        }
      }
      // With a list set but no stop left on the line, the tab does nothing. The same holds for an
      // empty list, which is not the same as having none.
      return;
    }
    const int step = 8 * char_width(state_.style);
    // Goes to the next multiple of the step, also from a position that is itself a multiple. Font
    // A has steps of 8 * 12 = 96 dots, so 100 moves to 192 and 96 moves to 192 too.
    move_to((line_x_ / step + 1) * step);
  }

  // ESC D n1 ... nk NUL: at most 32 ascending columns.
  void tab_positions() {
    pos_ += 2;
    std::vector<int> stops;
    // Columns become dots with the character width of this moment, so a later change of font or
    // size does not move the stops.
    const int column = char_width(state_.style);
    int last = 0;
    while (pos_ < in_.size() && stops.size() < kMaxTabs) {
      const std::uint8_t n = byte_at(0);
      if (n == 0) {
        ++pos_;
        break;
      }
      // A column not after the last one ends the list and is ordinary data.
      if (n <= last) break;
      ++pos_;
      stops.push_back(n * column);
      last = n;
    }
    // A full list leaves the loop before its closing NUL is read; take that NUL here so the list
    // is consumed whole.
    if (pos_ < in_.size() && stops.size() == kMaxTabs && byte_at(0) == 0) ++pos_;
    // ESC D followed at once by NUL stores an empty list, which clears the stops and does not
    // bring back the default ones.
    state_.tabs = std::move(stops);
  }

  // --- Lines and paper -------------------------------------------------------

  // Makes the paper reach `rows`; at the bound the job stops there.
  bool extend(long long rows) {
    // Once stopped, the answer stays false even for rows that exist, so no caller goes on drawing.
    if (stopped_) return false;
    if (rows <= canvas_.max_rows() && canvas_.extend_to(static_cast<int>(rows))) return true;
    canvas_.extend_to(canvas_.max_rows());
    truncated_ = true;
    stopped_ = true;
    const double metres = canvas_.max_rows() / kDotsPerMetre;
    char text[120];
    std::snprintf(text, sizeof text,
                  "receipt longer than %.1f m (%d dots): cut there, the rest not drawn", metres,
                  canvas_.max_rows());
    note(text);
    return false;
  }

  // Called after drawing, so the work that used up the budget is still on the canvas. Sets
  // stopped_ but not truncated_, which stands for the paper bound alone.
  bool check_budget() {
    if (canvas_.within_budget()) return true;
    if (!stopped_) note("drawing stopped: the job overprints too much");
    stopped_ = true;
    return false;
  }

  // Left edge of something `width` dots wide placed by `justify`.
  int placed(int width, Justify justify) const {
    // An odd remainder puts the extra dot on the right when centred: 384 - 101 = 283 gives 141 on
    // the left. Something as wide as the area or wider starts at the left edge.
    const int free = area_width() - width;
    if (free <= 0) return area_left();
    switch (justify) {
      case Justify::center:
        return area_left() + free / 2;
      case Justify::right:
        return area_left() + free;
      case Justify::left:
        break;
    }
    return area_left();
  }

  void print_buffer_if_any() {
    if (!items_.empty()) print_buffer(std::nullopt);
  }

  // Prints the buffered line on the paper and feeds: by the line spacing or
  // the line's tallest character, whichever is more, or by `feed` dots
  // exactly (ESC J).
  void print_buffer(std::optional<int> feed) {
    if (stopped_) return;
    int tallest = 0, line_width = 0;
    for (const Item& item : items_) {
      tallest = std::max(tallest, item.height);
      line_width = std::max(line_width, item.x + item.width);
    }
    // The paper must reach the bottom of the line before it is drawn. If it cannot, the method
    // returns with the line undrawn and missing from the transcript.
    if (!items_.empty()) {
      if (!extend(static_cast<long long>(y_) + tallest)) return;
      // line_width counts from the start of the print area, so a gap made by a tab or ESC $ before
      // the first item is part of what gets centred or moved right.
      const int origin = placed(line_width, line_justify_);
      // Items stand on a common bottom edge: beside a character 48 dots high, one of 24 dots
      // starts 24 rows lower.
      for (const Item& item : items_) draw_item(item, origin + item.x, y_ + tallest - item.height);
      transcript_line();
    } else if (!feed) {
      transcript_ += '\n';
    }
    items_.clear();
    line_x_ = 0;
    // With the default spacing of 30, a line of plain font A (24 dots) feeds 30 and one of double
    // height feeds 48, so tall lines do not overlap the next one.
    const int advance = feed ? *feed : std::max(state_.line_spacing, tallest);
    y_ += advance;
    if (extend(y_)) check_budget();
  }

  // ESC d n: the buffered line and n line feeds in all.
  void feed_lines(int n) {
    if (n == 0) {
      print_buffer(0);
      return;
    }
    // The buffered line uses up the first round: ESC d 3 prints it and then feeds two empty lines,
    // each by the line spacing and each a blank line in the transcript.
    for (int i = 0; i < n && !stopped_; ++i) print_buffer(std::nullopt);
  }

  void transcript_line() {
    std::vector<const Item*> order;
    order.reserve(items_.size());
    for (const Item& item : items_) order.push_back(&item);
    std::stable_sort(order.begin(), order.end(),
                     [](const Item* a, const Item* b) { return a->x < b->x; });
    std::string line;
    int end = 0;
    for (const Item* item : order) {
      if (item->x > end && !item->text.empty()) {
        const int gap = item->x - end;
        // Turns a gap in dots into blanks of the next item's width, rounded to the nearest: 30
        // dots before a 12-dot character give (30 + 6) / 12 = 3 blanks.
        line.append(static_cast<std::size_t>((gap + item->width / 2) / item->width), ' ');
      }
      line += item->text;
      // Takes the larger end because overprinted items may finish further left. An image adds no
      // text but moves the end, so no blanks are put in its place.
      end = std::max(end, item->x + item->width);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    transcript_ += line;
    transcript_ += '\n';
  }

  void draw_item(const Item& item, int left, int top) {
    if (item.glyph == nullptr) {
      for (int y = 0; y < item.height; ++y) {
        for (int x = 0; x < item.width; ++x) {
          if (item.image[static_cast<std::size_t>(y) * item.width + x]) {
            canvas_.darken(left + x, top + y, kInk);
          }
        }
      }
      return;
    }
    const Glyph& g = *item.glyph;
    const int w = g.width * item.scale_x, h = g.height * item.scale_y;
    // The whole cell is inked first, right spacing included, and the glyph is then lightened out
    // of it, so neighbouring reversed characters form one unbroken bar.
    if (item.reverse) canvas_.fill(left, top, item.width, item.height, kInk);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint8_t coverage = g.at(x / item.scale_x, y / item.scale_y);
        if (coverage == 0) continue;
        if (item.reverse) {
          canvas_.lighten(left + x, top + y, coverage);
        } else {
          // Coverage counts ink while the canvas holds brightness, hence the inversion: full
          // coverage of 255 becomes 0.
          canvas_.darken(left + x, top + y, static_cast<std::uint8_t>(255 - coverage));
        }
      }
    }
    if (item.underline > 0 && !item.reverse) {
      // The line takes the lowest rows of the cell, rows 22 and 23 for two dots under font A, and
      // covers the right spacing too. Its thickness does not grow with the character size.
      canvas_.fill(left, top + item.height - item.underline, item.width, item.underline, kInk);
    }
  }

  // A block (image, bar code, symbol) printed on its own rows: the buffered
  // line goes first, the block is placed by the justification in force,
  // and the paper feeds by its height.
  // A block longer than the paper left is drawn as far as the paper goes.
  template <typename Draw>
  void print_block(int width, long long height, Draw&& draw) {
    // Has to come first: it moves y_, from which the block's position and the paper needed are
    // worked out.
    print_buffer_if_any();
    if (stopped_ || height <= 0) return;
    const bool fits = extend(y_ + height);
    // Runs even when the block did not fit, to show the part that does; extend() has by then grown
    // the paper to its bound. y_ is left alone in that case, as nothing prints after it.
    draw(placed(width, state_.justify), y_);
    if (!fits) return;
    y_ += static_cast<int>(height);
    check_budget();
  }

  void form_feed() {
    print_buffer_if_any();
    // Ends a slip sheet (the receipt's cut in slip mode).
    if (!stopped_) tear(false);
  }

  // --- Cuts and drawer -------------------------------------------------------

  void paper_cut() {
    if (!need(3, "GS V")) return;
    const std::uint8_t m = byte_at(2);
    switch (m) {
      case 0:
      case 1:
      case '0':
      case '1':
        pos_ += 3;
        // Odd means partial here, for the numbers as for the digits: '1' is 0x31.
        cut(false, m & 1);
        return;
      case 65:
      case 66:
      case 97:
      case 98:
      case 103:
      case 104: {
        if (!need(4, "GS V")) return;
        const int n = byte_at(3);
        pos_ += 4;
        // For the letters the parity is the other way round: 65, 97 and 103 are odd and cut fully,
        // while 66, 98 and 104 leave the bridge.
        cut(true, (m & 1) == 0, n);
        return;
      }
      default:
        pos_ += 3;
        note("skipped unknown command GS V " + std::to_string(m));
        return;
    }
  }

  void cut(bool feed_first, bool partial, int extra = 0) {
    print_buffer_if_any();
    if (stopped_) return;
    if (feed_first) {
      // n comes on top of the distance to the cutter: n = 10 feeds 74 dots before the edge is
      // drawn.
      y_ += kFeedToCutter + extra;
      if (!extend(y_)) return;
    }
    tear(partial);
  }

  // A torn edge across the paper: grey teeth, and between the two pieces a
  // grey gap; a partial cut leaves a bridge of paper in the middle.
  void tear(bool partial) {
    if (!extend(static_cast<long long>(y_) + kTearRows)) return;
    const int width = canvas_.width();
    const int bridge_from = width / 2 - 24, bridge_to = width / 2 + 24;
    for (int x = 0; x < width; ++x) {
      if (partial && x >= bridge_from && x < bridge_to) continue;
      // Falls from 6 at x = 0 to 0 at x = 6 and rises again, a tooth every 12 dots. The column
      // drawn below it is 8 rows high, so the deepest ends at row 13, the last of kTearRows.
      const int tooth = std::abs(x % 12 - 6);  // 0 to 6 rows
      const int top = y_ + tooth;
      canvas_.fill(x, top, 1, 1, kMarkGrey);
      canvas_.fill(x, top + 1, 1, 6, kGapGrey);
      canvas_.fill(x, top + 7, 1, 1, kMarkGrey);
    }
    y_ += kTearRows;
    check_budget();
  }

  void drawer_pulse(int pin) {
    print_buffer_if_any();
    // Noted before the paper is checked, so a pulse is reported even when there is no room left to
    // draw its tag.
    note("cash drawer pulse on pin " + std::to_string(pin));
    if (stopped_ || !extend(static_cast<long long>(y_) + kMarkerRows)) return;
    // A small grey tag at the right edge: a drawer outline and the pin.
    const std::string label = "drawer pin " + std::to_string(pin);
    const CellSize cell = cell_size(FontId::b);
    const int text_width = static_cast<int>(label.size()) * cell.width;
    const int box = 16;
    const int right = canvas_.width() - 2;
    // "drawer pin 2" has 12 characters of 9 dots, 108 in all, plus the box and the gaps; on a
    // paper narrower than that the tag starts at the left edge.
    const int left = std::max(0, right - text_width - box - 6);
    const int top = y_ + 2;
    // The drawer: an open box with a handle.
    canvas_.fill(left, top + 4, box, 1, kMarkGrey);
    canvas_.fill(left, top + 4 + 12, box, 1, kMarkGrey);
    canvas_.fill(left, top + 4, 1, 13, kMarkGrey);
    canvas_.fill(left + box - 1, top + 4, 1, 13, kMarkGrey);
    canvas_.fill(left + box / 2 - 3, top + 9, 6, 2, kMarkGrey);
    int x = left + box + 4;
    for (char ch : label) {
      const Glyph& g = fonts_.glyph(static_cast<char32_t>(ch), FontId::b, false);
      for (int gy = 0; gy < g.height; ++gy) {
        for (int gx = 0; gx < g.width; ++gx) {
          // Coverage is reduced to on or off, so that the small label has one even grey.
          if (g.at(gx, gy) > 96) canvas_.darken(x + gx, top + gy, kMarkGrey);
        }
      }
      x += cell.width;
    }
    y_ += kMarkerRows;
    check_budget();
  }

  // --- Images ----------------------------------------------------------------

  // GS v 0 m xL xH yL yH d1...dk: rows of x bytes, 8 dots each, most
  // significant bit first; m doubles the width (1), the height (2) or both.
  void raster_image() {
    if (!need(8, "GS v 0")) return;
    const std::uint8_t m = byte_at(3);
    const std::size_t bytes_per_row = static_cast<std::size_t>(word_at(4));
    const std::size_t rows = static_cast<std::size_t>(word_at(6));
    const std::size_t declared = bytes_per_row * rows;
    // Only forms other than GS v 0 with a known mode end here. The declared data is skipped with
    // the head, so that image bytes are not printed as text.
    if (byte_at(2) != '0' || !((m <= 3) || (m >= '0' && m <= '3'))) {
      skip(8 + declared, command_name("GS v", byte_at(2)) + " with mode " + std::to_string(m),
           true);
      return;
    }
    pos_ += 8;
    // Unlike most commands, an image cut off by the end of the data is not dropped: the complete
    // rows that arrived are drawn, and a last partial row is left out.
    const std::size_t available = std::min(declared, left());
    if (available < declared) note("GS v 0 image cut short by the end of the data");
    const std::string_view data = in_.substr(pos_, available);
    pos_ += available;
    // An image without a width or height also leaves the buffered line unprinted.
    if (bytes_per_row == 0 || rows == 0) return;
    // The low two bits mean the same for 0 to 3 as for '0' to '3': bit 0 doubles the width and bit
    // 1 the height.
    const int sx = m & 1 ? 2 : 1, sy = m & 2 ? 2 : 1;
    const std::size_t full_rows = available / bytes_per_row;
    draw_bits(data, bytes_per_row * 8, full_rows, bytes_per_row, sx, sy);
  }

  // Draws a 1-bit image of `width` dots by `rows` rows, rows of `stride`
  // bytes in `data`, scaled by (sx, sy), clipped to the print area.
  void draw_bits(std::string_view data, std::size_t width, std::size_t rows, std::size_t stride,
                 int sx, int sy) {
    if (rows == 0 || width == 0) return;
    const int shown =
        static_cast<int>(std::min<long long>(static_cast<long long>(width) * sx, area_width()));
    // Rounded up, so a column that shows only in part is still read: 383 dots at double width need
    // 192 columns. This never exceeds the image's own width, so the row is not read past its end.
    const int visible_columns = (shown + sx - 1) / sx;
    print_block(shown, static_cast<long long>(rows) * sy, [&](int left, int top) {
      const auto* bits = reinterpret_cast<const std::uint8_t*>(data.data());
      for (std::size_t r = 0; r < rows && top + static_cast<long long>(r) * sy < canvas_.height();
           ++r) {
        const std::uint8_t* row = bits + r * stride;
        for (int col = 0; col < visible_columns; ++col) {
          if (!((row[col / 8] >> (7 - col % 8)) & 1)) continue;
          canvas_.fill(left + col * sx, top + static_cast<int>(r) * sy, sx, sy, kInk);
        }
      }
    });
  }

  // ESC * m nL nH d1...dk: one line's worth of vertical columns, 8 or 24
  // dots high, joined into the print buffer like characters.
  void column_image() {
    if (!need(5, "ESC *")) return;
    const std::uint8_t m = byte_at(2);
    const std::size_t columns = static_cast<std::size_t>(word_at(3));
    int bytes_per_column = 0, dot_width = 0, dot_height = 0;
    switch (m) {
      case 0:
        bytes_per_column = 1;
        dot_width = 2;
        dot_height = 3;
        break;
      case 1:
        bytes_per_column = 1;
        dot_width = 1;
        dot_height = 3;
        break;
      case 32:
        bytes_per_column = 3;
        dot_width = 2;
        dot_height = 1;
        break;
      case 33:
        bytes_per_column = 3;
        dot_width = 1;
        dot_height = 1;
        break;
      default:
        pos_ += 5;
        note("skipped ESC * with unknown mode " + std::to_string(m));
        return;
    }
    const std::size_t length = columns * bytes_per_column;
    // The data must be there in full; a column image cut short is dropped whole, while GS v 0
    // draws what it has.
    if (!need(5 + length, "ESC *")) return;
    const std::string_view data = in_.substr(pos_ + 5, length);
    pos_ += 5 + length;
    const int room = area_width() - line_x_;
    // Cuts the image at the right edge instead of wrapping it. Its data is already consumed, so
    // the hidden columns do not turn into text.
    const int width =
        static_cast<int>(std::min<long long>(static_cast<long long>(columns) * dot_width, room));
    if (width <= 0) return;  // beyond the line: the printers drop it
    if (items_.empty()) line_justify_ = state_.justify;
    Item item;
    item.x = line_x_;
    item.width = width;
    // Both kinds come out 24 rows high: 8 dots drawn 3 rows tall each, or 24 dots of one row.
    item.height = 24;
    item.image.assign(static_cast<std::size_t>(width) * 24, 0);
    for (int x = 0; x < width; ++x) {
      const std::size_t column = static_cast<std::size_t>(x / dot_width);
      for (int bit = 0; bit < 8 * bytes_per_column; ++bit) {
        // Each column runs from top to bottom, highest bit first: bit 10 of a 24-dot column is in
        // its second byte, under the mask 0x20.
        const auto byte = static_cast<std::uint8_t>(data[column * bytes_per_column + bit / 8]);
        if (!((byte >> (7 - bit % 8)) & 1)) continue;
        for (int dy = 0; dy < dot_height; ++dy) {
          item.image[static_cast<std::size_t>(bit * dot_height + dy) * width + x] = 1;
        }
      }
    }
    items_.push_back(std::move(item));
    line_x_ += width;
  }

  // GS ( L pL pH m fn ... (header 5) or GS 8 L p1 p2 p3 p4 m fn ... (7).
  void graphics_command(std::size_t header) {
    if (!need(header, "GS ( L")) return;
    // GS 8 L differs only in its four-byte length, for graphics beyond the 65535 bytes that GS ( L
    // can announce.
    std::size_t p = header == 5 ? static_cast<std::size_t>(word_at(3))
                                : static_cast<std::size_t>(word_at(3)) |
                                      (static_cast<std::size_t>(word_at(5)) << 16);
    const std::string name = header == 5 ? "GS ( L" : "GS 8 L";
    if (p < 2 || left() < header + 2) {
      skip(header + p, name, true);
      return;
    }
    const std::uint8_t fn = byte_at(header + 1);
    // Takes what is there when the data ends early, so a stored graphic keeps its complete rows.
    // params begins at m, which makes fn params[1].
    const std::size_t available = std::min(p, left() - header);
    const std::string_view params = in_.substr(pos_ + header, available);
    pos_ += header + available;
    if (available < p) note(name + " cut short by the end of the data");
    switch (fn) {
      case 112:
        store_graphic(params, name);
        return;
      case 2:
      case 50:
        print_graphic();
        return;
      case 0:
      case 1:
      case 48:
      case 49:  // capacity queries, reference density
        return;
      default:
        note("skipped " + name + " function " + std::to_string(fn) + " (stored graphics)");
        return;
    }
  }

  // Function 112: m fn a bx by c xL xH yL yH d1...dk into the graphics
  // buffer, printed by function 50.
  void store_graphic(std::string_view params, const std::string& name) {
    if (params.size() < 10) {
      note(name + " function 112 without its header");
      return;
    }
    // The positions count from m: the scales are at 3 and 4, the width at 6 and 7, the height at 8
    // and 9, and the dots from 10 on.
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(params[i]); };
    Graphic g;
    g.scale_x = at(3) == 2 ? 2 : 1;
    g.scale_y = at(4) == 2 ? 2 : 1;
    g.width = at(6) | (at(7) << 8);
    g.height = at(8) | (at(9) << 8);
    const std::size_t stride = (static_cast<std::size_t>(g.width) + 7) / 8;
    // The height is the declared one or the number of complete rows that arrived, whichever is
    // less, so the loops below stay inside params. A width of zero would divide by zero and is
    // taken out first.
    const std::size_t rows =
        stride == 0 ? 0 : std::min<std::size_t>(g.height, (params.size() - 10) / stride);
    // Keep only what can show: the print width and the paper's length.
    const int kept_width = std::min(g.width, canvas_.width());
    const int kept_rows = static_cast<int>(std::min<std::size_t>(rows, canvas_.max_rows()));
    Graphic kept;
    kept.scale_x = g.scale_x;
    kept.scale_y = g.scale_y;
    kept.width = kept_width;
    kept.height = kept_rows;
    kept.dark.assign(static_cast<std::size_t>(kept_width) * kept_rows, 0);
    // Rows are addressed by the stride of the sent image, while the result is packed to the kept
    // width with one byte per dot.
    for (int y = 0; y < kept_rows; ++y) {
      for (int x = 0; x < kept_width; ++x) {
        const auto byte = at(10 + static_cast<std::size_t>(y) * stride + x / 8);
        kept.dark[static_cast<std::size_t>(y) * kept_width + x] = (byte >> (7 - x % 8)) & 1;
      }
    }
    state_.graphic = std::move(kept);
  }

  void print_graphic() {
    // Taken out of the state before drawing, so a second print command finds an empty graphic and
    // prints nothing.
    Graphic g = std::move(state_.graphic);
    state_.graphic = Graphic{};
    if (g.width == 0 || g.height == 0) return;
    const int shown = std::min(g.width * g.scale_x, area_width());
    print_block(shown, g.height * g.scale_y, [&](int left, int top) {
      for (int y = 0; y < g.height; ++y) {
        // The bound holds for the screen and the data alike: shown is at most width * scale_x, so
        // x stays below the width.
        for (int x = 0; x * g.scale_x < shown; ++x) {
          if (!g.dark[static_cast<std::size_t>(y) * g.width + x]) continue;
          canvas_.fill(left + x * g.scale_x, top + y * g.scale_y, g.scale_x, g.scale_y, kInk);
        }
      }
    });
  }

  // --- Bar codes and QR codes --------------------------------------------------

  // GS k m d1...dk NUL (function A, m 0 to 6) or GS k m n d1...dn (B).
  void barcode() {
    if (!need(3, "GS k")) return;
    const std::uint8_t m = byte_at(2);
    std::string_view data;
    if (m <= 6) {
      // These systems have no length byte, so the NUL is the only end; without it the rest of the
      // job is consumed.
      const std::size_t end = in_.find('\0', pos_ + 3);
      if (end == std::string_view::npos) {
        note("GS k cut short by the end of the data");
        pos_ = in_.size();
        return;
      }
      data = in_.substr(pos_ + 3, end - pos_ - 3);
      pos_ = end + 1;
    } else if (m >= 65 && m <= 79) {
      if (!need(4, "GS k")) return;
      const std::size_t n = byte_at(3);
      if (!need(4 + n, "GS k")) return;
      data = in_.substr(pos_ + 4, n);
      pos_ += 4 + n;
      // These systems are recognised only to consume their data; no symbol is made for them.
      if (m > 73) {
        note("bar code system " + std::to_string(m) + " (GS k) not shown");
        return;
      }
    } else {
      pos_ += 3;
      note("skipped GS k with unknown system " + std::to_string(m));
      return;
    }
    print_buffer_if_any();
    // The budget is checked before encoding, so that a job already over it costs no further work.
    // The buffered line has been printed by now, even if the bar code is then refused.
    if (stopped_ || !check_budget()) return;
    const Symbol symbol = barcode_symbol(m, data);
    if (!symbol.error.empty()) {
      note("bar code not printed: " + symbol.error);
      return;
    }
    const int module = state_.bar_width;
    const int width = symbol.width * module;
    // A bar code too wide is left out rather than clipped, since one without its last bars could
    // not be read.
    if (width > area_width()) {
      note("bar code wider than the print area: not printed");
      return;
    }
    const CellSize hri_cell = cell_size(state_.hri_font);
    const bool above = state_.hri_position & 1, below = state_.hri_position & 2;
    const int hri_rows = hri_cell.height + 2;
    // Each text line adds its cell and a gap of 2 dots towards the bars: the default 162 with font
    // A below gives 162 + 24 + 2 = 188 rows.
    const int height = state_.bar_height + (above ? hri_rows : 0) + (below ? hri_rows : 0);
    print_block(width, height, [&](int left, int top) {
      int y = top;
      if (above) {
        draw_hri(symbol.hri, left, width, y);
        y += hri_rows;
      }
      for (int x = 0; x < symbol.width; ++x) {
        // The symbol has a single row of modules, stretched here to the bar height.
        if (symbol.at(x, 0)) canvas_.fill(left + x * module, y, module, state_.bar_height, kInk);
      }
      y += state_.bar_height;
      if (below) draw_hri(symbol.hri, left, width, y + 2);
    });
  }

  void draw_hri(const std::string& text, int left, int width, int top) {
    const CellSize cell = cell_size(state_.hri_font);
    const int text_width = static_cast<int>(text.size()) * cell.width;
    // Centred on the bars, not on the print area; text longer than the bars sticks out on both
    // sides.
    int x = left + (width - text_width) / 2;
    for (char c : text) {
      const Glyph& g = fonts_.glyph(static_cast<unsigned char>(c), state_.hri_font, false);
      for (int gy = 0; gy < g.height; ++gy) {
        for (int gx = 0; gx < g.width; ++gx) {
          const std::uint8_t coverage = g.at(gx, gy);
          if (coverage) canvas_.darken(x + gx, top + gy, static_cast<std::uint8_t>(255 - coverage));
        }
      }
      x += cell.width;
    }
    // Written while drawing, after the buffered line has gone out, which keeps the transcript in
    // paper order. With the text above and below, it appears twice.
    transcript_ += text;
    transcript_ += '\n';
  }

  // GS ( k pL pH cn fn ...: the QR functions (cn 49); other symbols are
  // skipped with a note.
  void symbol_function(std::size_t length) {
    // Seven is the head of five bytes plus cn and fn; with less, byte_at(6) would belong to the
    // next command.
    if (length < 7) {
      skip(length, "GS ( k without its function", true);
      return;
    }
    if (!need(length, "GS ( k")) return;
    const std::uint8_t cn = byte_at(5), fn = byte_at(6);
    const std::string_view params = in_.substr(pos_ + 7, length - 7);
    pos_ += length;
    if (cn != 49) {
      static const std::map<int, const char*> kNames = {{48, "PDF417"},      {50, "MaxiCode"},
                                                        {51, "GS1 DataBar"}, {52, "composite"},
                                                        {53, "Aztec"},       {54, "DataMatrix"}};
      const auto it = kNames.find(cn);
      // The string made by to_string lives until the end of the whole expression, long enough for
      // its characters to be copied into the note.
      note(std::string("2D symbol ") +
           (it != kNames.end() ? it->second : std::to_string(cn).c_str()) + " (GS ( k) not shown");
      return;
    }
    State& s = state_;
    switch (fn) {
      case 65:
        if (!params.empty()) {
          const auto model = static_cast<std::uint8_t>(params[0]);
          // In this and the two settings below, a value out of range leaves the earlier setting in
          // force.
          if (model >= 49 && model <= 51) s.qr_model = model;
        }
        return;
      case 67:
        if (!params.empty()) {
          const auto size = static_cast<std::uint8_t>(params[0]);
          if (size >= 1 && size <= 16) s.qr_size = size;
        }
        return;
      case 69:
        if (!params.empty()) {
          const auto ec = static_cast<std::uint8_t>(params[0]);
          if (ec >= 48 && ec <= 51) s.qr_ec = ec;
        }
        return;
      case 80:
        // The first parameter byte belongs to the command and is not part of the symbol's text.
        // The data stays stored after printing, so it can be printed again until it is replaced or
        // ESC @ clears it.
        s.qr_data = params.empty() ? std::string() : std::string(params.substr(1));
        return;
      case 81:
        print_qr();
        return;
      default:
        return;  // size queries and the like
    }
  }

  void print_qr() {
    print_buffer_if_any();
    if (stopped_ || !check_budget()) return;
    const State& s = state_;
    // A job may print the same stored symbol many times: encode it once.
    if (!qr_cache_ || qr_cache_model_ != s.qr_model || qr_cache_ec_ != s.qr_ec ||
        qr_cache_data_ != s.qr_data) {
      // The key is everything the encoder is given, so ESC @ need not clear the cache. Module size
      // is left out because it only matters when drawing, and a failed symbol is kept as well,
      // with its error.
      qr_cache_ = qr_symbol(s.qr_model, s.qr_ec, s.qr_data);
      qr_cache_model_ = s.qr_model;
      qr_cache_ec_ = s.qr_ec;
      qr_cache_data_ = s.qr_data;
    }
    const Symbol& symbol = *qr_cache_;
    if (!symbol.error.empty()) {
      note("QR code not printed: " + symbol.error);
      return;
    }
    const int quiet = s.qr_model == 51 ? 2 : 4;
    const int module = s.qr_size;
    // The quiet zone is on both sides: a symbol of 21 modules with a margin of 4 and size 3 takes
    // (21 + 8) * 3 = 87 dots. The block includes the margin, so justification places both
    // together.
    const int span = (symbol.width + 2 * quiet) * module;
    if (span > area_width()) {
      note("QR code wider than the print area: not printed");
      return;
    }
    print_block(span, span, [&](int left, int top) {
      for (int y = 0; y < symbol.height; ++y) {
        for (int x = 0; x < symbol.width; ++x) {
          if (symbol.at(x, y)) {
            canvas_.fill(left + (quiet + x) * module, top + (quiet + y) * module, module, module,
                         kInk);
          }
        }
      }
    });
  }

  // --- Stored data that prints nothing now -------------------------------------

  // ESC & y c1 c2 [x d1...d(y*x)]...: user-defined characters.
  void define_user_characters() {
    if (!need(5, "ESC &")) return;
    const int y = byte_at(2), c1 = byte_at(3), c2 = byte_at(4);
    if (y < 1 || y > 3 || c1 < 32 || c2 > 126 || c1 > c2) {
      pos_ += 5;
      note("ESC & with bad arguments skipped");
      return;
    }
    std::size_t at = 5;
    for (int c = c1; c <= c2; ++c) {
      // Each character brings its own width byte, so the length is found by walking through them:
      // with y = 3 and a width of 12, one takes 1 + 36 bytes. The width byte must be present
      // before it is read.
      if (!need(at + 1, "ESC &")) return;
      at += 1 + static_cast<std::size_t>(y) * byte_at(at);
    }
    // The walk checks only the next width byte, so the data of the last character is checked here.
    if (!need(at, "ESC &")) return;
    pos_ += at;
    note("user-defined characters (ESC &) not shown");
  }

  // FS q n [xL xH yL yH d1...dk]...: stored logos.
  void define_nv_images() {
    if (!need(3, "FS q")) return;
    const int n = byte_at(2);
    std::size_t at = 3;
    for (int i = 0; i < n; ++i) {
      if (!need(at + 4, "FS q")) return;
      // Sizes count units of 8 dots each way: a logo of 2 by 1 has 2 * 1 * 8 = 16 data bytes after
      // its four size bytes.
      at += 4 + static_cast<std::size_t>(word_at(at)) * word_at(at + 2) * 8;
    }
    if (!need(at, "FS q")) return;
    pos_ += at;
    note("stored logos defined (FS q): not shown");
  }

  // GS : ... GS :: a macro is recorded, not printed.
  void macro_definition() {
    // The same two bytes open and close a definition, so the search starts after the opening pair.
    // If no end is found, only that pair is dropped and the rest runs as normal commands.
    const std::size_t end = in_.find("\x1d:", pos_ + 2);
    if (end == std::string_view::npos) {
      pos_ += 2;
      note("macro definition (GS :) without its end");
      return;
    }
    pos_ = end + 2;
    note("macro definition (GS :) skipped");
  }

  const Options& options_;
  Fonts& fonts_;
  const std::string_view in_;
  std::size_t pos_ = 0;

  State state_;
  // Filled on first use by code_page(), and looked up again when its number differs from the one
  // in the state.
  const escpos::CodePage* page_ = nullptr;

  std::vector<Item> items_;
  // Can be above zero while items_ is empty, after a tab or a move at the start of a line; the
  // next item then begins there.
  int line_x_ = 0;
  Justify line_justify_ = Justify::left;

  Canvas canvas_;
  int y_ = 0;  // top of the next line
  bool stopped_ = false;
  bool truncated_ = false;

  std::string transcript_;
  std::vector<std::pair<std::string, int>> notes_;
  bool notes_dropped_ = false;

  std::optional<Symbol> qr_cache_;
  int qr_cache_model_ = 0;
  int qr_cache_ec_ = 0;
  std::string qr_cache_data_;
};

}  // namespace

// Checks the sizes here, so that render() can rely on them, and loads the fonts once. Their glyph
// cache then serves every job this renderer draws.
Renderer::Renderer(Options options) : options_(std::move(options)) {
  if (options_.dots < 8 || options_.dots > 4096) {
    throw Error("preview print width must be 8 to 4096 dots, not " + std::to_string(options_.dots));
  }
  if (options_.max_rows < 1 || options_.max_rows > 10 * kTenMetres) {
    throw Error("preview paper length must be 1 to " + std::to_string(10 * kTenMetres) +
                " dots, not " + std::to_string(options_.max_rows));
  }
  fonts_ = std::make_unique<Fonts>(options_.font_dir);
}

Renderer::~Renderer() = default;

// Each job gets its own interpreter and so starts with the state of a printer just switched on;
// nothing but the cached glyphs carries over. The glyph cache has no lock, so calls on one
// renderer must not overlap.
Preview Renderer::render(std::string_view bytes) {
  return Interpreter(options_, *fonts_, bytes).run();
}

}  // namespace tillport::escpos_preview
