// The server's connections under load and abuse: slow and idle clients,
// the connection limits, a handler that blocks, pipelining, TLS, clients
// that vanish, and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's runtime, which replaces malloc (GCC ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "core/config.h"
#include "core/http_server.h"
#include "core/logging.h"
#include "platform/file_descriptor.h"
#include "support/debug_logging.h"
#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/tls_files.h"

namespace tillport::http {
namespace {

using namespace std::chrono_literals;
using test_support::http_request;
using test_support::HttpClient;
using test_support::HttpClientOptions;
using test_support::HttpHeaders;
using test_support::HttpReply;
using test_support::loopback_options;
using test_support::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";
const HttpHeaders kJson = {{"Content-Type", "application/json"}};

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Bytes the process has allocated and not freed.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A plain TCP connection driven by hand, byte by byte if need be, that
// records everything the server sends until it closes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, kHost, &server.sin_addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error(std::string("connect from ") + from + ": " + std::strerror(errno));
    }
  }

  // False once the server has closed its end.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads for up to `limit`, or until `done(received())` holds. True when
  // the server closed the connection.
  bool pump(std::chrono::milliseconds limit,
            const std::function<bool(const std::string&)>& done = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && !(done && done(received_))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left < 0ms) break;
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
      } else {
        received_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    return closed_;
  }

  // Closes at once; with `reset`, the system resets the connection.
  void close(bool reset = false) {
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    fd_.reset();
  }

  const std::string& received() const { return received_; }

 private:
  platform::FileDescriptor fd_;
  std::string received_;
  bool closed_ = false;
};

class HttpConnectionsTest : public ::testing::Test {
 protected:
  HttpConnectionsTest() {
    app_.route("/hello", {"GET"}, [](const Request&) { return text_response(200, "ping"); });
    app_.route("/page", {"GET", "HEAD"}, [](const Request&) { return text_response(200, "page"); });
    app_.route("/handshake", {"POST", "GET", "PUT"},
               [](const Request&) { return jsonrpc_reply(true); });
    app_.route("/size", {"POST"}, [this](const Request& request) {
      ++size_calls_;
      return text_response(200, std::to_string(request.body.size()));
    });
    app_.route("/slow", {"GET"}, [this](const Request&) {
      slow_entered_ = true;
      released_.wait_for(15s);
      return text_response(200, "slow");
    });
  }

  ~HttpConnectionsTest() override { release(); }

  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

  App app_;
  std::atomic<int> size_calls_{0};
  std::atomic<bool> slow_entered_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
};

ServerOptions short_timeouts() {
  ServerOptions options = loopback_options();
  options.header_timeout = 500ms;
  options.body_timeout = 500ms;
  return options;
}

// What a client sends, and how long it waits after each piece.
struct Paced {
  std::string bytes;
  std::chrono::milliseconds pause = 0ms;
  int times = 1;
};

struct TimeoutCase {
  const char* name;
  std::vector<Paced> steps;
  int replies;              // 0: closed without a reply, at the time-out
  const char* logged = "";  // with no reply: what the debug line says the wait was for
};

using test_support::DebugLogging;

