// The preview printer: a printer connection with no device behind it.
// Each job (from open() to close()) is interpreted as a printer would
// print it and kept in a PreviewStore, for the pages to show.
//
// A job's bytes are kept up to kMaxJobBytes; the rest is dropped with a
// note, so a runaway job cannot take the service's memory. A job that
// sent nothing (a status query's open and close) leaves no preview.
//
// A job that fails half-way (its task throws after some bytes were sent,
// so the close() that ends it runs while the exception unwinds) is kept as
// what a printer would have printed of it, marked `failed` with a note;
// query_status() then answers "error" until a job ends whole.
//
// Threads: one thread at a time, as every connection (connection.h); the
// store may be read by others meanwhile. Rendering happens in close(), on
// the thread that ends the job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "escpos/connection.h"
#include "escpos_preview/preview.h"
#include "escpos_preview/store.h"

namespace tillport::escpos_preview {

inline constexpr std::size_t kMaxJobBytes = 16u << 20;

class PreviewConnection final : public escpos::Connection {
 public:
  // Throws as Renderer's constructor for bad options.
  PreviewConnection(std::shared_ptr<PreviewStore> store, Options options = {});
  ~PreviewConnection() override { close(); }

  // Starts a job; never fails.
  void open() override;
  // Ends the job: renders it and keeps it in the store. Never throws: a
  // preview that cannot be drawn is kept with a note saying why.
  void close() noexcept override;
  bool is_open() const override { return open_; }
  std::string describe() const override { return "preview printer"; }
  // Throws ConnectionError when no job is open, as a closed port would.
  void write(std::string_view bytes) override;
  // "connected", with a line saying that nothing is printed and how many
  // previews are kept; "error" with a second line naming the receipt when
  // the last job failed half-way.
  escpos::ConnectionStatus query_status() override;

  PreviewStore& store() { return *store_; }

 private:
  const std::shared_ptr<PreviewStore> store_;
  Renderer renderer_;
  bool open_ = false;
  std::string job_;
  bool job_cut_ = false;
  // std::uncaught_exceptions() when the job opened: more at close() means
  // the job is being abandoned by a failure.
  int unwinding_at_open_ = 0;
  // The number of the receipt whose job failed last, until one ends whole.
  std::uint64_t failed_receipt_ = 0;
};

}  // namespace tillport::escpos_preview
