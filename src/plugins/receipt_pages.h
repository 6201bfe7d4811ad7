// The receipt pages. /receipts.html lists, for every receipt printer, its
// last jobs (job_history.h) with a "Print again" button, and the receipts
// the preview printer drew; /receipts/N.png, /receipts/N.bin and
// /receipts/N.txt serve one preview's image, ESC/POS bytes and printed
// text; /receipts/job/KEY/N.png and .txt draw a kept job of printer KEY
// from its bytes, as the preview printer would; POST /receipts/print_again
// (form fields printer, job and, for another printer, to) queues a kept
// job's bytes again: a page that acts (http::App::action_page), whose POST
// only the service's own pages may make; 503 when the printer's queue is
// full.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/http_app.h"
#include "escpos_preview/store.h"
#include "plugins/registry.h"

namespace tillport::plugins {

// The variables of the template receipts.html: `receipts` (number, time,
// iso_time, size, failed, has_notes, notes, has_image, width, height,
// transcript),
// `limit`, `folder`, and, without a store (the printer is a real one),
// `real_printer` naming its kind; `printers`, one per receipt printer of
// `drivers` in registry order (key, name, has_jobs, jobs: number, time,
// iso_time, kind, size, outcome, reason, failed, waiting; targets: the
// keys a job can be printed again on, this printer first).
http::Json receipts_page_data(const escpos_preview::PreviewStore* store,
                              const std::string& device_type, const DriverRegistry& drivers);

// The registry key and shown name of a receipt printer: "escpos" for the
// counter's printer, "escpos:NAME" for printer NAME.
std::string printer_name(std::string_view key);

// Registers the pages. `store` is null when the receipt printer is a real
// one: the list then says so, and the files answer 404.
// `drivers` must outlive the routes.
void register_receipt_pages(http::App& app,
                            std::shared_ptr<const escpos_preview::PreviewStore> store,
                            std::filesystem::path templates, std::string device_type,
                            const DriverRegistry& drivers);

}  // namespace tillport::plugins