TEST_F(HttpConnectionsTest, TimeOuts) {
  const std::string post_head = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const TimeoutCase cases[] = {
      {"nothing sent", {}, 0, ": no request (time-out 500 ms)"},
      {"a head one byte every 100 ms",
       {{"GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: "}, {"a", 100ms, 50}},
       0,
       ": request head not complete (time-out 500 ms)"},
      {"a body that stalls",
       {{post_head + "abc"}},
       0,
       ": request body not complete (time-out 500 ms)"},
      // The time-out bounds the whole body, however steadily it trickles.
      {"a body one byte every 100 ms",
       {{post_head, 100ms}, {"x", 100ms, 10}},
       0,
       ": request body not complete (time-out 500 ms)"},
      {"a body in pieces within the time-out", {{post_head}, {"xx", 20ms, 5}}, 1},
      // Waiting between requests is the idle time-out's business.
      {"idle between requests", {{hello, 1200ms}, {hello}}, 2},
  };
  DebugLogging debug;
  RunningServer server(app_, short_timeouts());
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture log;
    RawConnection client(server.port());
    const auto start = Clock::now();
    bool closed = false;
    for (const Paced& step : c.steps) {
      for (int i = 0; i < step.times && !closed; ++i) {
        closed = !client.send(step.bytes) || client.pump(step.pause);
      }
    }
    const auto replies = [&](const std::string& received) {
      return c.replies > 0 && count_of(received, "HTTP/1.1 200 OK\r\n") >= std::size_t(c.replies);
    };
    if (!closed) closed = client.pump(5s, replies);
    const auto elapsed = Clock::now() - start;
    if (c.replies == 0) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(client.received(), "");
      EXPECT_GE(elapsed, 400ms);
      EXPECT_LT(elapsed, 4s);
      // The server may log just after the client sees the close.
      EXPECT_TRUE(eventually([&] {
        for (const logging::Record& record : log.records()) {
          if (record.level == logging::Level::debug &&
              record.message.starts_with("closed the connection from 127.0.0.1:") &&
              record.message.ends_with(c.logged)) {
            return true;
          }
        }
        return false;
      })) << log.text();
    } else {
      EXPECT_FALSE(closed);
      EXPECT_EQ(count_of(client.received(), "HTTP/1.1 200 OK\r\n"), std::size_t(c.replies))
          << client.received();
    }
  }
  EXPECT_EQ(http_request(kHost, server.port(), "GET", "/hello").body, "ping");
}

// "100 Continue" goes only to a client that waits for it before sending a body.
TEST_F(HttpConnectionsTest, ExpectContinue) {
  const struct {
    const char* name;
    std::string head;
    std::string body;
    std::string interim;  // what the client gets before it sends the body
    std::string reply_body;
  } cases[] = {
      {"HTTP/1.1 with a body",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "12345", "HTTP/1.1 100 Continue\r\n\r\n", "5"},
      {"HTTP/1.1 with a chunked body",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Expect: 100-continue\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n", "3"},
      // RFC 9110: an HTTP/1.0 client does not wait for it.
      {"HTTP/1.0 with a body",
       "POST /size HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "12345", "",
       "5"},
      {"HTTP/1.1 without a body",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", "",
       "", "0"},
  };
  RunningServer server(app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(c.head));
    client.pump(300ms, [&](const std::string& received) {
      return !c.interim.empty() && received.size() >= c.interim.size();
    });
    if (!c.interim.empty()) {
      EXPECT_EQ(client.received(), c.interim);
    } else if (!c.body.empty()) {
      EXPECT_EQ(client.received(), "");  // no interim answer: the server waits for the body
    }
    ASSERT_TRUE(client.send(c.body));
    client.pump(5s, [&](const std::string& received) {
      return received.ends_with("\r\n\r\n" + c.reply_body);
    });
    EXPECT_EQ(count_of(client.received(), "100 Continue"), c.interim.empty() ? 0u : 1u);
    EXPECT_TRUE(client.received().ends_with("\r\n\r\n" + c.reply_body)) << client.received();
  }
}

