// The one OPC UA test server of this program, started at its first use and
// stopped (by pid) when the program ends, so that every case shares it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "support/node_opcua_server.h"

namespace tillport::test_support {

// Throws std::runtime_error when the server cannot be installed or started;
// later calls throw the same at once rather than trying again.
inline const NodeOpcUaServer& live_server() {
  struct Holder {
    std::unique_ptr<NodeOpcUaServer> server;
    std::string failure;
  };
  static Holder holder = [] {
    Holder h;
    try {
      NodeOpcUaServer::install();
      h.server = std::make_unique<NodeOpcUaServer>(free_tcp_port(), "main");
    } catch (const std::exception& e) {
      h.failure = e.what();
    }
    return h;
  }();
  if (!holder.server) throw std::runtime_error(holder.failure);
  return *holder.server;
}

}  // namespace tillport::test_support
