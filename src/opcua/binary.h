// The OPC UA binary encoding of the built-in types: little-endian numbers,
// length-prefixed strings, node ids, variants, data values, and the
// structures this client only has to step over (extension objects,
// diagnostic infos, localized texts).
//
// Decoding trusts nothing it reads. Every length and count is checked
// against the bytes that are really left before anything is allocated, so
// a message can never make the decoder reserve more than its own size;
// values that nest (variants in variants, inner diagnostic infos) are
// followed to a fixed depth only. Any fault throws DecodeError, with the
// decoder's position left where the fault was found.
//
// Not thread-safe: an Encoder or a Decoder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/types.h"

namespace tillport::opcua {

// A message the client cannot read. It breaks the connection: once a
// message is misread, nothing after it can be trusted.
class DecodeError : public ConnectionError {
 public:
  explicit DecodeError(const std::string& what) : ConnectionError(what, kBadDecodingError) {}
};

// Deepest nesting of variants, data values and diagnostic infos a decoder
// follows.
inline constexpr int kMaxDecodeDepth = 32;

// 100-nanosecond intervals since 1601-01-01 UTC, the encoding's DateTime.
std::int64_t date_time_now();

class Encoder {
 public:
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void u16(std::uint16_t v);
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v);
  void f64(double v);
  // A length-prefixed string or byte string. Throws OpcUaError for one
  // longer than the encoding's Int32 length can say.
  void string(std::string_view v);
  void null_string() { i32(-1); }
  void guid(const Guid& v);
  void node_id(const NodeId& v);
  // An ExpandedNodeId without namespace URI or server index.
  void expanded_node_id(const NodeId& v) { node_id(v); }
  // An ExtensionObject with no body, as optional headers are sent.
  void empty_extension_object();
  // An ExtensionObject holding an encoded structure of that encoding id.
  void extension_object(const NodeId& encoding_id, std::string_view body);
  void localized_text(std::string_view text);
  void variant(const Variant& v);
  // A DataValue with only its value set.
  void data_value(const Variant& v);
  // The length of an array whose elements follow.
  void array_length(std::size_t n);
  // Bytes encoded by another encoder.
  void raw(std::string_view bytes) { out_.append(bytes); }

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : in_(bytes) {}

  bool boolean() { return u8() != 0; }
  std::uint8_t u8();
  std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  std::uint16_t u16();
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  float f32();
  double f64();
  // A string or byte string; a null one reads as empty.
  std::string string();
  void skip_string();
  Guid guid();
  NodeId node_id();
  // An ExpandedNodeId; its namespace URI and server index are read and
  // dropped.
  NodeId expanded_node_id();
  void skip_extension_object();
  // An ExtensionObject's type id and binary body (empty when it has none;
  // an XML body is skipped and reads as empty).
  std::string extension_object(NodeId& type_id);
  std::string localized_text();
  void skip_qualified_name();
  void skip_diagnostic_info() { skip_diagnostic_info(0); }
  Variant variant() { return variant(0); }
  DataValue data_value() { return data_value(0); }

  // The length of an array: the Int32 on the wire, -1 (a null array) as 0.
  // Each element takes at least `min_element_size` bytes, so a length the
  // remaining bytes cannot hold is refused before the caller reserves room.
  std::size_t array_length(std::size_t min_element_size = 1);
  // Reads the whole array, calling read() once per element.
  template <typename Read>
  void for_each(Read read, std::size_t min_element_size = 1) {
    std::size_t n = array_length(min_element_size);
    for (std::size_t i = 0; i < n; ++i) read();
  }

  std::size_t remaining() const { return in_.size() - at_; }
  std::size_t position() const { return at_; }
  std::string_view rest() const { return in_.substr(at_); }
  // Fails unless every byte was read.
  void expect_end(std::string_view what) const;

 private:
  std::string_view take(std::size_t n);
  void skip(std::size_t n) { take(n); }
  std::size_t length_prefix();
  NodeId node_id_body(std::uint8_t format, std::size_t start);
  Variant variant(int depth);
  DataValue data_value(int depth);
  void skip_diagnostic_info(int depth);
  // Reads one value of a built-in type; keeps it in `scalar` when it is one
  // of the twelve types the client reports.
  void value_of(BuiltinType type, Scalar* scalar, int depth);
  void check_depth(int depth) const;

  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace tillport::opcua
