/*
 * Turns OPC UA values into their binary wire form and back. The Encoder appends to one growing
 * string, composing structures from its number and string writers. The Decoder walks a borrowed
 * view with one cursor, and its reads come down to take(), which checks the bytes left before
 * moving on. Fields must be read in the order they were written, and unwanted ones still have to
 * be read to reach what follows. Variants, data values and diagnostic infos can nest, so their
 * readers pass along a depth that check_depth() limits.
 */
#include "opcua/binary.h"

#include <bit>
#include <chrono>
#include <limits>

namespace tillport::opcua {

namespace {

// The fewest bytes one value of a built-in type takes on the wire, which
// bounds how many elements an array can claim in the bytes left.
std::size_t min_encoded_size(BuiltinType type) {
  switch (type) {
    case BuiltinType::boolean:
    case BuiltinType::sbyte:
    case BuiltinType::byte:
      return 1;
    case BuiltinType::int16:
    case BuiltinType::uint16:
    // The shortest node id is one format byte and one identifier byte.
    case BuiltinType::node_id:
    case BuiltinType::expanded_node_id:
      return 2;
    case BuiltinType::int32:
    case BuiltinType::uint32:
    case BuiltinType::float_:
    case BuiltinType::status_code:
    // A null or empty string is just its Int32 length.
    case BuiltinType::string:
    case BuiltinType::byte_string:
    case BuiltinType::xml_element:
      return 4;
    case BuiltinType::int64:
    case BuiltinType::uint64:
    case BuiltinType::double_:
    case BuiltinType::date_time:
      return 8;
    case BuiltinType::guid:
      return 16;
    // A UInt16 namespace index and the Int32 length of the name: 2 + 4 = 6.
    case BuiltinType::qualified_name:
      return 6;
    // A two-byte null type id and the byte that says no body follows: 2 + 1 = 3.
    case BuiltinType::extension_object:
      return 3;
    // Variants, data values, localized texts and diagnostic infos can be a lone mask byte. Null
    // lands here too, but variant() refuses arrays of it.
    default:
      return 1;
  }
}

// The Windows file-time epoch (1601) is this many 100 ns ticks before 1970.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

}  // namespace

// Counts ticks since 1970, then shifts them to the 1601 epoch: one second into 1970 gives
// 10,000,000 + 116,444,736,000,000,000 = 116,444,736,010,000,000.
std::int64_t date_time_now() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  auto since_1970 =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
  return since_1970.count() + kUnixEpochTicks;
}

// --- Encoder ---

void Encoder::u16(std::uint16_t v) {
  // Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
  u8(static_cast<std::uint8_t>(v));
  u8(static_cast<std::uint8_t>(v >> 8));
}

void Encoder::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

// bit_cast sends the bit pattern, where a numeric cast would drop the fraction: 1.0f is 0x3F800000
// and goes out as 00 00 80 3F.
void Encoder::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void Encoder::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void Encoder::string(std::string_view v) {
  // Checked before anything is appended, since the cast below would turn a larger size into a
  // wrong length. An empty text is sent as length 0, which differs on the wire from the -1 of
  // null_string().
  if (v.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw OpcUaError("A text of " + std::to_string(v.size()) + " bytes is too long to encode",
                     kBadRequestTooLarge);
  }
  i32(static_cast<std::int32_t>(v.size()));
  out_.append(v);
}

void Encoder::guid(const Guid& v) {
  u32(v.data1);
  u16(v.data2);
  u16(v.data3);
  // Unlike the three numbers before it, data4 is a plain run of bytes and keeps its order.
  for (std::uint8_t b : v.data4) u8(b);
}

void Encoder::node_id(const NodeId& v) {
  switch (v.kind) {
    case NodeId::Kind::numeric:
      // Picks the shortest form that holds both parts. Namespace 0 with id 85 takes two bytes (00
      // 55), namespace 2 with id 1000 takes four (01 02 E8 03), and id 70000 exceeds 16 bits, so
      // it takes the seven-byte form.
      if (v.namespace_index == 0 && v.numeric <= 0xFF) {
        u8(0x00);
        u8(static_cast<std::uint8_t>(v.numeric));
      } else if (v.namespace_index <= 0xFF && v.numeric <= 0xFFFF) {
        u8(0x01);
        u8(static_cast<std::uint8_t>(v.namespace_index));
        u16(static_cast<std::uint16_t>(v.numeric));
      } else {
        u8(0x02);
        u16(v.namespace_index);
        u32(v.numeric);
      }
      return;
    case NodeId::Kind::string:
      u8(0x03);
      u16(v.namespace_index);
      string(v.text);
      return;
    case NodeId::Kind::guid:
      u8(0x04);
      u16(v.namespace_index);
      guid(v.guid);
      return;
    // An opaque id is a byte string, which is laid out like a text, so it shares the `text` field
    // and string().
    case NodeId::Kind::opaque:
      u8(0x05);
      u16(v.namespace_index);
      string(v.text);
      return;
  }
}

