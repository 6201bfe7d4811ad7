// The receipt renderer's printer operations encoded as ESC/POS bytes and
// written to a Sink. The connections (USB, serial line, spooler) supply the
// Sink; this class knows nothing of them.
//
// Thread rules: one job at a time, on one thread (the driver's worker); the
// class holds the current code page between calls and has no lock.
//
// Failure: every operation checks its arguments first and throws
// tillport::Error before writing anything when they are bad (unknown bar
// code type, content the type cannot encode, QR arguments out of range or
// content too long, a malformed image, a drawer pin other than 2 or 5). An
// error of the sink propagates unchanged; bytes already written stay
// written.
#pragma once

#include <string_view>

#include "escpos/code_pages.h"
#include "escpos/profile.h"
#include "escpos/sink.h"
#include "receipt_layout/printer.h"

namespace tillport::escpos {

class EscposPrinter : public receipt_layout::Printer {
 public:
  // `sink` must outlive the printer. Throws tillport::Error for a profile
  // that validate() refuses.
  EscposPrinter(Sink& sink, Profile profile = {});

  EscposPrinter(const EscposPrinter&) = delete;
  EscposPrinter& operator=(const EscposPrinter&) = delete;

  const Profile& profile() const { return profile_; }

  // Marks the start of a job: nothing is sent, but the code page the last
  // job left is no longer trusted, so the job's first character outside
  // ASCII selects its page with ESC t. A job of plain ASCII sends no ESC t
  // at all (those bytes are the same in every page).
  void begin_job() { encoder_.reset(); }

  // "a" or "b"; any other font throws.
  int profile_columns(std::string_view font) const override;

  // The bytes unchanged. Text outside ASCII should go through text().
  void raw(std::string_view bytes) override;

  // UTF-8 to the printer's code pages, as code_pages.h describes; U+2500
  // (the rule of hr) prints as the page's own line-drawing byte.
  void text(std::string_view utf8) override;

  // Scaled down to the profile's dots when wider, dithered, and sent as GS v
  // 0 bands of raster_band_rows rows. Placed by the justification in force
  // (ESC a).
  void image(const receipt_layout::Image& image) override;

  // A whole receipt drawn as one picture (by the point of sale's browser):
  // scaled down to the profile's dots when wider, turned into dots by
  // to_bitmap() (crisp text, dithered photographs), centred on the paper
  // (ESC a 1, then ESC a 0 again) and sent as image() sends. Throws as
  // image() does.
  void receipt_image(const receipt_layout::Image& image);

  // HRI below the bars (GS H 2), the profile's bar height (GS h) and module
  // width (GS w; narrowed down to 2 when that lets the code fit the print
  // width), then GS k function B. The type name and content rules are
  // barcode.h's; a code too wide for the paper even at module width 2 throws
  // rather than let the printer drop it silently.
  void barcode(std::string_view code, std::string_view type) override;

  // Native: the printer's own symbol (qr.h). Otherwise libqrencode's
  // symbol as a raster image; `impl` names the image method and every name
  // (the default "bitImageRaster" included) prints through GS v 0, which
  // every supported printer has. With `center`, ESC a 1 comes first; the
  // renderer sends its own justification again before the next text.
  void qr(std::string_view content, int ec, int size, int model, bool native, bool center,
          std::string_view impl) override;

  // GS V 65 n (full) or GS V 66 n (partial), n the profile's cut_feed: the
  // paper first feeds to the cutting position, so the last printed line
  // ends up above the cut.
  void cut(bool partial) override;

  // ESC p 0 (pin 2) or ESC p 1 (pin 5) with the profile's pulse times.
  void cashdraw(int pin) override;

 private:
  // Throws when `image`, fitted to the print width, is taller than the
  // profile allows.
  void check_image_height(const receipt_layout::Image& image) const;

  Sink& sink_;
  const Profile profile_;
  TextEncoder encoder_;
};

}  // namespace tillport::escpos
