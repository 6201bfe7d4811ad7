// The receipt-printer plugin: from [escpos_driver] to a printer connection,
// the driver registered as "escpos", and its routes.
//
// This is the shape every device plugin takes: read the section, build the
// device's connection from a platform facility, make the driver, register
// it, add the routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/plugin.h"

namespace tillport::plugins {

// The USB printers looked for, in this order.
struct SupportedDevice {
  std::uint16_t vendor;
  std::uint16_t product;
  const char* name;  // descriptive only
};
const std::vector<SupportedDevice>& supported_devices();

// The largest body the receipt routes take (/hw_proxy/print_xml_receipt,
// /hw_proxy/default_printer_action): 16 MiB. A long receipt's markup with
// its logo, or a receipt drawn as one image by newer clients (a JPEG or PNG
// a few thousand dots long, in Base64), takes a few hundred kilobytes to a
// few megabytes; a larger body is answered 413 before it is parsed, and
// nothing is queued.
inline constexpr std::size_t kReceiptBodyLimit = 16u << 20;

// Rewrites the barcode type word the client sends: every "ean13" becomes
// "EAN13", wherever it stands.
std::string rewrite_ean13(std::string markup);

// How long default_printer_action waits for its job.
inline constexpr std::chrono::milliseconds kPrinterActionWait = std::chrono::seconds(10);

// Queues `task` with `data` on `driver` (in queue order with every other
// job) and waits, on the calling thread, for it to end: true once it has
// run, false when it failed (the worker has recorded and logged why) or
// was dropped. A task still queued or running after `wait` answers true and
// goes on: the printer may yet print it, and the client must not send it
// twice. Throws what push_task throws.
bool run_printer_action(ThreadDriver& driver, const std::string& task, Json data = nullptr,
                        std::chrono::milliseconds wait = kPrinterActionWait);

// Reads [escpos_driver], builds the driver and registers it under "escpos"
// with the routes /hw_proxy/print_xml_receipt, /hw_proxy/default_printer_action
// (print_receipt, cashbox, or an empty action with a Base64 document sent
// raw, each answered once its job has run, as run_printer_action() tells;
// a document that is not Base64 is answered false and queues nothing),
// /hw_proxy/open_cashbox and /print_status.html, and the receipt pages
// (receipt_pages.h). device_type picks the printer: usb (anything not
// listed), serial, network (raw TCP to network_host:network_port), preview
// (no hardware: receipts drawn for /receipts.html, and kept in
// preview_folder when set) or win32. On a system without the Windows
// spooler, device_type win32 prints the "ESCPOS: " notice and registers
// nothing. A task the driver's queue refuses (ThreadDriver::push_task) is
// answered result false by /hw_proxy/default_printer_action, whose client
// then tells the cashier the receipt did not print, and 503 by the other
// routes (the markup client keeps the receipt and sends it again).
void register_escpos_driver(PluginContext& context);

}  // namespace tillport::plugins
