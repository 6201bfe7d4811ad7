// ISO 4217: numeric currency codes by alphabetic code. The table is
// compiled in at build time from the iso-codes package, so the running
// service reads no data file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tillport::payment_terminal {

// The numeric code of an alphabetic code ("EUR" -> "978", "ALL" -> "008"),
// three digits; nothing for a code the table lacks. The code is compared
// exactly: callers upper-case it first.
std::optional<std::string> iso4217_numeric(std::string_view alpha_3);

}  // namespace tillport::payment_terminal
