// What a route handler receives and returns: the request as read from the
// wire, the response it answers with, and the JSON-RPC reply shape of the
// point-of-sale client protocol.
//
// Thread rules: a Request belongs to the one thread that handles it; its
// JSON body is parsed lazily and cached without a lock. A Response is a
// plain value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/http_later.h"

namespace tillport::http {

// Keeps member order, so a status map lists drivers in registry order.
using Json = nlohmann::ordered_json;

// A failure that chooses its own HTTP status. A handler throws it to answer
// with that status and the message as a plain-text body; the HTTP layer
// throws it itself for a declared-JSON body that does not parse (400).
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& what) : Error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct Request {
  std::string method;  // "GET", "POST", ... as received (methods are case-sensitive)
  std::string path;    // the target up to '?', not percent-decoded
  std::string query;   // the target after '?', without it; "" when absent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // Set by the server: whether the client has closed its connection, so
  // that long work for nobody can stop. Cheap enough to call now and then;
  // only on the handler's thread and while the handler runs (it reaches
  // the connection); empty: never.
  std::function<bool()> client_gone{};
  // The client's address as the server saw it ("127.0.0.1", "::1"); "" when
  // the request did not come from the network.
  std::string peer;

  // The first header of that name, compared without letter case; "" when
  // absent.
  std::string_view header(std::string_view name) const;

  // True when Content-Type's media type is application/json or ends in
  // +json, compared without letter case and ignoring parameters such as
  // charset.
  bool declared_json() const;

  // The body parsed as JSON (parse_json_body), on the first call; later
  // calls return the cached value. Throws HttpError(400) when the body is
  // declared JSON but does not parse, and Error (answered 500) when the
  // body is not declared JSON at all. A failed parse is not cached.
  const Json& json() const;

  // json()["params"], where the point-of-sale client puts a call's
  // arguments. Throws what json() throws, and Error (answered 500) when the
  // body is not an object, has no params, or params is not an object.
  const Json& params() const;

  // json()'s cache. Internal; public only so that a Request stays an
  // aggregate (Request{.method = "GET", .path = "/x"}).
  mutable std::optional<Json> parsed_json_{};
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";  // "" sends no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, sent as given
  // Set: the body, kept by another owner as well (a stored receipt), and
  // sent from where it lies, without a copy; `body` is then not sent.
  std::shared_ptr<const std::string> shared_body{};

  // The body that is sent.
  std::string_view content() const { return shared_body ? *shared_body : body; }
  // Set: the reply waits, without a thread, for `later` to be completed with
  // its body, and goes out as it is (with `body`) after `later_timeout`
  // (core/http_later.h). A server never waits longer than its idle time-out.
  std::shared_ptr<LaterReply> later;
  std::chrono::milliseconds later_timeout{0};
};

// HTTP 200, application/json, and the body {"jsonrpc":"2.0","result":...}
// with nothing else: no id, no error member. Bytes of `result`'s texts that
// are not UTF-8 are sent as U+FFFD rather than failing the reply.
Response jsonrpc_reply(Json result);

// params[name], a call's argument. Throws Error (answered 500, as any
// failure a handler does not catch) "The request has no 'name'" when params
// does not hold it.
const Json& require_param(const Json& params, std::string_view name);

Response text_response(int status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");

using Handler = std::function<Response(const Request&)>;

// Parses a request body, in time and memory linear in its length whatever
// its shape, members kept in the client's order (a name given twice: the
// first place, the last value). Throws HttpError(400) for text that is not
// JSON: a syntax error, invalid UTF-8, a number out of range (1e400),
// nesting deeper than kMaxJsonDepth; and when `abandoned`, asked every
// 65,536 values, answers true.
Json parse_json_body(std::string_view text, const std::function<bool()>& abandoned = {});

// Deepest nesting of arrays and objects that a JSON body may have. A body
// nested deeper is answered 400 before it is parsed: each level costs memory,
// and a body within the size bound could otherwise exhaust it.
inline constexpr std::size_t kMaxJsonDepth = 512;

}  // namespace tillport::http
