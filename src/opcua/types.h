// The OPC UA values this client sends and receives: node ids, the variant
// of a node's value, a data value as a read returns it, and the failures of
// the client.
//
// Plain values: copy and share them freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace tillport::opcua {

// A status code as the server sends it. The top 16 bits name the code (the
// standard's table, status_codes.h); the low 16 bits carry flags.
using StatusCode = std::uint32_t;

inline constexpr StatusCode kGood = 0;
inline constexpr StatusCode kBadTimeout = 0x800A0000;
inline constexpr StatusCode kBadNodeIdInvalid = 0x80330000;
inline constexpr StatusCode kBadRequestTooLarge = 0x80B80000;
inline constexpr StatusCode kBadResponseTooLarge = 0x80B90000;
inline constexpr StatusCode kBadDecodingError = 0x80070000;
inline constexpr StatusCode kBadConnectionClosed = 0x80AE0000;

// Good and Uncertain codes let an operation stand; Bad ones fail it.
constexpr bool is_bad(StatusCode code) { return (code & 0x80000000u) != 0; }

// A failure of the client. It carries the status code that caused it when
// there is one: a server's refusal of a service or of one operation, or a
// failure the standard names (a malformed node id, a request the server's
// limits refuse).
class OpcUaError : public Error {
 public:
  explicit OpcUaError(const std::string& what, std::optional<StatusCode> status = std::nullopt)
      : Error(what), status_(status) {}
  std::optional<StatusCode> status() const noexcept { return status_; }

 private:
  std::optional<StatusCode> status_;
};

// The connection to the server cannot be used any more: it could not be
// made, it broke, an exchange ran out of time, or the server sent something
// this client cannot read. Nothing more can be asked on it. Once made, a
// connection that breaks carries BadConnectionClosed, one that runs out of
// time BadTimeout, a message misread BadDecodingError.
class ConnectionError : public OpcUaError {
 public:
  using OpcUaError::OpcUaError;
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

struct NodeId {
  enum class Kind { numeric, string, guid, opaque };

  std::uint16_t namespace_index = 0;
  Kind kind = Kind::numeric;
  std::uint32_t numeric = 0;  // kind numeric
  std::string text;           // kind string (UTF-8), or kind opaque (the bytes)
  Guid guid;                  // kind guid

  static NodeId number(std::uint16_t ns, std::uint32_t id) {
    NodeId n;
    n.namespace_index = ns;
    n.numeric = id;
    return n;
  }
  bool is_null() const { return namespace_index == 0 && kind == Kind::numeric && numeric == 0; }
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// The built-in types of the binary encoding, by their type ids.
enum class BuiltinType : std::uint8_t {
  null = 0,
  boolean = 1,
  sbyte = 2,
  byte = 3,
  int16 = 4,
  uint16 = 5,
  int32 = 6,
  uint32 = 7,
  int64 = 8,
  uint64 = 9,
  float_ = 10,
  double_ = 11,
  string = 12,
  date_time = 13,
  guid = 14,
  byte_string = 15,
  xml_element = 16,
  node_id = 17,
  expanded_node_id = 18,
  status_code = 19,
  qualified_name = 20,
  localized_text = 21,
  extension_object = 22,
  data_value = 23,
  variant = 24,
  diagnostic_info = 25,
};

// The scalar values this client writes and reports. The alternative's
// index is the type id of the built-in type (monostate for none).
using Scalar = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t,
                            std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t,
                            float, double, std::string>;

// A node's value. `value` holds a scalar of one of the twelve types above;
// any other value (an array, a date, a structure) is read with its type
// and `value` left empty, since nothing here reports it.
struct Variant {
  BuiltinType type = BuiltinType::null;
  bool is_array = false;
  Scalar value;

  // A scalar variant of the type the value's alternative names.
  static Variant of(Scalar value) {
    Variant v;
    v.type = static_cast<BuiltinType>(value.index());
    v.value = std::move(value);
    return v;
  }
  // A scalar of one of the twelve types, held in `value`.
  bool has_scalar() const {
    return !is_array && value.index() != 0 && static_cast<std::size_t>(type) == value.index();
  }
  friend bool operator==(const Variant&, const Variant&) = default;
};

// What a read returns for one node; the time stamps are not kept.
struct DataValue {
  std::optional<Variant> value;
  StatusCode status = kGood;  // absent on the wire means Good
};

}  // namespace tillport::opcua