TEST_F(HttpConnectionsTest, ConnectionLimits) {
  // Four in all, one of them kept for the till's own browser (127.0.0.1);
  // two from one address.
  ServerOptions options = loopback_options();
  options.max_connections_per_address = 2;
  options.max_connections = 4;
  RunningServer server(app_, options);
  logging::Capture log;
  const auto from = [&](const char* address) {
    HttpClientOptions client;
    client.local_address = address;
    client.timeout = 10s;
    return std::make_unique<HttpClient>(kHost, server.port(), client);
  };
  const auto refused = [&](const char* address) {
    RawConnection client(server.port(), address);
    const bool closed = client.pump(5s);
    return closed && client.received().rfind("HTTP/1.1 503 ", 0) == 0 &&
           client.received().find("Connection: close\r\n") != std::string::npos;
  };
  const auto closed_by_server = [](RawConnection& connection) { return connection.pump(5s); };
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // The server counts a connection idle once its reply is written, a
  // moment after the client has it.
  const auto answered = [](RawConnection& connection) {
    connection.pump(5s, [](const std::string& got) { return got.ends_with("ping"); });
    std::this_thread::sleep_for(200ms);
    return connection.received().ends_with("ping");
  };

  // Two from one address, waiting for their first request: not idle.
  RawConnection waiting_a(server.port(), "127.0.0.2");
  RawConnection waiting_b(server.port(), "127.0.0.2");
  EXPECT_TRUE(refused("127.0.0.2")) << "a third connection from one address";
  // A kept-alive connection of another client, idle after its request.
  RawConnection kept(server.port(), "127.0.0.3");
  ASSERT_TRUE(kept.send(hello));
  ASSERT_TRUE(answered(kept));
  // The other clients hold three, all they may: a fourth takes the idle
  // one's place.
  RawConnection newcomer(server.port(), "127.0.0.4");
  EXPECT_TRUE(closed_by_server(kept)) << "the idle connection is closed";
  ASSERT_TRUE(newcomer.send(hello));
  EXPECT_TRUE(answered(newcomer));
  // Now idle in turn, it makes way for the next; the connections waiting
  // for a first request are never displaced.
  RawConnection next(server.port(), "127.0.0.5");
  EXPECT_TRUE(closed_by_server(newcomer));
  EXPECT_TRUE(refused("127.0.0.6")) << "no other client's connection idle";
  EXPECT_FALSE(waiting_a.pump(50ms));
  EXPECT_FALSE(waiting_b.pump(50ms));

  // The till's own browser has its slot whatever the others hold, and,
  // with every slot taken, displaces an idle connection of its own.
  auto till = from("127.0.0.1");
  EXPECT_EQ(till->request("GET", "/hello").status, 200);
  std::this_thread::sleep_for(200ms);
  auto again = from("127.0.0.1");
  EXPECT_EQ(again->request("GET", "/hello").status, 200);
  EXPECT_THROW(till->request("GET", "/hello"), std::exception) << "closed for the newcomer";
  EXPECT_TRUE(refused("127.0.0.7"));

  // A closed connection gives its place back.
  waiting_a.close();
  EXPECT_TRUE(eventually([&] {
    try {
      return from("127.0.0.2")->request("GET", "/hello").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));

  std::size_t warnings = 0;
  for (const auto& record : log.records()) {
    if (record.level == logging::Level::warning && record.message.starts_with("refused ")) {
      ++warnings;
      EXPECT_NE(record.message.find("refused 1 connection"), std::string::npos) << record.message;
    }
  }
  EXPECT_EQ(warnings, 1u) << "at most one warning a minute\n" << log.text();
}

// A payment holds its request for up to ~15 s; meanwhile every other client
// is answered at once, even when the event loop has a single thread.
TEST_F(HttpConnectionsTest, ABlockedHandlerDelaysNoOtherClient) {
  constexpr int kClients = 64;
  for (const unsigned io_threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(io_threads) + " I/O thread(s)");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> paying{false};
    app_.route("/pay", {"POST"}, [&](const Request&) {
      paying = true;
      released.wait_for(15s);
      return jsonrpc_reply(true);
    });
    ServerOptions options = loopback_options();
    options.io_threads = io_threads;
    RunningServer server(app_, options);
    std::promise<int> payment;
    std::future<int> payment_status = payment.get_future();
    std::jthread payer([&] {
      try {
        payment.set_value(http_request(kHost, server.port(), "POST", "/pay").status);
      } catch (...) {
        payment.set_exception(std::current_exception());
      }
    });
    ASSERT_TRUE(eventually([&] { return paying.load(); }));

    std::latch ready(kClients);
    std::atomic<int> prompt{0};
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          try {
            HttpClientOptions client_options;
            client_options.timeout = 10s;
            HttpClient client(kHost, server.port(), client_options);
            ready.arrive_and_wait();
            const auto start = Clock::now();
            const HttpReply reply = client.request("POST", "/handshake", "{}", kJson);
            if (reply.status == 200 && Clock::now() - start < 5s) ++prompt;
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
          }
        });
      }
    }
    EXPECT_EQ(prompt, kClients);
    EXPECT_EQ(payment_status.wait_for(0s), std::future_status::timeout) << "still paying";
    release.set_value();
    EXPECT_EQ(payment_status.get(), 200);
  }
}

