// The display models this library knows, named after their makers. Bytes
// are given in hexadecimal; col and row are single bytes, 1-based.
//
//   model      set-up command          next line       after every write
//   bixolon    1F 43 00 (cursor off)   1F 24 col row   -
//   labau      1F 01 (overwrite mode)  0A, then 0D     -
//   epson      1F 43 00 (cursor off)   1F 24 col row   read one byte, discard it
//
// All three clear the screen with 0C. The lines AB and CD go out as
// (a bar separates two writes):
//   bixolon  1F 43 00 | 0C | 41 42 | 1F 24 01 02 | 43 44
//   labau    1F 01 | 0C | 41 42 | 0A | 0D | 43 44
//   epson    as bixolon, each write followed by a one-byte read
#pragma once

#include <array>
#include <string_view>

#include "customer_display/model.h"
#include "platform/usb.h"

namespace tillport::customer_display {

class BixolonDriver : public AbstractDriver {
 public:
  using Parent = AbstractDriver;
  static constexpr std::string_view kName = "bixolon";
  static constexpr std::array<platform::UsbDeviceId, 3> kVendorIdProductId = {
      {{0x1504, 0x008C}, {0x1504, 0x0011}, {0x0403, 0x6001}}};

  using AbstractDriver::AbstractDriver;

  // 1F 43 00: cursor off.
  void setup_customer_display() override;
};

class LabauDriver : public AbstractDriver {
 public:
  using Parent = AbstractDriver;
  static constexpr std::string_view kName = "labau";
  static constexpr std::array<platform::UsbDeviceId, 1> kVendorIdProductId = {{{0x067B, 0x2303}}};

  using AbstractDriver::AbstractDriver;

  // 1F 01: overwrite mode.
  void setup_customer_display() override;
  // Line feed, then carriage return, as two commands, whatever the row.
  void move_down(int row) override;
};

class EpsonDriver : public AbstractDriver {
 public:
  using Parent = AbstractDriver;
  static constexpr std::string_view kName = "epson";
  static constexpr std::array<platform::UsbDeviceId, 1> kVendorIdProductId = {{{0x1208, 0x0780}}};

  using AbstractDriver::AbstractDriver;

  // 1F 43 00: cursor off.
  void setup_customer_display() override;
  // Every write, command or text, is followed by a read of one byte within
  // the port's read time-out. The byte is not interpreted; nothing arriving
  // is not an error. A silent display thus costs one time-out per write.
  void serial_write(std::string_view bytes) override;
};

}  // namespace tillport::customer_display
