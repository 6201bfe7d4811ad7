// Where encoded bytes go. The printer connections (USB, serial line, the
// Windows spooler) implement Sink; tests and benchmarks collect the bytes.
#pragma once

#include <string>
#include <string_view>

namespace tillport::escpos {

class Sink {
 public:
  virtual ~Sink() = default;

  // Sends `bytes` in order, completely, or throws (a tillport::Error or a
  // std::exception); after a throw an unknown prefix of `bytes` may have
  // been sent. The encoder writes each printer operation's bytes in one call,
  // except images: one call per raster band (after the justification
  // command of a centred QR code). Called from one thread at a time.
  virtual void write(std::string_view bytes) = 0;
};

// Keeps everything written, in order.
class StringSink final : public Sink {
 public:
  void write(std::string_view bytes) override { bytes_.append(bytes); }

  const std::string& bytes() const { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

}  // namespace tillport::escpos
