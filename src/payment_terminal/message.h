// Protocol E+ as bytes: the control signals, the request record and the
// 34-character message it becomes, the 37-byte frame, and the 28-byte
// answer of the terminal. Pure functions: no port, no logging, no clock;
// the exchange that uses them lives in payment_terminal/driver.h.
//
// Every text here is ASCII. Functions taking an answer accept any bytes
// (they are what the terminal sent) and never read past the text given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/log.h"

namespace tillport::payment_terminal {

// The one-byte signals of the line, named by their ASCII control names.
enum class Signal : char { STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06 };

inline constexpr char byte_of(Signal signal) { return static_cast<char>(signal); }

// "STX", "ETX", "EOT", "ENQ", "ACK".
std::string_view signal_name(Signal signal);

inline constexpr std::size_t kMessageLength = 34;  // the E+ message
inline constexpr std::size_t kFrameLength = 37;    // STX, message, ETX, LRC
inline constexpr std::size_t kAnswerLength = 28;   // STX, payload, ETX, LRC
inline constexpr std::size_t kAnswerPayloadLength = 25;

// The request sent for one payment. Every member holds exactly the
// characters that go on the wire; only `amount_msg` may be longer than its
// 8 characters (an amount too large), which eplus_message() then lets
// through for send_message's length check to refuse.
struct RequestRecord {
  std::string pos_number = "01";
  std::string answer_flag = "0";
  std::string transaction_type = "0";
  std::string payment_mode;      // "1" card, "C" cheque
  std::string currency_numeric;  // ISO 4217 numeric code, 3 digits
  std::string private_ = std::string(10, ' ');
  std::string delay = "A011";
  std::string auto_ = "B010";
  std::string amount_msg;  // minor units, zero-filled to 8

  bool operator==(const RequestRecord&) const = default;
};

// The members of the record joined in wire order: pos_number, amount_msg,
// answer_flag, payment_mode, transaction_type, currency_numeric, private,
// delay, auto. 34 characters when every member has its width.
std::string eplus_message(const RequestRecord& record);

// The LRC of `text`: the exclusive-or of all its bytes, starting from 0.
char generate_lrc(std::string_view text);

// STX + message + ETX + LRC, the LRC taken over message and ETX.
std::string eplus_frame(std::string_view message);

// An amount that cannot be written in minor units (not finite after the
// scaling).
class AmountError : public Error {
 public:
  using Error::Error;
};

// The amount in minor units as the message carries it: the product
// amount x factor computed in double precision, rounded to the nearest
// whole number from the double's exact value (an exact half goes to the
// even neighbour), in decimal, zero-filled on the left to 8 characters with
// a minus sign kept in front. `factor` is 10 raised to the currency's
// decimals. A result longer than 8 characters is returned whole. Throws
// AmountError when the product is not finite.
//   12.5, 100 -> "00001250"   0.125, 100 -> "00000012"
//   1.005, 100 -> "00000100"  -1.5, 100 -> "-0000150"
std::string amount_msg(double amount, double factor);

// 10 raised to `decimals`, as the amount rule uses it.
double decimals_factor(double decimals);

// The members of the terminal's answer, parsed from its 25-character
// payload (the answer without STX, ETX and LRC).
struct AnswerRecord {
  std::string pos_number;          // payload 0..1
  std::string transaction_result;  // payload 2
  std::string amount_msg;          // payload 3..10
  std::string payment_mode;        // payload 11
  std::string currency_numeric;    // payload 12..14
  std::string private_;            // payload 15..24

  bool operator==(const AnswerRecord&) const = default;
};

// Splits a payload into its members. A payload of any other length than 25
// throws AnswerSizeError.
AnswerRecord parse_terminal_answer(std::string_view payload);

// An answer that is not 28 bytes long.
class AnswerSizeError : public Error {
 public:
  AnswerSizeError() : Error("Answer has a wrong size") {}
};

// The faults of a complete answer that do not stop its use, as the texts
// logged for them, in this order: byte 0 not STX, byte 26 not ETX, byte 27
// not the LRC of bytes 1 to 26. Empty for a sound answer. Throws
// AnswerSizeError unless `answer` is 28 bytes long.
std::vector<std::string> answer_faults(std::string_view answer);

// Bytes 1 to 25 of a complete answer. Throws AnswerSizeError unless
// `answer` is 28 bytes long.
std::string_view answer_payload(std::string_view answer);

// One member whose value in the answer differs from the request.
struct FieldDifference {
  std::string field;  // "pos_number", "amount_msg", "currency_numeric", "private"
  std::string sent;
  std::string received;

  bool operator==(const FieldDifference&) const = default;
};

// pos_number, amount_msg, currency_numeric and private compared, in that
// order; the answer's transaction_result and payment_mode are not examined.
std::vector<FieldDifference> differing_fields(const RequestRecord& request,
                                              const AnswerRecord& answer);

// Log lines are made safe by device::printable.
using device::printable;

}  // namespace tillport::payment_terminal
