// A printer that records every operation, for the receipt layout tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "receipt_layout/printer.h"

namespace tillport::receipt_layout::testing {

struct Event {
  enum class Kind { kRaw, kText, kImage, kBarcode, kQr, kCut, kCashdraw };
  Kind kind;
  // raw: the bytes; text: the UTF-8 text; barcode: the code; qr: the
  // content; image: "<width>x<height>"; cut: "full" or "partial"; cashdraw:
  // the pin.
  std::string data;
  // barcode: the type; qr: "ec size model native center impl".
  std::string args;

  bool operator==(const Event&) const = default;
};

class RecordingPrinter : public Printer {
 public:
  explicit RecordingPrinter(int columns_a = 42, int columns_b = 56)
      : columns_a_(columns_a), columns_b_(columns_b) {}

  int profile_columns(std::string_view font) const override {
    return font == "b" ? columns_b_ : columns_a_;
  }
  void raw(std::string_view bytes) override {
    events.push_back({Event::Kind::kRaw, std::string(bytes), {}});
  }
  void text(std::string_view utf8) override {
    events.push_back({Event::Kind::kText, std::string(utf8), {}});
  }
  void image(const Image& image) override {
    events.push_back({Event::Kind::kImage,
                      std::to_string(image.width) + "x" + std::to_string(image.height),
                      {}});
  }
  void barcode(std::string_view code, std::string_view type) override {
    events.push_back({Event::Kind::kBarcode, std::string(code), std::string(type)});
  }
  void qr(std::string_view content, int ec, int size, int model, bool native, bool center,
          std::string_view impl) override {
    events.push_back({Event::Kind::kQr, std::string(content),
                      std::to_string(ec) + " " + std::to_string(size) + " " +
                          std::to_string(model) + " " + (native ? "native" : "image") + " " +
                          (center ? "center" : "left") + " " + std::string(impl)});
  }
  void cut(bool partial) override {
    events.push_back({Event::Kind::kCut, partial ? "partial" : "full", {}});
  }
  void cashdraw(int pin) override {
    events.push_back({Event::Kind::kCashdraw, std::to_string(pin), {}});
  }

  // Everything sent as bytes: raw data and text as given, the other
  // operations as "[image WxH]", "[barcode TYPE CODE]", "[qr ARGS|CONTENT]",
  // "[cut full]", "[cut partial]", "[cashdraw PIN]".
  std::string output() const { return render(true); }

  // What the paper shows: output() without the commands that begin with ESC
  // or GS (styles and paper type are always sent as whole raw calls).
  std::string visible() const { return render(false); }

  // The raw calls that are style command strings, in order.
  std::vector<std::string> styles() const {
    std::vector<std::string> out;
    for (const Event& e : events) {
      if (e.kind == Event::Kind::kRaw && is_command(e.data) && e.data.size() == 18) {
        out.push_back(e.data);
      }
    }
    return out;
  }

  std::vector<Event> events;

 private:
  static bool is_command(const std::string& bytes) {
    return !bytes.empty() && (bytes[0] == '\x1b' || bytes[0] == '\x1d');
  }

  std::string render(bool commands) const {
    std::string out;
    for (const Event& e : events) {
      switch (e.kind) {
        case Event::Kind::kRaw:
          if (commands || !is_command(e.data)) out += e.data;
          break;
        case Event::Kind::kText:
          out += e.data;
          break;
        case Event::Kind::kImage:
          out += "[image " + e.data + "]";
          break;
        case Event::Kind::kBarcode:
          out += "[barcode " + e.args + " " + e.data + "]";
          break;
        case Event::Kind::kQr:
          out += "[qr " + e.args + "|" + e.data + "]";
          break;
        case Event::Kind::kCut:
          out += "[cut " + e.data + "]";
          break;
        case Event::Kind::kCashdraw:
          out += "[cashdraw " + e.data + "]";
          break;
      }
    }
    return out;
  }

  int columns_a_;
  int columns_b_;
};

}  // namespace tillport::receipt_layout::testing
