/*
 * Gathers a job's bytes in memory between open() and close(), then turns them into an image, a
 * transcript and notes and hands the result to the shared store. write() draws nothing, so the
 * whole cost of rendering falls on close(). The number the store gives a failed job outlives that
 * job, and query_status() reports it until a later one is stored whole.
 */
#include "escpos_preview/preview_connection.h"

#include <exception>

#include "escpos_preview/png.h"

namespace tillport::escpos_preview {

PreviewConnection::PreviewConnection(std::shared_ptr<PreviewStore> store, Options options)
    : store_(std::move(store)), renderer_(std::move(options)) {}

void PreviewConnection::open() {
  if (open_) return;
  open_ = true;
  job_.clear();
  job_cut_ = false;
  // A job can be opened while an exception is already unwinding, so close() compares counts:
  // opened at 1 and closed at 1 is whole, closed at 2 is failed.
  unwinding_at_open_ = std::uncaught_exceptions();
}

void PreviewConnection::write(std::string_view bytes) {
  if (!open_) throw escpos::ConnectionError("The preview printer is not open");
  // job_ stays within kMaxJobBytes, so this cannot wrap. With 10 bytes of room, a 25-byte write
  // keeps its first 10 and sets job_cut_.
  const std::size_t room = kMaxJobBytes - job_.size();
  if (bytes.size() > room) job_cut_ = true;
  job_.append(bytes.substr(0, room));
}

escpos::ConnectionStatus PreviewConnection::query_status() {
  const std::size_t kept = store_->list().size();
  escpos::ConnectionStatus status{"connected",
                                  {"Preview printer (no hardware): " + std::to_string(kept) +
                                   (kept == 1 ? " receipt kept" : " receipts kept")}};
  if (failed_receipt_ != 0) {
    status.status = "error";
    status.messages.push_back("Receipt " + std::to_string(failed_receipt_) +
                              " failed half-way: the rest of it was never printed");
  }
  return status;
}

void PreviewConnection::close() noexcept {
  if (!open_) return;
  open_ = false;
  const bool failed = std::uncaught_exceptions() > unwinding_at_open_;
  if (job_.empty()) return;
  try {
    StoredPreview stored;
    stored.time = std::chrono::system_clock::now();
    stored.failed = failed;
    // A drawing failure is caught here, inside the outer try, so that the job's bytes still reach
    // the store.
    try {
      Preview preview = renderer_.render(job_);
      stored.png = encode_png(preview.width, preview.height, preview.pixels);
      stored.width = preview.width;
      stored.height = preview.height;
      stored.transcript = std::move(preview.transcript);
      stored.notes = std::move(preview.notes);
    } catch (const std::exception& e) {
      stored.notes.push_back(std::string("no preview could be drawn: ") + e.what());
    }
    if (job_cut_) {
      stored.notes.push_back("job larger than " + std::to_string(kMaxJobBytes >> 20) +
                             " MiB: the rest was not kept");
    }
    if (failed) {
      stored.notes.push_back(
          "the job failed half-way (the service's log says why): the rest of it was never "
          "printed");
    }
    stored.job = std::move(job_);
    const std::uint64_t number = store_->add(std::move(stored))->number;
    failed_receipt_ = failed ? number : 0;
  } catch (...) {
    // Out of memory keeping it: the job is lost to the preview, the
    // service goes on.
  }
  job_.clear();
  job_.shrink_to_fit();
}

}  // namespace tillport::escpos_preview
