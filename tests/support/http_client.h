// A small blocking HTTP/1.1 client for tests: one connection, plain or TLS,
// several requests on it (keep-alive), and raw bytes for requests that a
// well-behaved client would never send. Every wait is bounded by the
// timeout; a timed-out or failed operation throws std::runtime_error.
//
// Not thread-safe: one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillport::test_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool keep_alive = false;  // the server keeps the connection open

  // The first header of that name, compared without letter case; "" when absent.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpClientOptions {
  bool tls = false;
  // With tls: verify the server's certificate against this CA file and the
  // host name; without a file nothing is verified.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // for each connect, send or read
  // The address the connection comes from (such as "127.0.0.2" on
  // loopback); unset: the system's choice.
  std::optional<std::string> local_address;
};

class HttpClient {
 public:
  // Connects (and does the TLS handshake); throws std::runtime_error on failure.
  HttpClient(std::string host, std::uint16_t port, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its reply. Host, and Content-Length for a
  // non-empty body, are added unless `headers` set them or ask for chunked
  // transfer (then `body` is sent as one chunk).
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const HttpHeaders& headers = {});

  // Sends bytes as they are: a hand-made request, or part of one.
  void send_raw(std::string_view bytes);
  // Reads one reply; `head` when it answers a HEAD request (no body follows).
  HttpReply read_reply(bool head = false);
  // Ends the sending side; the server reads the end of the stream.
  void shutdown_send();
  // Everything the server still sends until it closes the connection; nothing
  // when it keeps the connection open for the whole timeout.
  std::optional<std::string> read_until_closed();

  // The client's side of the connection, as the server sees its peer.
  std::uint16_t local_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
HttpReply http_request(const std::string& host, std::uint16_t port, std::string_view method,
                       std::string_view target, std::string_view body = {},
                       const HttpHeaders& headers = {}, HttpClientOptions options = {});

}  // namespace tillport::test_support
