/*
 * Finds a currency's numeric code by binary search over a constant table, which works only while
 * the entries stay in ascending byte order.
 */
#include "payment_terminal/currency.h"

#include <algorithm>
#include <iterator>

namespace tillport::payment_terminal {

namespace {

struct CurrencyCode {
  std::string_view alpha_3;
  std::string_view numeric;
};

// Sorted by alphabetic code; generated from iso-codes' ISO 4217 table.
constexpr CurrencyCode kCurrencies[] = {
#include "payment_terminal/iso4217_table.inc"
};

static_assert(std::size(kCurrencies) > 100, "the ISO 4217 table looks truncated");

}  // namespace

std::optional<std::string> iso4217_numeric(std::string_view alpha_3) {
  const auto* end = std::end(kCurrencies);
  const auto* found = std::lower_bound(
      std::begin(kCurrencies), end, alpha_3,
      [](const CurrencyCode& entry, std::string_view code) { return entry.alpha_3 < code; });
  // For an absent code the search stops at the next greater entry or at the end, which must be
  // ruled out before it is dereferenced.
  if (found == end || found->alpha_3 != alpha_3) return std::nullopt;
  return std::string(found->numeric);
}

}  // namespace tillport::payment_terminal
