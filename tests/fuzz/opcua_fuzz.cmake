# The OPC UA client's decoding, transport and session, over a scripted
# stream: no socket is opened.
tillport_fuzz_target(opcua_fuzz
  SOURCES
    ${src}/opcua/binary.cc
    ${src}/opcua/client.cc
    ${src}/opcua/crypto.cc
    ${src}/opcua/messages.cc
    ${src}/opcua/node_id.cc
    ${src}/opcua/secure_channel.cc
    ${src}/opcua/security.cc
    ${src}/opcua/symmetric_chunk.cc
    ${src}/opcua/status_codes.cc
    ${src}/opcua/tcp_stream.cc
  LIBS Boost::boost Threads::Threads OpenSSL::Crypto)
tillport_opcua_status_code_table(opcua_fuzz)
