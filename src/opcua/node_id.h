// Node ids in the standard's text notation:
//
//   ns=2;i=1001    numeric        i=85      numeric, namespace 0
//   ns=2;s=Line.Speed             string (any text after "s=", ';' included)
//   ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a   GUID
//   ns=2;b=AQID    opaque bytes, base64
//   85             a bare decimal number: numeric, namespace 0
//
// The namespace defaults to 0 when "ns=" is absent. Namespace URIs
// ("nsu=") are not accepted: they would need the server's namespace table.
// Nothing is trimmed; letters are case-sensitive except the GUID's hex
// digits.
#pragma once

#include <string>
#include <string_view>

#include "opcua/types.h"

namespace tillport::opcua {

// Throws OpcUaError with status BadNodeIdInvalid, and a message saying
// what is wrong, for text that is not a node id.
NodeId parse_node_id(std::string_view text);

// The text form of a node id, as parse_node_id reads it ("ns=1;s=Speed",
// "i=85").
std::string to_string(const NodeId& id);

}  // namespace tillport::opcua
