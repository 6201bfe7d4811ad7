// Feeds arbitrary bytes to the checks and the parser of the payment
// terminal's answer, as a terminal (or line noise) could send them:
// truncated, oversized, garbage. Any outcome but AnswerSizeError for a
// wrong size, a crash, or a broken invariant below is a fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "payment_terminal/message.h"

namespace pt = tillport::payment_terminal;

namespace {

void check_answer(std::string_view bytes) {
  std::vector<std::string> faults;
  try {
    faults = pt::answer_faults(bytes);
  } catch (const pt::AnswerSizeError&) {
    if (bytes.size() == pt::kAnswerLength) __builtin_trap();
    return;
  }
  if (bytes.size() != pt::kAnswerLength || faults.size() > 3) __builtin_trap();

  const std::string_view payload = pt::answer_payload(bytes);
  const pt::AnswerRecord record = pt::parse_terminal_answer(payload);
  const std::string joined = record.pos_number + record.transaction_result + record.amount_msg +
                             record.payment_mode + record.currency_numeric + record.private_;
  if (joined != payload) __builtin_trap();  // every payload byte in exactly one member

  // The same payload framed properly passes every check, and the answer
  // had faults exactly when it differs from that.
  std::string sound(1, pt::byte_of(pt::Signal::STX));
  sound += payload;
  sound += pt::byte_of(pt::Signal::ETX);
  sound += pt::generate_lrc(std::string_view(sound).substr(1));
  if (!pt::answer_faults(sound).empty()) __builtin_trap();
  if (faults.empty() != (sound == bytes)) __builtin_trap();

  pt::RequestRecord request;
  request.payment_mode = "1";
  request.currency_numeric = "978";
  request.amount_msg = "00001250";
  if (pt::differing_fields(request, record).size() > 4) __builtin_trap();
}

void check_printable(std::string_view bytes) {
  for (unsigned char c : pt::printable(bytes)) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
}

// Two doubles from the input through the amount rule: a text of digits
// with an optional leading minus sign, at least 8 characters, or
// AmountError.
void check_amount(std::string_view bytes) {
  if (bytes.size() < 2 * sizeof(double)) return;
  double amount, factor;
  std::memcpy(&amount, bytes.data(), sizeof amount);
  std::memcpy(&factor, bytes.data() + sizeof amount, sizeof factor);
  std::string text;
  try {
    text = pt::amount_msg(amount, factor);
  } catch (const pt::AmountError&) {
    if (std::isfinite(amount * factor)) __builtin_trap();
    return;
  }
  if (text.size() < 8) __builtin_trap();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool sign = i == 0 && text[i] == '-';
    if (!sign && (text[i] < '0' || text[i] > '9')) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_answer(bytes);
  // A full answer somewhere inside a longer read.
  if (bytes.size() > pt::kAnswerLength) {
    check_answer(bytes.substr(0, pt::kAnswerLength));
    check_answer(bytes.substr(bytes.size() - pt::kAnswerLength));
  }
  check_printable(bytes);
  check_amount(bytes);
  return 0;
}
