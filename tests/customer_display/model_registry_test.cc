// The model registry's visiting order, and a model written as a variant of
// an existing one.
#include "customer_display/model_registry.h"

#include <gtest/gtest.h>

#include "customer_display/driver.h"
#include "customer_display/models.h"
#include "display_test_support.h"
#include "support/fake_serial_ports.h"
#include "support/fake_usb.h"

namespace tillport::customer_display {
namespace {

using namespace test_support;
using Names = std::vector<std::string>;

// A Bixolon behind a frame that hides the first column: its moves to the
// next line go to column 2. Everything else is the parent's.
class FramedBixolonDriver : public BixolonDriver {
 public:
  using Parent = BixolonDriver;
  static constexpr std::string_view kName = "framed-bixolon";
  static constexpr std::array<platform::UsbDeviceId, 1> kVendorIdProductId = {{{0x1504, 0x0099}}};
  using BixolonDriver::BixolonDriver;
  void move_down(int row) override { move_cursor(2, row + 1); }
};

// A variant of the variant, and a second child of the base declared after
// it: the depth-first order shows each in its place.
class FramedBixolonWideDriver : public FramedBixolonDriver {
 public:
  using Parent = FramedBixolonDriver;
  static constexpr std::string_view kName = "framed-bixolon-wide";
  static constexpr std::array<platform::UsbDeviceId, 0> kVendorIdProductId = {};
  using FramedBixolonDriver::FramedBixolonDriver;
};

class LabauVariantDriver : public LabauDriver {
 public:
  using Parent = LabauDriver;
  static constexpr std::string_view kName = "labau-variant";
  // Lists an id of the Bixolon as well: the Bixolon, visited first, wins.
  static constexpr std::array<platform::UsbDeviceId, 1> kVendorIdProductId = {{{0x1504, 0x0011}}};
  using LabauDriver::LabauDriver;
};

TEST(ModelRegistry, BuiltinModelsInDeclarationOrder) {
  EXPECT_EQ(ModelRegistry::builtin().names(), (Names{"bixolon", "labau", "epson"}));
  const auto models = ModelRegistry::builtin().itersubclasses();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(
      models[0].vendor_id_product_id,
      (std::vector<platform::UsbDeviceId>{{0x1504, 0x008C}, {0x1504, 0x0011}, {0x0403, 0x6001}}));
  EXPECT_EQ(models[1].vendor_id_product_id, (std::vector<platform::UsbDeviceId>{{0x067B, 0x2303}}));
  EXPECT_EQ(models[2].vendor_id_product_id, (std::vector<platform::UsbDeviceId>{{0x1208, 0x0780}}));
}

TEST(ModelRegistry, DerivedModelIsVisitedRightAfterItsParent) {
  ModelRegistry models = ModelRegistry::builtin();
  models.declare<FramedBixolonDriver>();
  models.declare<LabauVariantDriver>();
  models.declare<FramedBixolonWideDriver>();
  EXPECT_EQ(models.names(), (Names{"bixolon", "framed-bixolon", "framed-bixolon-wide", "labau",
                                   "labau-variant", "epson"}));
  // The builtin registry is untouched.
  EXPECT_EQ(ModelRegistry::builtin().names(), (Names{"bixolon", "labau", "epson"}));

  ASSERT_NE(models.find_by_usb_id({0x1504, 0x0099}), nullptr);
  EXPECT_EQ(models.find_by_usb_id({0x1504, 0x0099})->name, "framed-bixolon");
  EXPECT_EQ(models.find_by_usb_id({0x1504, 0x0011})->name, "bixolon");
  EXPECT_EQ(models.find_by_usb_id({0x1504, 0x0012}), nullptr);
}

TEST(ModelRegistry, RefusesAModelTwiceOrBeforeItsParent) {
  ModelRegistry models;
  EXPECT_THROW(models.declare<FramedBixolonDriver>(), Error);  // BixolonDriver not declared
  models.declare<BixolonDriver>();
  EXPECT_THROW(models.declare<BixolonDriver>(), Error);
  models.declare<FramedBixolonDriver>();
  EXPECT_EQ(models.names(), (Names{"bixolon", "framed-bixolon"}));
}

// The variant is chosen by its name and by its USB id, and sends its
// parent's stream with only its own move changed.
TEST(ModelRegistry, VariantOverridesOnlyWhatDiffers) {
  ModelRegistry models = ModelRegistry::builtin();
  models.declare<FramedBixolonDriver>();
  test::FakeSerialPorts ports;
  ports.use_memory_ports();
  test::FakeUsbBus by_name_bus;
  test::FakeUsbBus attached;
  attached.add_device(0x1504, 0x0099);

  Driver by_name({}, "framed-bixolon", ports, by_name_bus, {}, models);
  Driver by_usb({}, "", ports, attached, {}, models);
  for (Driver* driver : {&by_name, &by_usb}) {
    EXPECT_NE(dynamic_cast<FramedBixolonDriver*>(driver->driver().get()), nullptr);
    driver->send_text({"AB", "CD", "EF"});
  }
  const std::vector<std::string> one = {kCursorOff, kClear,        "AB", move_to(2, 2),
                                        "CD",       move_to(2, 3), "EF"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(ports.writes(), both);
}

}  // namespace
}  // namespace tillport::customer_display
