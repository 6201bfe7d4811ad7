// Feeds arbitrary bytes to the OPC UA client as what a server sends. The
// first byte chooses the way in:
//   0  the server's side of a whole conversation (handshake, session, a
//      Write, a Read, the close), through the transport and the session;
//   1  one response body, given to every response decoder;
//   2  the built-in types: variant, data value, diagnostic info, expanded
//      node id, extension object;
//   3  texts: a node id and an endpoint URL.
// Any outcome but an OpcUaError (a DecodeError, a ConnectionError...), a
// crash, a hang or an allocation beyond the fuzzer's limit is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/binary.h"
#include "opcua/client.h"
#include "opcua/messages.h"
#include "opcua/node_id.h"
#include "support/scripted_opcua_stream.h"

namespace {

using namespace tillport::opcua;

template <typename F>
void attempt(F f) {
  try {
    f();
  } catch (const OpcUaError&) {
  }
}

void conversation(std::string_view server_bytes) {
  tillport::test_support::ScriptedConversation script;
  script.script = server_bytes;
  tillport::test_support::ScriptedConnector connector(script);
  Client client("opc.tcp://fuzz:4841", std::chrono::seconds(1), connector);
  attempt([&] { client.connect(); });
  NodeId node = NodeId::number(1, 1001);
  attempt([&] { client.write_value(node, Variant::of(std::int32_t{5})); });
  attempt([&] { client.read_value(node); });
  attempt([&] { client.read_value(node); });
  client.disconnect();
  // Nothing is read past what the server sent.
  if (script.read_at > script.script.size()) __builtin_trap();
}

void responses(std::string_view body) {
  attempt([&] { messages::decode_open_secure_channel_response(body); });
  attempt([&] { messages::decode_create_session_response(body); });
  attempt([&] { messages::decode_activate_session_response(body); });
  attempt([&] { messages::decode_close_session_response(body); });
  attempt([&] { messages::decode_write_response(body); });
  attempt([&] { messages::decode_read_response(body); });
}

void builtin_types(std::string_view bytes) {
  attempt([&] {
    Decoder d(bytes);
    while (d.remaining() > 0) d.variant();
  });
  attempt([&] {
    Decoder d(bytes);
    while (d.remaining() > 0) d.data_value();
  });
  attempt([&] {
    Decoder d(bytes);
    while (d.remaining() > 0) d.skip_diagnostic_info();
  });
  attempt([&] {
    Decoder d(bytes);
    while (d.remaining() > 0) d.expanded_node_id();
  });
  attempt([&] {
    Decoder d(bytes);
    NodeId type;
    while (d.remaining() > 0) d.extension_object(type);
  });
}

void texts(std::string_view text) {
  attempt([&] {
    NodeId id = parse_node_id(text);
    // What prints must read back as the same node.
    if (!(parse_node_id(to_string(id)) == id)) __builtin_trap();
  });
  attempt([&] { parse_endpoint_url(text); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      conversation(rest);
      break;
    case 1:
      responses(rest);
      break;
    case 2:
      builtin_types(rest);
      break;
    case 3:
      texts(rest);
      break;
  }
  return 0;
}
