// ESC/POS command byte strings, one function per command, named after the
// function the command reference gives it. Arguments are the command's own
// parameter values; a value outside the range stated beside a function
// throws tillport::Error, so a caller's mistake never reaches the printer as
// a different command.
#pragma once

#include <string>
#include <string_view>

namespace tillport::escpos::commands {

inline constexpr char kEsc = '\x1b';
inline constexpr char kGs = '\x1d';

// LF: print and line feed. FF: in slip mode, print and eject the sheet.
inline constexpr std::string_view kLineFeed = "\x0a";
inline constexpr std::string_view kFormFeed = "\x0c";

// --- Character styles -----------------------------------------------------

// ESC a n: 0 left, 1 centre, 2 right. Also governs bit images and QR codes.
std::string select_justification(int n);
// ESC - n: 0 off, 1 one-dot, 2 two-dot underline.
std::string select_underline(int n);
// ESC E n: emphasized (bold) off or on.
std::string select_emphasized(bool on);
// ESC M n: 0 font A, 1 font B.
std::string select_font(int n);
// GS ! n: width and height multipliers, 1 to 8 each.
std::string select_character_size(int width, int height);
// ESC r n: 0 colour 1 (black), 1 colour 2 (red).
std::string select_print_color(int n);
// ESC t n: character code table n, 0 to 255.
std::string select_code_page(int n);

// --- Paper and drawer -------------------------------------------------------

// GS V 65 n (full) or GS V 66 n (partial): feed to the cutting position plus
// `feed` (0 to 255) vertical motion units, then cut.
std::string feed_and_cut(bool partial, int feed);
// ESC p m t1 t2: pulse on connector pin 2 (m = 0) or pin 5 (m = 1) for
// `on` * 2 ms, then wait `off` * 2 ms (1 to 255 each).
std::string generate_pulse(int pin, int on, int off);

// --- Bar codes ----------------------------------------------------------------

// GS H n: HRI characters 0 none, 1 above, 2 below, 3 both.
std::string select_hri_position(int n);
// GS h n: bar height in dots, 1 to 255.
std::string select_barcode_height(int n);
// GS w n: module width, 2 to 6.
std::string select_barcode_width(int n);
// GS k m n d1..dn: the function B form, m 65 to 73, 1 to 255 data bytes.
std::string print_barcode(int m, std::string_view data);

// --- QR code (GS ( k, cn = 49) ------------------------------------------------

// Function 165: model 49 (1), 50 (2) or 51 (micro).
std::string qr_select_model(int n1);
// Function 167: module size 1 to 16 dots.
std::string qr_set_module_size(int n);
// Function 169: error correction 48 (L), 49 (M), 50 (Q) or 51 (H).
std::string qr_select_error_correction(int n);
// Function 180: store 1 to 7089 data bytes in the symbol storage area.
std::string qr_store(std::string_view data);
// Function 181: print the stored symbol.
std::string qr_print();

// --- Raster bit image -----------------------------------------------------------

// GS v 0 m xL xH yL yH in normal mode, without its data: `width_bytes`
// (1 to 65535) bytes per row, `rows` (1 to 2303) rows follow.
std::string print_raster_image_header(int width_bytes, int rows);

}  // namespace tillport::escpos::commands
