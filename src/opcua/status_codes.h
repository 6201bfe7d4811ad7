// The standard's table of status codes (name, code, description), compiled
// into the program from status_codes.csv at build time, so the running
// service needs no data file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "opcua/types.h"

namespace tillport::opcua {

struct StatusCodeEntry {
  std::string_view name;         // "BadNodeIdUnknown"
  StatusCode code;               // 0x80340000
  std::string_view description;  // "The node id refers to a node that does not exist..."
};

// Every entry of the table, in the table's order.
std::span<const StatusCodeEntry> status_code_table();

// The entry of a code: the one with exactly that code, else the one of the
// code without its flag bits (the low 16); null when the table lacks both.
const StatusCodeEntry* find_status_code(StatusCode code);

// "BadNodeIdUnknown (0x80340000): The node id refers to ...", or the code
// in hex alone when the table lacks it: the form failures are logged and
// reported in.
std::string describe_status(StatusCode code);

}  // namespace tillport::opcua
