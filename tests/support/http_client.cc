#include "support/http_client.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace tillport::test_support {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

std::string_view HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool HttpReply::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

struct HttpClient::Impl {
  std::string host;
  HttpClientOptions options;
  net::io_context ioc{1};
  std::optional<ssl::context> tls_context;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }

  template <class F>
  void with_stream(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  // Runs one asynchronous operation to its end, bounded by the timeout.
  template <class Start>
  error_code complete(Start&& start) {
    lowest().expires_after(options.timeout);
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result.value_or(net::error::operation_aborted);
  }

  void check(error_code ec, const char* what) {
    if (ec) throw std::runtime_error(std::string("http client: ") + what + ": " + ec.message());
  }
};

HttpClient::HttpClient(std::string host, std::uint16_t port, HttpClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.host = std::move(host);
  d.options = std::move(options);
  tcp::resolver resolver(d.ioc);
  error_code ec;
  const auto endpoints = resolver.resolve(d.host, std::to_string(port), ec);
  d.check(ec, "resolve");
  if (d.options.tls) {
    auto& context = d.tls_context.emplace(ssl::context::tls_client);
    if (d.options.ca_file) {
      context.load_verify_file(d.options.ca_file->string());
      context.set_verify_mode(ssl::verify_peer);
      context.set_verify_callback(ssl::host_name_verification(d.host));
    } else {
      context.set_verify_mode(ssl::verify_none);
    }
    d.secure.emplace(d.ioc, context);
  } else {
    d.plain.emplace(d.ioc);
  }
  if (d.options.local_address) {
    // Bound before connecting: a connect to a list of endpoints would
    // reopen the socket and lose the binding.
    const tcp::endpoint target = endpoints.begin()->endpoint();
    tcp::socket& socket = d.lowest().socket();
    const net::ip::address local = net::ip::make_address(*d.options.local_address, ec);
    if (!ec) socket.open(target.protocol(), ec);
    if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
    d.check(ec, "bind the local address");
    d.check(d.complete([&](auto handler) { d.lowest().async_connect(target, std::move(handler)); }),
            "connect");
  } else {
    d.check(
        d.complete([&](auto handler) { d.lowest().async_connect(endpoints, std::move(handler)); }),
        "connect");
  }
  d.lowest().socket().set_option(tcp::no_delay(true));
  if (d.secure) {
    d.check(d.complete([&](auto handler) {
      d.secure->async_handshake(ssl::stream_base::client, std::move(handler));
    }),
            "TLS handshake");
  }
}

HttpClient::~HttpClient() = default;

HttpReply HttpClient::request(std::string_view method, std::string_view target,
                              std::string_view body, const HttpHeaders& headers) {
  Impl& d = *impl_;
  wire::request<wire::string_body> message;
  message.version(11);
  message.method_string(beast::string_view(method.data(), method.size()));
  message.target(beast::string_view(target.data(), target.size()));
  bool has_host = false;
  bool framed = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Transfer-Encoding") && iequals(value, "chunked")) {
      message.chunked(true);
      framed = true;
      continue;
    }
    has_host = has_host || iequals(name, "Host");
    framed = framed || iequals(name, "Content-Length");
    message.insert(beast::string_view(name.data(), name.size()),
                   beast::string_view(value.data(), value.size()));
  }
  if (!has_host) message.set(wire::field::host, d.host);
  message.body() = std::string(body);
  if (!framed && !body.empty()) message.content_length(body.size());
  d.with_stream([&](auto& stream) {
    d.check(
        d.complete([&](auto handler) { wire::async_write(stream, message, std::move(handler)); }),
        "send");
  });
  return read_reply(method == "HEAD");
}

void HttpClient::send_raw(std::string_view bytes) {
  Impl& d = *impl_;
  d.with_stream([&](auto& stream) {
    d.check(d.complete([&](auto handler) {
      net::async_write(stream, net::buffer(bytes.data(), bytes.size()), std::move(handler));
    }),
            "send");
  });
}

HttpReply HttpClient::read_reply(bool head) {
  Impl& d = *impl_;
  wire::response_parser<wire::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head) parser.skip(true);
  d.with_stream([&](auto& stream) {
    d.check(d.complete([&](auto handler) {
      wire::async_read(stream, d.buffer, parser, std::move(handler));
    }),
            "read reply");
  });
  const auto& message = parser.get();
  HttpReply reply;
  reply.status = message.result_int();
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(view(field.name_string())),
                               std::string(view(field.value())));
  }
  reply.body = message.body();
  reply.keep_alive = message.keep_alive();
  return reply;
}

void HttpClient::shutdown_send() {
  error_code ignored;
  impl_->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<std::string> HttpClient::read_until_closed() {
  Impl& d = *impl_;
  std::string received(static_cast<const char*>(d.buffer.data().data()), d.buffer.size());
  d.buffer.consume(d.buffer.size());
  char scratch[4096];
  while (true) {
    std::size_t got = 0;
    error_code ec;
    d.with_stream([&](auto& stream) {
      d.lowest().expires_after(d.options.timeout);
      std::optional<error_code> result;
      stream.async_read_some(net::buffer(scratch), [&](error_code e, std::size_t n) {
        result = e;
        got = n;
      });
      d.ioc.restart();
      d.ioc.run();
      ec = result.value_or(net::error::operation_aborted);
    });
    received.append(scratch, got);
    if (ec == beast::error::timeout) return std::nullopt;
    if (ec) return received;  // closed (end of stream, reset, TLS truncation)
  }
}

std::uint16_t HttpClient::local_port() const {
  return impl_->lowest().socket().local_endpoint().port();
}

HttpReply http_request(const std::string& host, std::uint16_t port, std::string_view method,
                       std::string_view target, std::string_view body, const HttpHeaders& headers,
                       HttpClientOptions options) {
  HttpClient client(host, port, std::move(options));
  return client.request(method, target, body, headers);
}

}  // namespace tillport::test_support
