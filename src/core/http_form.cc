#include "core/http_form.h"

#include "core/http_text.h"

namespace tillport::http {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> find(const FormFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool form_encoded(const Request& request) {
  std::string_view type = request.header("Content-Type");
  type = detail::trim(type.substr(0, type.find(';')));
  return detail::iequals(type, "application/x-www-form-urlencoded");
}

}  // namespace

FormFields parse_urlencoded(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    fields.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : decode(piece.substr(eq + 1)));
  }
  return fields;
}

std::optional<std::string> query_value(const Request& request, std::string_view name) {
  return find(parse_urlencoded(request.query), name);
}

std::optional<std::string> form_value(const Request& request, std::string_view name) {
  if (!form_encoded(request)) return std::nullopt;
  return find(parse_urlencoded(request.body), name);
}

std::optional<std::string> request_value(const Request& request, std::string_view name) {
  if (auto value = query_value(request, name)) return value;
  return form_value(request, name);
}

}  // namespace tillport::http