void Encoder::empty_extension_object() {
  u8(0x00);  // null type id, in the two-byte form
  u8(0x00);
  u8(0x00);  // no body
}

void Encoder::extension_object(const NodeId& encoding_id, std::string_view body) {
  node_id(encoding_id);
  u8(0x01);  // a binary body follows
  // The length prefix lets a reader that does not know the type step over the body.
  string(body);
}

void Encoder::localized_text(std::string_view text) {
  if (text.empty()) {
    u8(0x00);
    return;
  }
  u8(0x02);  // text, no locale
  string(text);
}

void Encoder::variant(const Variant& v) {
  if (v.type == BuiltinType::null) {
    u8(0x00);
    return;
  }
  if (!v.has_scalar()) {
    throw OpcUaError("Only single values of the basic types can be written");
  }
  // The type byte comes from v.type, but the bytes after it from the alternative v.value holds.
  // The two must agree, or the reader takes the wrong number of bytes and loses its place.
  u8(static_cast<std::uint8_t>(v.type));
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
          boolean(x);
        else if constexpr (std::is_same_v<T, std::int8_t>)
          i8(x);
        else if constexpr (std::is_same_v<T, std::uint8_t>)
          u8(x);
        else if constexpr (std::is_same_v<T, std::int16_t>)
          i16(x);
        else if constexpr (std::is_same_v<T, std::uint16_t>)
          u16(x);
        else if constexpr (std::is_same_v<T, std::int32_t>)
          i32(x);
        else if constexpr (std::is_same_v<T, std::uint32_t>)
          u32(x);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          i64(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          u64(x);
        else if constexpr (std::is_same_v<T, float>)
          f32(x);
        else if constexpr (std::is_same_v<T, double>)
          f64(x);
        else if constexpr (std::is_same_v<T, std::string>)
          string(x);
      },
      v.value);
}

void Encoder::data_value(const Variant& v) {
  u8(0x01);  // value only
  variant(v);
}

void Encoder::array_length(std::size_t n) {
  // The caller must write exactly n elements afterwards; nothing here counts them.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw OpcUaError("An array of " + std::to_string(n) + " elements is too long to encode",
                     kBadRequestTooLarge);
  }
  i32(static_cast<std::int32_t>(n));
}

// --- Decoder ---

std::string_view Decoder::take(std::size_t n) {
  // Comparing n with the bytes left, rather than adding it to at_, cannot overflow. A failure
  // leaves the cursor where it was. The view returned points into the input buffer, so it is valid
  // only as long as that is.
  if (n > remaining()) {
    throw DecodeError("The message ends " + std::to_string(n - remaining()) +
                      " bytes early, at byte " + std::to_string(at_));
  }
  std::string_view out = in_.substr(at_, n);
  at_ += n;
  return out;
}

std::uint8_t Decoder::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint16_t Decoder::u16() {
  std::string_view b = take(2);
  // The unsigned casts matter where char is signed: a low byte of 0x80 or more would otherwise
  // spread its sign bit over the high byte.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) |
                                    static_cast<std::uint8_t>(b[1]) << 8);
}

std::uint32_t Decoder::u32() {
  std::string_view b = take(4);
  std::uint32_t v = 0;
  // Starts at the last byte, the highest, and shifts each lower one in below it: 78 56 34 12
  // becomes 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[i]);
  return v;
}

std::uint64_t Decoder::u64() {
  std::string_view b = take(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[i]);
  return v;
}

float Decoder::f32() { return std::bit_cast<float>(u32()); }
double Decoder::f64() { return std::bit_cast<double>(u64()); }

std::size_t Decoder::length_prefix() {
  std::size_t start = at_;
  std::int32_t n = i32();
  // A null string has length -1 and comes back as 0, so callers cannot tell it from an empty one.
  if (n == -1) return 0;
  if (n < 0) {
    throw DecodeError("Negative length " + std::to_string(n) + " at byte " + std::to_string(start));
  }
  // Refused here, before string() copies anything: a length of 5 with 3 bytes left throws.
  if (static_cast<std::size_t>(n) > remaining()) {
    throw DecodeError("A length of " + std::to_string(n) + " at byte " + std::to_string(start) +
                      " exceeds the " + std::to_string(remaining()) + " bytes left");
  }
  return static_cast<std::size_t>(n);
}

std::string Decoder::string() { return std::string(take(length_prefix())); }

void Decoder::skip_string() { skip(length_prefix()); }