TEST_F(HttpConnectionsTest, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server(app_);
  release();  // /slow answers at once, but from its own handler thread
  HttpClient client(kHost, server.port());
  std::string requests;
  const struct {
    std::string request;
    bool head;
    std::string body;
  } pipeline[] = {
      {"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", false, "slow"},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", false, "3"},
      {"HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       false, "4"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", false, "Not Found"},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       false, "5000"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", false, "ping"},
  };
  for (const auto& p : pipeline) requests += p.request;
  // Cut the stream in the middle of a request, as a network may.
  const std::size_t cut = requests.size() / 2 + 7;
  client.send_raw(requests.substr(0, cut));
  client.send_raw(requests.substr(cut));
  for (const auto& p : pipeline) {
    SCOPED_TRACE(p.request.substr(0, 20));
    const HttpReply reply = client.read_reply(p.head);
    EXPECT_EQ(reply.body, p.body);
    EXPECT_TRUE(reply.keep_alive);
  }
  EXPECT_EQ(client.request("GET", "/hello").body, "ping");
}

// However a client goes away, its connection ends, its descriptor is
// closed, and no handler runs for a request cut short.
TEST_F(HttpConnectionsTest, ClientsThatVanish) {
  RunningServer server(app_, short_timeouts());
  const std::size_t descriptors = open_descriptors();
  ASSERT_EQ(http_request(kHost, server.port(), "GET", "/hello").status, 200);
  const std::string post = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
    bool reset;
  } cases[] = {
      {"closes mid-head", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Le", false},
      {"closes mid-body", post + std::string(60000, 'x'), false},
      {"resets mid-body", post + std::string(60000, 'x'), true},
      {"closes before its reply", "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(c.sent));
    client.pump(50ms);
    client.close(c.reset);
  }
  release();
  // At most as many as before: the count before may have held a
  // descriptor of something else that has ended since (on a loaded
  // machine, a pool thread's), never one of these clients.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(size_calls_, 0);
  EXPECT_EQ(http_request(kHost, server.port(), "GET", "/hello").body, "ping");
}

// A body is stored as it comes: announcing a large one costs nothing until
// its bytes arrive.
TEST_F(HttpConnectionsTest, DeclaredLengthsAreNotReserved) {
  constexpr int kClients = 8;
  constexpr std::size_t kDeclared = 32u << 20;
  RunningServer server(app_);  // the default 64 MiB bound admits them
  const std::size_t before = allocated_bytes();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto& client = clients.emplace_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(client->send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(kDeclared) + "\r\nExpect: 100-continue\r\n\r\n0123"));
    // The interim answer comes once the head is parsed and the body set up.
    client->pump(10s, [](const std::string& received) { return received.ends_with("\r\n\r\n"); });
    ASSERT_EQ(client->received(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  const std::size_t grown = allocated_bytes() - std::min(before, allocated_bytes());
  EXPECT_LT(grown, kDeclared) << "bytes held for " << kClients << " bodies of 4 bytes";
  clients.clear();
  EXPECT_EQ(size_calls_, 0);
}

// A reply the client does not take goes with its connection after the body
// time-out; meanwhile a stored body is sent from where it lies, not copied.
TEST_F(HttpConnectionsTest, RepliesNobodyTakesAreDropped) {
  constexpr std::size_t kSize = 32u << 20;
  auto stored = std::make_shared<const std::string>(kSize, 'x');
  // A smaller one for a whole read well within the time-out.
  auto small = std::make_shared<const std::string>(1u << 20, 'y');
  for (const auto& [path, body] : {std::pair{"/stored", stored}, std::pair{"/small", small}}) {
    app_.route(path, {"GET"}, [body](const Request&) {
      Response response = text_response(200, "", "application/octet-stream");
      response.shared_body = body;
      return response;
    });
  }
  DebugLogging debug;
  logging::Capture log;
  ServerOptions options = loopback_options();
  options.body_timeout = 2s;
  RunningServer server(app_, options);
  // Read whole, it is the stored bytes.
  const HttpReply whole = http_request(kHost, server.port(), "GET", "/small");
  EXPECT_TRUE(whole.body == *small);

  const std::size_t before = allocated_bytes();
  const long owners = stored.use_count();  // the test and the route
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /stored HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return stored.use_count() == owners + 1; })) << "held by the reply";
  EXPECT_LT(allocated_bytes(), before + kSize / 4) << "the reply is not a copy";
  const auto start = Clock::now();
  EXPECT_TRUE(eventually([&] { return stored.use_count() == owners; })) << "dropped";
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_TRUE(client.pump(5s));
  EXPECT_LT(client.received().size(), kSize);
  EXPECT_TRUE(eventually([&] {
    return log.text().find(": reply not taken (time-out 2 s)") != std::string::npos;
  })) << log.text();
}

