#include "escpos/barcode.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "escpos/byte_strings.h"
#include "escpos/escpos_printer.h"

namespace tillport::escpos {
namespace {

using testing::bytes;

TEST(BarcodeType, NamesAndTheirUsualSpellings) {
  const std::pair<const char*, std::optional<BarcodeType>> cases[] = {
      {"EAN13", BarcodeType::kEan13},
      {"ean13", BarcodeType::kEan13},
      {"EAN-13", BarcodeType::kEan13},
      {"JAN13", BarcodeType::kEan13},
      {"EAN8", BarcodeType::kEan8},
      {"ean-8", BarcodeType::kEan8},
      {"JAN8", BarcodeType::kEan8},
      {"UPC-A", BarcodeType::kUpcA},
      {"upca", BarcodeType::kUpcA},
      {"UPC_E", BarcodeType::kUpcE},
      {"UPCE", BarcodeType::kUpcE},
      {"CODE39", BarcodeType::kCode39},
      {"Code-39", BarcodeType::kCode39},
      {"ITF", BarcodeType::kItf},
      {"I25", BarcodeType::kItf},
      {"CODABAR", BarcodeType::kCodabar},
      {"NW7", BarcodeType::kCodabar},
      {"nw-7", BarcodeType::kCodabar},
      {"CODE93", BarcodeType::kCode93},
      {"CODE128", BarcodeType::kCode128},
      {"Code 128", BarcodeType::kCode128},
      {"", std::nullopt},
      {"QR", std::nullopt},
      {"EAN", std::nullopt},
      {"EAN14", std::nullopt},
      {"CODE11", std::nullopt},
      {"EAN13 ", BarcodeType::kEan13},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(parse_barcode_type(name), type) << name;
}

struct ValidCase {
  BarcodeType type;
  std::string code;
  std::string data;  // as sent after GS k m n
};

TEST(BarcodeData, ValidContent) {
  const ValidCase cases[] = {
      {BarcodeType::kEan13, "400638133393", "400638133393"},
      {BarcodeType::kEan13, "4006381333931", "4006381333931"},
      {BarcodeType::kEan8, "9638507", "9638507"},
      {BarcodeType::kEan8, "96385074", "96385074"},
      {BarcodeType::kUpcA, "03600029145", "03600029145"},
      {BarcodeType::kUpcA, "036000291452", "036000291452"},
      {BarcodeType::kUpcE, "425261", "425261"},
      {BarcodeType::kUpcE, "0425261", "0425261"},
      {BarcodeType::kUpcE, "04252614", "04252614"},
      {BarcodeType::kUpcE, "04210000526", "04210000526"},
      {BarcodeType::kUpcE, "042100005264", "042100005264"},
      {BarcodeType::kUpcE, "01234500007", "01234500007"},  // last digit 5 to 9 rule
      {BarcodeType::kCode39, "ABC-123 $/+%.", "ABC-123 $/+%."},
      {BarcodeType::kCode39, "*ABC*", "*ABC*"},
      {BarcodeType::kItf, "1234", "1234"},
      {BarcodeType::kCodabar, "A40156B", "A40156B"},
      {BarcodeType::kCodabar, "a12:3d", "a12:3d"},
      {BarcodeType::kCode93, "Hello!\x01", "Hello!\x01"},
      {BarcodeType::kCode128, "Order 17", "{BOrder 17"},
      {BarcodeType::kCode128, "a{b", "{Ba{{b"},
      {BarcodeType::kCode128, "{C\x0c\x22\x38", "{C\x0c\x22\x38"},
      {BarcodeType::kCode128,
       "{A\x01"
       "AB{Bab{1",
       "{A\x01"
       "AB{Bab{1"},
      {BarcodeType::kCode128, std::string(253, 'x'), "{B" + std::string(253, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(barcode_data(c.type, c.code), c.data) << static_cast<int>(c.type) << " " << c.code;
  }
}

TEST(BarcodeData, InvalidContentThrows) {
  const std::pair<BarcodeType, std::string> cases[] = {
      {BarcodeType::kEan13, ""},
      {BarcodeType::kEan13, "40063813339"},    // 11 digits
      {BarcodeType::kEan13, "4006381333932"},  // wrong check digit
      {BarcodeType::kEan13, "40063813339a"},
      {BarcodeType::kEan13, "40063813339312"},  // 14 digits
      {BarcodeType::kEan8, "96385075"},
      {BarcodeType::kEan8, "963850"},
      {BarcodeType::kUpcA, "036000291453"},
      {BarcodeType::kUpcE, "12345"},
      {BarcodeType::kUpcE, "1425261"},       // number system 1
      {BarcodeType::kUpcE, "04252615"},      // wrong check digit
      {BarcodeType::kUpcE, "036000291452"},  // valid UPC-A without a UPC-E form
      {BarcodeType::kUpcE, "042100005265"},
      {BarcodeType::kCode39, "abc"},
      {BarcodeType::kCode39, "*ABC"},
      {BarcodeType::kCode39, "A*B"},
      {BarcodeType::kCode39, "**"},
      {BarcodeType::kCode39, ""},
      {BarcodeType::kItf, "123"},
      {BarcodeType::kItf, "12a4"},
      {BarcodeType::kItf, ""},
      {BarcodeType::kCodabar, "40156"},
      {BarcodeType::kCodabar, "A4x1B"},
      {BarcodeType::kCodabar, "AB"},
      {BarcodeType::kCode93, "caf\xc3\xa9"},
      {BarcodeType::kCode93, std::string(256, 'A')},
      {BarcodeType::kCode128, ""},
      {BarcodeType::kCode128, "caf\xc3\xa9"},
      {BarcodeType::kCode128, "tab\t"},
      {BarcodeType::kCode128, std::string(254, 'x')},  // 256 bytes once prefixed
      {BarcodeType::kCode128, "{B"},
      {BarcodeType::kCode128, "{Bab{X"},
      {BarcodeType::kCode128, "{Bab{"},
      {BarcodeType::kCode128, "{C\x64"},  // 100 is no digit pair
      {BarcodeType::kCode128, "{Aa"},     // lower case is not in code set A
      {BarcodeType::kCode128, "{C{S\x01"},
  };
  for (const auto& [type, code] : cases) {
    EXPECT_THROW(barcode_data(type, code), Error) << static_cast<int>(type) << " " << code;
  }
}

TEST(BarcodeDots, WidthsOfTheSymbols) {
  EXPECT_EQ(barcode_dots(BarcodeType::kEan13, "4006381333931", 3), 285);
  EXPECT_EQ(barcode_dots(BarcodeType::kEan8, "9638507", 2), 134);
  EXPECT_EQ(barcode_dots(BarcodeType::kUpcE, "425261", 2), 102);
  // Start, 20 characters, check, stop: 11 * 22 + 13 = 255 modules.
  EXPECT_EQ(barcode_dots(BarcodeType::kCode128, "{BOrder 00017-002-0031", 2), 510);
  EXPECT_EQ(barcode_dots(BarcodeType::kCode128, "{Ba{{b", 2), (11 * 5 + 13) * 2);
  // CODE39 with its start and stop: 5 characters of 6 narrow (3 dots) and
  // 3 wide (8 dots), 4 narrow gaps.
  EXPECT_EQ(barcode_dots(BarcodeType::kCode39, "ABC", 3), 5 * (18 + 24) + 4 * 3);
  EXPECT_EQ(barcode_dots(BarcodeType::kCode39, "*ABC*", 3), 5 * (18 + 24) + 4 * 3);
}

const std::string kBarcodeSetup = bytes({0x1d, 0x48, 2, 0x1d, 0x68, 100});

TEST(EscposPrinterBarcode, SettingsThenSymbol) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.barcode("4006381333931", "EAN13");
  EXPECT_EQ(sink.bytes(),
            kBarcodeSetup + bytes({0x1d, 0x77, 3, 0x1d, 0x6b, 67, 13}) + "4006381333931");
}

TEST(EscposPrinterBarcode, NarrowsTheModulesToFitThePaper) {
  StringSink sink;
  EscposPrinter printer(sink);
  printer.barcode("Order 00017-002-0031", "CODE128");  // 765 dots at 3, 510 at 2
  EXPECT_EQ(sink.bytes(),
            kBarcodeSetup + bytes({0x1d, 0x77, 2, 0x1d, 0x6b, 73, 22}) + "{BOrder 00017-002-0031");
}

TEST(EscposPrinterBarcode, FailuresSendNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"4006381333931", "QR"},                                 // unknown type
      {"4006381333932", "EAN13"},                              // wrong check digit
      {"", "CODE128"},                                         // empty
      {"Order 00017-002-0031 and much more text", "CODE128"},  // too wide
  };
  for (const auto& [code, type] : cases) {
    StringSink sink;
    EscposPrinter printer(sink);
    EXPECT_THROW(printer.barcode(code, type), Error) << code << " " << type;
    EXPECT_EQ(sink.bytes(), "") << code << " " << type;
  }
}

}  // namespace
}  // namespace tillport::escpos