std::size_t Decoder::array_length(std::size_t min_element_size) {
  std::size_t start = at_;
  std::int32_t n = i32();
  if (n == -1) return 0;
  if (n < 0) {
    throw DecodeError("Negative array length " + std::to_string(n) + " at byte " +
                      std::to_string(start));
  }
  // Keeps the division below from dividing by zero.
  if (min_element_size == 0) min_element_size = 1;
  // Divides the bytes left instead of multiplying n, which could overflow. With 10 bytes left and
  // elements of at least 4, the limit is 10 / 4 = 2, so a count of 3 is refused.
  if (static_cast<std::size_t>(n) > remaining() / min_element_size) {
    throw DecodeError("An array of " + std::to_string(n) + " elements at byte " +
                      std::to_string(start) + " cannot fit in the " + std::to_string(remaining()) +
                      " bytes left");
  }
  return static_cast<std::size_t>(n);
}

Guid Decoder::guid() {
  Guid g;
  g.data1 = u32();
  g.data2 = u16();
  g.data3 = u16();
  for (auto& b : g.data4) b = u8();
  return g;
}

NodeId Decoder::node_id() {
  std::size_t start = at_;
  std::uint8_t format = u8();
  // These two bits announce a namespace URI or server index after the id. A plain node id has
  // neither, and reading on would take their bytes for the next field.
  if ((format & 0xC0) != 0) {
    throw DecodeError("A node id at byte " + std::to_string(start) +
                      " carries the flags of an expanded node id");
  }
  return node_id_body(format, start);
}

// Reads what follows the format byte, which the caller has already consumed. `start` is that
// byte's position and serves only the error message.
NodeId Decoder::node_id_body(std::uint8_t format, std::size_t start) {
  NodeId id;
  switch (format) {
    case 0x00:
      id.numeric = u8();
      break;
    case 0x01:
      id.namespace_index = u8();
      id.numeric = u16();
      break;
    case 0x02:
      id.namespace_index = u16();
      id.numeric = u32();
      break;
    case 0x03:
      id.namespace_index = u16();
      id.kind = NodeId::Kind::string;
      id.text = string();
      break;
    case 0x04:
      id.namespace_index = u16();
      id.kind = NodeId::Kind::guid;
      id.guid = guid();
      break;
    case 0x05:
      id.namespace_index = u16();
      id.kind = NodeId::Kind::opaque;
      id.text = string();
      break;
    default:
      throw DecodeError("Unknown node id encoding " + std::to_string(format) + " at byte " +
                        std::to_string(start));
  }
  return id;
}

NodeId Decoder::expanded_node_id() {
  std::size_t start = at_;
  std::uint8_t first = u8();
  // Clears the two flag bits to get the plain format: 0x81 is format 0x01 with a namespace URI
  // behind the id. The URI precedes the server index on the wire, so the next two reads must keep
  // their order.
  NodeId id = node_id_body(first & 0x3F, start);
  if (first & 0x80) skip_string();  // namespace URI
  if (first & 0x40) u32();          // server index
  return id;
}

void Decoder::skip_extension_object() {
  // Skipping is a full read with the result dropped, so a malformed object still throws.
  NodeId ignored;
  extension_object(ignored);
}

std::string Decoder::extension_object(NodeId& type_id) {
  type_id = node_id();
  std::size_t start = at_;
  std::uint8_t encoding = u8();
  switch (encoding) {
    case 0x00:
      return {};
    case 0x01:
      return string();
    case 0x02:
      skip_string();
      return {};
    default:
      throw DecodeError("Unknown extension object encoding " + std::to_string(encoding) +
                        " at byte " + std::to_string(start));
  }
}

std::string Decoder::localized_text() {
  std::uint8_t mask = u8();
  if (mask & 0x01) skip_string();  // locale
  std::string text;
  if (mask & 0x02) text = string();
  return text;
}

void Decoder::skip_qualified_name() {
  u16();
  skip_string();
}

void Decoder::check_depth(int depth) const {
  // Depths 0 to 32 pass and 33 throws. Without a limit, a message of tightly nested values could
  // recurse until the stack ran out.
  if (depth > kMaxDecodeDepth) {
    throw DecodeError("Values nest deeper than " + std::to_string(kMaxDecodeDepth) +
                      " levels at byte " + std::to_string(at_));
  }
}

void Decoder::skip_diagnostic_info(int depth) {
  check_depth(depth);
  std::uint8_t mask = u8();
  if (mask & 0x01) i32();  // symbolic id
  if (mask & 0x02) i32();  // namespace URI
  // Locale comes before localized text on the wire although its bit is the higher one, so the
  // tests do not follow bit order.
  if (mask & 0x08) i32();  // locale
  if (mask & 0x04) i32();  // localized text
  if (mask & 0x10) skip_string();
  if (mask & 0x20) u32();  // inner status code
  if (mask & 0x40) skip_diagnostic_info(depth + 1);
}