// After large bodies the allocator is told to give memory back, once for
// several; small requests never tell it.
TEST_F(HttpConnectionsTest, LargeBodiesReleaseMemoryAfterwards) {
  std::atomic<int> releases{0};
  ServerOptions options = loopback_options();
  options.release_memory = [&] { ++releases; };
  RunningServer server(app_, options);
  HttpClient client(kHost, server.port());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.request("GET", "/hello").body, "ping");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(releases, 0) << "small requests";
  const std::string large(kLargeBuffer, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("POST", "/size", large).body, "1048576");
  EXPECT_TRUE(eventually([&] { return releases > 0; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(releases, 1) << "once for the three";
}

TEST_F(HttpConnectionsTest, StopLetsARunningHandlerAnswer) {
  Server server(app_, loopback_options());
  std::atomic<bool> returned{false};
  std::jthread runner([&] {
    server.run();
    returned = true;
  });
  HttpClient idle(kHost, server.port());
  ASSERT_EQ(idle.request("GET", "/hello").status, 200);
  std::promise<HttpReply> slow_reply;
  std::jthread slow([&] {
    try {
      slow_reply.set_value(http_request(kHost, server.port(), "GET", "/slow"));
    } catch (...) {
      slow_reply.set_exception(std::current_exception());
    }
  });
  ASSERT_TRUE(eventually([&] { return slow_entered_.load(); }));

  server.stop();
  EXPECT_TRUE(idle.read_until_closed().has_value()) << "an idle connection closes at once";
  EXPECT_TRUE(eventually([&] {
    try {
      HttpClient late(kHost, server.port());
      return false;
    } catch (const std::exception&) {
      return true;  // nobody listens any more
    }
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "run() waits for the running handler";
  release();
  const HttpReply reply = slow_reply.get_future().get();
  EXPECT_EQ(reply.body, "slow");
  EXPECT_FALSE(reply.keep_alive) << "the last reply says the connection closes";
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
}

TEST_F(HttpConnectionsTest, StopGivesUpOnAHandlerAfterTheGrace) {
  ServerOptions options = loopback_options();
  options.shutdown_grace = 300ms;
  std::optional<Server> server(std::in_place, app_, options);
  const std::uint16_t port = server->port();
  std::jthread slow([&] {
    HttpClientOptions client;
    client.timeout = 20s;
    try {
      http_request(kHost, port, "GET", "/slow", {}, {}, client);
    } catch (const std::exception&) {
      // The connection goes with the server, unanswered.
    }
  });
  std::atomic<bool> returned{false};
  std::jthread runner([&] {
    server->run();
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return slow_entered_.load(); }));
  const auto start = Clock::now();
  server->stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 5s));
  EXPECT_GE(Clock::now() - start, 250ms);
  runner.join();
  release();
  server.reset();  // waits for the handler; its client then sees the connection close
}

class HttpsConnectionsTest : public HttpConnectionsTest {
 protected:
  ServerOptions tls_options() const {
    ServerOptions options = loopback_options();
    options.sslcert = files_.cert();
    options.sslkey = files_.key();
    options.header_timeout = 1500ms;
    options.max_request_size = 1024;
    return options;
  }
  HttpClientOptions tls_client() const {
    HttpClientOptions options;
    options.tls = true;
    options.ca_file = files_.cert();
    options.timeout = 10s;
    return options;
  }

  test_support::TlsFiles files_;
};

TEST_F(HttpsConnectionsTest, SlowClients) {
  RunningServer server(app_, tls_options());
  {
    SCOPED_TRACE("a request sent one byte at a time, within the time-out");
    HttpClient client(kHost, server.port(), tls_client());
    for (char byte : std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) {
      client.send_raw(std::string_view(&byte, 1));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client.read_reply().body, "ping");
  }
  {
    SCOPED_TRACE("no TLS handshake");
    RawConnection client(server.port());
    const auto start = Clock::now();
    EXPECT_TRUE(client.pump(8s));
    EXPECT_GE(Clock::now() - start, 1200ms);
  }
  {
    SCOPED_TRACE("half a head after the handshake");
    HttpClient client(kHost, server.port(), tls_client());
    const auto start = Clock::now();
    client.send_raw("GET /hello HTTP/1.1\r\nHost");
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_GE(Clock::now() - start, 1200ms);
  }
  EXPECT_EQ(http_request(kHost, server.port(), "GET", "/hello", {}, {}, tls_client()).body, "ping");
}

// A refused body that the client sends all the same is read and dropped, so
// the client gets its 413 instead of a reset, with TLS as without.
TEST_F(HttpsConnectionsTest, RefusalsDrainTheBody) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    ServerOptions options = tls_options();
    if (!tls) {
      options.sslcert.reset();
      options.sslkey.reset();
    }
    RunningServer server(app_, options);
    HttpClientOptions client_options = tls_client();
    client_options.tls = tls;
    HttpClient client(kHost, server.port(), client_options);
    constexpr std::size_t kBody = 1u << 20;
    client.send_raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                    "\r\n\r\n" + std::string(kBody, 'x'));
    const HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 413);
    EXPECT_FALSE(reply.keep_alive);
    EXPECT_TRUE(client.read_until_closed().has_value());
    EXPECT_EQ(size_calls_, 0);
  }
}

TEST_F(HttpsConnectionsTest, ClientsThatVanish) {
  RunningServer server(app_, tls_options());
  const std::size_t descriptors = open_descriptors();
  ASSERT_EQ(http_request(kHost, server.port(), "GET", "/hello", {}, {}, tls_client()).status, 200);
  for (const std::string sent : {"GET /hello HTTP/1.1\r\nHost",
                                 "POST /size HTTP/1.1\r\nHost: x\r\n"
                                 "Content-Length: 1000\r\n\r\nabc"}) {
    SCOPED_TRACE(sent);
    HttpClient client(kHost, server.port(), tls_client());
    client.send_raw(sent);
  }
  // At most as many as before: the count before may have held a
  // descriptor of something else that has ended since (on a loaded
  // machine, a pool thread's), never one of these clients.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(size_calls_, 0);
}

}  // namespace
}  // namespace tillport::http
