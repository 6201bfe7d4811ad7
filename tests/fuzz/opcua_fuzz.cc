// Feeds arbitrary bytes to the OPC UA client as what a server sends. The
// first byte chooses the way in:
//   0  the server's side of a whole conversation (handshake, session, a
//      Write, a Read, the close), through the transport and the session;
//   1  one response body, given to every response decoder;
//   2  the built-in types: variant, data value, diagnostic info, expanded
//      node id, extension object;
//   3  texts: a node id and an endpoint URL;
//   4  one chunk from the server, opened with a fixed token in Sign and in
//      SignAndEncrypt (what no signature covers);
//   5  the plain text of a chunk, signed (and encrypted) with the server's
//      fixed keys, then opened: padding and sequence checks behind the
//      signature.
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
#include "opcua/symmetric_chunk.h"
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

using tillport::opcua::ChannelToken;
using tillport::opcua::SecurityMode;
using tillport::opcua::SymmetricChunks;

const ChannelToken& fixed_token() {
  static const ChannelToken token = tillport::opcua::derive_token(
      *tillport::opcua::find_security_policy_by_uri(
          "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
      5, std::string(32, 'c'), std::string(32, 's'));
  return token;
}

void open_chunk(SecurityMode mode, std::string_view chunk) {
  SymmetricChunks chunks(mode);
  chunks.set_token(fixed_token());
  chunks.start_sequence(10);
  attempt([&] {
    if (chunk.size() < 8) return;
    std::string body = chunks.open(chunk.substr(0, 8), chunk.substr(8));
    if (body.size() > chunk.size()) __builtin_trap();
  });
}

void symmetric_chunk(std::string_view chunk) {
  open_chunk(SecurityMode::sign, chunk);
  open_chunk(SecurityMode::sign_and_encrypt, chunk);
}

void signed_plain_text(std::string_view plain) {
  const auto& keys = fixed_token().server;
  for (SecurityMode mode : {SecurityMode::sign, SecurityMode::sign_and_encrypt}) {
    bool encrypt = mode == SecurityMode::sign_and_encrypt;
    std::string text(plain);
    // Whole blocks with the signature, as an encrypting server must send.
    if (encrypt) text.resize((text.size() + 32 + 15) / 16 * 16 - 32, '\0');
    Encoder e;
    e.raw("MSGF");
    e.u32(static_cast<std::uint32_t>(16 + text.size() + 32));
    e.u32(7);
    e.u32(5);
    std::string chunk = e.take();
    text += crypto::hmac_sha256(keys.signing, chunk + text);
    chunk += encrypt ? crypto::aes_cbc_encrypt(keys.encrypting, keys.iv, text) : text;
    open_chunk(mode, chunk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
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
    case 4:
      symmetric_chunk(rest);
      break;
    case 5:
      signed_plain_text(rest);
      break;
  }
  return 0;
}
