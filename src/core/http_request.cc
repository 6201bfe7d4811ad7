#include "core/http_request.h"

#include <algorithm>
#include <unordered_map>

#include "base/json_depth.h"
#include "core/http_text.h"

namespace tillport::http {
namespace {

using detail::iequals;
using detail::trim;

// Builds the tree of one JSON text as the parser reads it. Members are
// appended without looking up the earlier ones (ordered_json's own
// insertion compares each new key with all before it: quadratic in the
// members); duplicates are settled once the object is complete, as
// ordered_json settles them: the first place, the last value.
class TreeBuilder {
 public:
  using object_t = Json::object_t;
  using Members = object_t::Container;

  TreeBuilder(Json& root, const std::function<bool()>& abandoned)
      : root_(root), abandoned_(abandoned) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
  bool string(Json::string_t& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    Json* object = add(Json::object());
    open_.push_back(object);
    return object != nullptr;
  }
  bool key(Json::string_t& name) {
    Members& members = open_.back()->get_ref<object_t&>();
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return going_on();
  }
  bool end_object() {
    settle_duplicates(open_.back()->get_ref<object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* array = add(Json::array());
    open_.push_back(array);
    return array != nullptr;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // A number out of range (1e400) comes here as well as a syntax error.
    throw HttpError(400, std::string("invalid JSON body: ") + e.what());
  }

 private:
  template <class Value>
  Json* add(Value&& value) {
    Json* placed;
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      placed = &root_;
    } else if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<Value>(value));
      placed = &items.back();
    } else {
      *member_ = Json(std::forward<Value>(value));
      placed = member_;
    }
    return going_on() ? placed : nullptr;
  }

  // Every so many values: a client that has gone needs no answer.
  bool going_on() {
    if (++values_ % kCheckEvery != 0 || !abandoned_) return true;
    if (abandoned_()) throw HttpError(400, "the client closed the connection during the parse");
    return true;
  }

  static void settle_duplicates(object_t& object) {
    Members& members = object;
    if (members.size() < 2) return;
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    bool duplicates = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto [at, added] = first.try_emplace(members[i].first, i);
      if (!added) {
        members[at->second].second = std::move(members[i].second);
        duplicates = true;
      }
    }
    if (!duplicates) return;
    Members kept;
    kept.reserve(first.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (first.at(members[i].first) == i) {
        kept.emplace_back(members[i].first, std::move(members[i].second));
      }
    }
    first.clear();  // its keys point into `members`
    members.swap(kept);
  }

  static constexpr std::size_t kCheckEvery = 1 << 16;

  Json& root_;
  const std::function<bool()>& abandoned_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed
  Json* member_ = nullptr;   // the object member whose value comes next
  std::size_t values_ = 0;
};

}  // namespace

Json parse_json_body(std::string_view text, const std::function<bool()>& abandoned) {
  if (json_depth(text) > kMaxJsonDepth) {
    throw HttpError(
        400, "invalid JSON body: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Json root;
  TreeBuilder builder(root, abandoned);
  Json::sax_parse(text, &builder);
  return root;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool Request::declared_json() const {
  std::string_view type = header("Content-Type");
  type = trim(type.substr(0, type.find(';')));
  constexpr std::string_view kSuffix = "+json";
  return iequals(type, "application/json") ||
         (type.size() > kSuffix.size() &&
          iequals(type.substr(type.size() - kSuffix.size()), kSuffix));
}

const Json& Request::json() const {
  if (parsed_json_) return *parsed_json_;
  if (!declared_json()) {
    throw Error("the request body is not declared as JSON (Content-Type: " +
                std::string(header("Content-Type")) + ")");
  }
  parsed_json_ = parse_json_body(body, client_gone);
  return *parsed_json_;
}

const Json& Request::params() const {
  const Json& document = json();
  if (!document.is_object()) throw Error("the JSON body is not an object");
  const auto found = document.find("params");
  if (found == document.end()) throw Error("the JSON body has no params");
  if (!found->is_object()) throw Error("params is not an object");
  return *found;
}

Response jsonrpc_reply(Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  Response response;
  response.content_type = "application/json";
  response.body = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

Response text_response(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

const Json& require_param(const Json& params, std::string_view name) {
  const auto it = params.find(name);
  if (it == params.end()) throw Error("The request has no '" + std::string(name) + "'");
  return *it;
}

}  // namespace tillport::http
