// Bar code types of GS k (function B) and the checks on their content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tillport::escpos {

// The value is the function B system number m of GS k.
enum class BarcodeType {
  kUpcA = 65,
  kUpcE = 66,
  kEan13 = 67,
  kEan8 = 68,
  kCode39 = 69,
  kItf = 70,
  kCodabar = 71,
  kCode93 = 72,
  kCode128 = 73,
};

// The type a name stands for, compared without regard to case and to the
// separators "-", "_" and blank: EAN13 (JAN13), EAN8 (JAN8), UPC-A, UPC-E,
// CODE39, ITF (I25), CODABAR (NW7), CODE93, CODE128. None for any other name.
std::optional<BarcodeType> parse_barcode_type(std::string_view name);

// The GS k data bytes for `code` as type `type`, or tillport::Error saying
// why the type cannot encode it. Rules, which the printers' own checks
// follow where they have one:
//  - EAN13: 12 digits, or 13 whose last is the right check digit.
//  - EAN8: 7 digits, or 8 with the right check digit.
//  - UPC-A: 11 digits, or 12 with the right check digit.
//  - UPC-E: 6 digits (the compressed body); or 7 (number system 0 and the
//    body), 8 (the same plus the check digit), 11 or 12 (the UPC-A form,
//    number system 0, which must be compressible to UPC-E); check digits
//    are verified.
//  - CODE39: digits, A-Z, blank and $ % + - . /; "*" only as a start and
//    stop pair around the whole code.
//  - ITF: an even number of digits.
//  - CODABAR: start and stop characters A-D (either case) around digits and
//    $ + - . / :.
//  - CODE93: ASCII 0 to 127.
//  - CODE128: text in ASCII 32 to 126, sent in code set B ("{B" prefixed,
//    any "{" doubled); a code that starts with "{A", "{B" or "{C" is taken
//    as already written in the printer's CODE128 syntax and sent as it is
//    (bytes 0 to 127).
//  - Every type: not empty, and at most 255 data bytes as sent.
std::string barcode_data(BarcodeType type, std::string_view code);

// Width in dots of the printed bars of `data` (as barcode_data returns it)
// with module width `module` (GS w, 2 to 6), quiet zones excluded.
int barcode_dots(BarcodeType type, std::string_view data, int module);

}  // namespace tillport::escpos
