/*
 * Builds the frame sent to the terminal and takes its reply apart. Outbound, amount_msg formats
 * the amount for the record, eplus_message joins the record and eplus_frame wraps the result.
 * Inbound, answer_payload cuts out the part that parse_terminal_answer splits, and
 * differing_fields compares the parsed record with the request. No state is kept between calls.
 */
#include "payment_terminal/message.h"

#include <cmath>
#include <cstdio>

namespace tillport::payment_terminal {

std::string_view signal_name(Signal signal) {
  switch (signal) {
    case Signal::STX:
      return "STX";
    case Signal::ETX:
      return "ETX";
    case Signal::EOT:
      return "EOT";
    case Signal::ENQ:
      return "ENQ";
    case Signal::ACK:
      return "ACK";
  }
  return "?";
}

std::string eplus_message(const RequestRecord& r) {
  std::string out;
  out.reserve(kMessageLength);
  // The widths add up as 2+8+1+1+1+3+10+4+4 = 34. Nothing is checked here, so a longer member
  // shifts all that follow it.
  for (const std::string* member :
       {&r.pos_number, &r.amount_msg, &r.answer_flag, &r.payment_mode, &r.transaction_type,
        &r.currency_numeric, &r.private_, &r.delay, &r.auto_}) {
    out += *member;
  }
  return out;
}

char generate_lrc(std::string_view text) {
  unsigned char lrc = 0;
  // Equal bytes cancel out, and empty text gives 0. For example, 0x31 then 0x03 gives 0x32.
  for (char c : text) lrc ^= static_cast<unsigned char>(c);
  return static_cast<char>(lrc);
}

std::string eplus_frame(std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + 3);
  frame += byte_of(Signal::STX);
  frame += message;
  // ETX must be appended before the LRC is taken, because the LRC is computed from the frame built
  // so far.
  frame += byte_of(Signal::ETX);
  // The LRC covers the message and ETX, not STX.
  frame += generate_lrc(std::string_view(frame).substr(1));
  return frame;
}

double decimals_factor(double decimals) { return std::pow(10.0, decimals); }

std::string amount_msg(double amount, double factor) {
  const double product = amount * factor;
  // The product is tested, not the operands, since finite values can still overflow: 1e308 x 100
  // is infinite.
  if (!std::isfinite(product)) {
    throw AmountError("The amount cannot be written in minor units");
  }
  // nearbyint rounds in the current mode, which is to nearest with ties to
  // even unless someone changed it; the double's exact value decides, so
  // 1.005 x 100 (just below 100.5) gives 100.
  double whole = std::nearbyint(product);
  // Negative zero compares equal to 0.0, so this replaces it. Otherwise -0.001 x 100 would end up
  // as "-0000000".
  if (whole == 0.0) whole = 0.0;  // no "-0"
  // %.0f of a whole double prints its exact decimal value, however large,
  // without going through an integer type that could overflow.
  char digits[400];
  // The largest double has 309 digits, so with sign and terminator the text always fits.
  const int length = std::snprintf(digits, sizeof digits, "%.0f", whole);
  std::string text(digits, static_cast<std::size_t>(length));
  constexpr std::size_t kWidth = 8;
  if (text.size() >= kWidth) return text;
  // Zeros go in after the sign: "-150" gets four at index 1.
  const std::size_t sign = text.front() == '-' ? 1 : 0;
  text.insert(sign, kWidth - text.size(), '0');
  return text;
}

AnswerRecord parse_terminal_answer(std::string_view payload) {
  if (payload.size() != kAnswerPayloadLength) throw AnswerSizeError();
  AnswerRecord record;
  record.pos_number = payload.substr(0, 2);
  record.transaction_result = payload.substr(2, 1);
  record.amount_msg = payload.substr(3, 8);
  record.payment_mode = payload.substr(11, 1);
  record.currency_numeric = payload.substr(12, 3);
  record.private_ = payload.substr(15, 10);
  return record;
}

std::string_view answer_payload(std::string_view answer) {
  if (answer.size() != kAnswerLength) throw AnswerSizeError();
  // The result is a view into the caller's bytes and is valid only as long as they are.
  return answer.substr(1, kAnswerPayloadLength);
}

std::vector<std::string> answer_faults(std::string_view answer) {
  if (answer.size() != kAnswerLength) throw AnswerSizeError();
  std::vector<std::string> faults;
  if (answer[0] != byte_of(Signal::STX)) {
    faults.emplace_back("The first byte of the answer from terminal should be STX");
  }
  if (answer[26] != byte_of(Signal::ETX)) {
    faults.emplace_back("The byte before final of the answer from terminal should be ETX");
  }
  // The checks are independent, so one answer can collect all three faults.
  if (generate_lrc(answer.substr(1, 26)) != answer[27]) {
    faults.emplace_back("The LRC of the answer from terminal is wrong");
  }
  return faults;
}

std::vector<FieldDifference> differing_fields(const RequestRecord& request,
                                              const AnswerRecord& answer) {
  struct Pair {
    const char* field;
    const std::string& sent;
    const std::string& received;
  };
  // The pairs refer to the records' strings; only mismatches are copied. Comparison is by exact
  // text, so padding counts.
  const Pair pairs[] = {
      {"pos_number", request.pos_number, answer.pos_number},
      {"amount_msg", request.amount_msg, answer.amount_msg},
      {"currency_numeric", request.currency_numeric, answer.currency_numeric},
      {"private", request.private_, answer.private_},
  };
  std::vector<FieldDifference> out;
  for (const auto& pair : pairs) {
    if (pair.sent != pair.received) out.push_back({pair.field, pair.sent, pair.received});
  }
  return out;
}

}  // namespace tillport::payment_terminal
