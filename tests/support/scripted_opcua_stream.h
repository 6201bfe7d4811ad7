// A fake of the OPC UA client's byte stream: the "server" is a script of
// bytes handed out to the client's reads in order, and everything the
// client writes is recorded. Once the script is used up a read fails as a
// closed connection would (BadConnectionClosed). Header-only, for the unit tests and the fuzz
// target.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/stream.h"

namespace tillport::test_support {

struct ScriptedConversation {
  std::string script;                   // what the server sends, in order
  std::size_t read_at = 0;              // how much of it the client has read
  std::string sent;                     // everything the client wrote
  std::vector<std::size_t> read_sizes;  // the size of each read the client asked for
  int connects = 0;
  bool closed = false;
  bool refuse = false;  // connect() fails like a refused connection
};

class ScriptedStream : public opcua::Stream {
 public:
  explicit ScriptedStream(ScriptedConversation& c) : c_(c) {}

  void write(std::string_view bytes, opcua::Deadline) override {
    if (c_.closed) throw opcua::ConnectionError("closed");
    c_.sent.append(bytes);
  }

  std::string read(std::size_t size, opcua::Deadline) override {
    if (c_.closed) throw opcua::ConnectionError("closed");
    c_.read_sizes.push_back(size);
    if (c_.script.size() - c_.read_at < size) {
      c_.read_at = c_.script.size();
      throw opcua::ConnectionError("The server closed the connection", opcua::kBadConnectionClosed);
    }
    std::string out = c_.script.substr(c_.read_at, size);
    c_.read_at += size;
    return out;
  }

  void close() noexcept override { c_.closed = true; }

 private:
  ScriptedConversation& c_;
};

class ScriptedConnector : public opcua::Connector {
 public:
  explicit ScriptedConnector(ScriptedConversation& c) : c_(c) {}

  std::unique_ptr<opcua::Stream> connect(const std::string&, std::uint16_t,
                                         opcua::Deadline) override {
    ++c_.connects;
    if (c_.refuse) throw opcua::ConnectionError("Cannot connect: Connection refused");
    c_.closed = false;
    return std::make_unique<ScriptedStream>(c_);
  }

 private:
  ScriptedConversation& c_;
};

}  // namespace tillport::test_support