void Decoder::value_of(BuiltinType type, Scalar* scalar, int depth) {
  // A null `scalar` means the value is read only to move the cursor, as for array elements.
  auto keep = [scalar](auto v) {
    if (scalar) *scalar = v;
  };
  switch (type) {
    case BuiltinType::null:
      break;
    case BuiltinType::boolean:
      keep(boolean());
      break;
    case BuiltinType::sbyte:
      keep(i8());
      break;
    case BuiltinType::byte:
      keep(u8());
      break;
    case BuiltinType::int16:
      keep(i16());
      break;
    case BuiltinType::uint16:
      keep(u16());
      break;
    case BuiltinType::int32:
      keep(i32());
      break;
    case BuiltinType::uint32:
      keep(u32());
      break;
    case BuiltinType::int64:
      keep(i64());
      break;
    case BuiltinType::uint64:
      keep(u64());
      break;
    case BuiltinType::float_:
      keep(f32());
      break;
    case BuiltinType::double_:
      keep(f64());
      break;
    case BuiltinType::string:
      // Kept apart from keep() so that an unwanted string is stepped over without being copied.
      if (scalar) {
        *scalar = string();
      } else {
        skip_string();
      }
      break;
    // From here down the values are read and dropped; a variant of these types reports its type
    // but no value.
    case BuiltinType::date_time:
      i64();
      break;
    case BuiltinType::guid:
      guid();
      break;
    case BuiltinType::byte_string:
    case BuiltinType::xml_element:
      skip_string();
      break;
    case BuiltinType::node_id:
      node_id();
      break;
    case BuiltinType::expanded_node_id:
      expanded_node_id();
      break;
    case BuiltinType::status_code:
      u32();
      break;
    case BuiltinType::qualified_name:
      skip_qualified_name();
      break;
    case BuiltinType::localized_text:
      localized_text();
      break;
    case BuiltinType::extension_object:
      skip_extension_object();
      break;
    case BuiltinType::data_value:
      data_value(depth + 1);
      break;
    case BuiltinType::variant:
      variant(depth + 1);
      break;
    case BuiltinType::diagnostic_info:
      skip_diagnostic_info(depth + 1);
      break;
  }
}

Variant Decoder::variant(int depth) {
  check_depth(depth);
  std::size_t start = at_;
  std::uint8_t mask = u8();
  std::uint8_t type_id = mask & 0x3F;
  // Six bits can name types up to 63. Checking before the cast keeps value_of() from matching no
  // case and reading nothing.
  if (type_id > static_cast<std::uint8_t>(BuiltinType::diagnostic_info)) {
    throw DecodeError("Unknown variant type " + std::to_string(type_id) + " at byte " +
                      std::to_string(start));
  }
  Variant v;
  v.type = static_cast<BuiltinType>(type_id);
  if (mask & 0x80) {
    // A null element takes no bytes, so only the depth and length checks
    // would bound an array of them: none is accepted.
    if (v.type == BuiltinType::null) {
      throw DecodeError("An array of null values at byte " + std::to_string(start));
    }
    v.is_array = true;
    std::size_t n = array_length(min_encoded_size(v.type));
    // Elements are dropped; the result keeps only their type and is_array.
    for (std::size_t i = 0; i < n; ++i) value_of(v.type, nullptr, depth);
    if (mask & 0x40) for_each([this] { i32(); }, 4);  // array dimensions
  } else {
    if (mask & 0x40) {
      throw DecodeError("A single value with array dimensions at byte " + std::to_string(start));
    }
    value_of(v.type, &v.value, depth);
  }
  return v;
}

DataValue Decoder::data_value(int depth) {
  check_depth(depth);
  std::uint8_t mask = u8();
  DataValue dv;
  // The variant counts as a further level: a variant in a data value in a variant uses depths 0, 1
  // and 2.
  if (mask & 0x01) dv.value = variant(depth + 1);
  if (mask & 0x02) dv.status = u32();
  if (mask & 0x04) i64();  // source time stamp
  // Each time stamp is followed by its own picoseconds, so 0x10 is tested before 0x08.
  if (mask & 0x10) u16();  // source picoseconds
  if (mask & 0x08) i64();  // server time stamp
  if (mask & 0x20) u16();  // server picoseconds
  return dv;
}

void Decoder::expect_end(std::string_view what) const {
  if (remaining() != 0) {
    throw DecodeError(std::string(what) + " has " + std::to_string(remaining()) +
                      " bytes beyond its end");
  }
}

}  // namespace tillport::opcua
