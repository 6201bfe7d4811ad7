// The pages of the preview printer: /receipts.html lists the receipts it
// printed, newest first, and /receipts/N.png, /receipts/N.bin and
// /receipts/N.txt serve one receipt's image, ESC/POS bytes and printed
// text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/http_app.h"
#include "escpos_preview/store.h"

namespace tillport::plugins {

// The variables of the template receipts.html: `receipts` (number, time,
// iso_time, size, failed, has_notes, notes, has_image, width, height,
// transcript),
// `limit`, `folder`, and, without a store (the printer is a real one),
// `real_printer` naming its kind.
http::Json receipts_page_data(const escpos_preview::PreviewStore* store,
                              const std::string& device_type);

// Registers the pages. `store` is null when the receipt printer is a real
// one: the list then says so, and the files answer 404.
void register_receipt_pages(http::App& app,
                            std::shared_ptr<const escpos_preview::PreviewStore> store,
                            std::filesystem::path templates, std::string device_type);

}  // namespace tillport::plugins
