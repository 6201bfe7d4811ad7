#include "plugins/display_order.h"

namespace tillport::plugins {

namespace {

// `label` on the left and `amount` on the right of a row `columns` wide.
std::string row(std::string label, std::string amount, std::size_t columns) {
  if (amount.size() > columns) amount.erase(0, amount.size() - columns);
  const std::size_t room = columns - amount.size();
  // One blank at least between the two, when there is an amount.
  const std::size_t label_room = amount.empty() ? room : (room == 0 ? 0 : room - 1);
  if (label.size() > label_room) label.resize(label_room);
  return label + std::string(columns - label.size() - amount.size(), ' ') + amount;
}

}  // namespace

std::vector<std::string> order_rows(const OrderRows& order, std::size_t columns,
                                    const std::function<std::string(std::string_view)>& to_ascii) {
  return {row(to_ascii(order.last_name), to_ascii(order.last_price), columns),
          row("TOTAL", to_ascii(order.total), columns)};
}

}  // namespace tillport::plugins
