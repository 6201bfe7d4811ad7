// The arguments of a point-of-sale call, for routes that answer the
// client's mistakes as such.
#pragma once

#include <string_view>

#include "core/http_request.h"

namespace tillport::plugins {

// The `params` object of the request's JSON body. A body that is not JSON,
// not an object, or holds no `params` object is the client's mistake:
// HttpError(400) with the reason, never the internal-error reply.
const http::Json& client_params(const http::Request& request);

// params[name]; HttpError(400) "The request has no '<name>'" when absent.
const http::Json& client_param(const http::Request& request, std::string_view name);

}  // namespace tillport::plugins
