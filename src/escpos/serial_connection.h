// A printer on a serial line.
#pragma once

#include <memory>

#include "escpos/connection.h"
#include "platform/serial.h"

namespace tillport::escpos {

class SerialConnection final : public Connection {
 public:
  // `ports` must outlive the connection. `settings.write_timeout` bounds a
  // write that makes no progress (a printer out of paper holding the line).
  SerialConnection(platform::SerialPorts& ports, platform::SerialSettings settings);
  ~SerialConnection() override { close(); }

  void open() override;
  void close() noexcept override;
  bool is_open() const override { return port_ != nullptr; }
  std::string describe() const override;
  void write(std::string_view bytes) override;
  // A serial line has no status to ask: open is "connected".
  ConnectionStatus query_status() override { return {"connected", {}}; }

  const platform::SerialSettings& settings() const { return settings_; }

 private:
  platform::SerialPorts& ports_;
  const platform::SerialSettings settings_;
  std::unique_ptr<platform::SerialPort> port_;
};

}  // namespace tillport::escpos
