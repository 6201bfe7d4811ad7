// The order the point of sale shows its customer, as the two rows of a
// serial customer display: the last line's name and price on the first,
// "TOTAL" and the total on the second, each fitted to the display's
// columns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tillport::plugins {

// What the display shows of an order; texts as the client formatted them
// ("2.50", "12,00 €").
struct OrderRows {
  std::string last_name;   // the last line's product; empty: no line yet
  std::string last_price;  // that line's price
  std::string total;
};

// The two rows, each exactly `columns` characters of ASCII (the display's
// own character set): a name or label on the left, its amount on the
// right, the name cut to leave a blank before the amount. An amount wider
// than the row is cut from the left (its last digits stay). `to_ascii`
// turns UTF-8 into the display's text first, so that a letter that becomes
// several ("ß" as "ss") is counted as it will show.
std::vector<std::string> order_rows(const OrderRows& order, std::size_t columns,
                                    const std::function<std::string(std::string_view)>& to_ascii);

// The display's width for an order.
inline constexpr std::size_t kOrderColumns = 20;

}  // namespace tillport::plugins
