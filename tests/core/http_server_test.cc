// The application served on a real loopback socket, driven by a real client.
#include "core/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/http_test_server.h"
#include "support/on_exit.h"
#include "support/tls_files.h"

namespace tillport::http {
namespace {

using namespace std::chrono_literals;
using test_support::http_request;
using test_support::HttpClient;
using test_support::HttpHeaders;
using test_support::HttpReply;
using test_support::loopback_options;
using test_support::RunningServer;

constexpr const char* kHost = "127.0.0.1";
const HttpHeaders kJson = {{"Content-Type", "application/json"}};

// Polls `done` until it holds, for at most 10 s.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    app_.route("/hello", {"GET"}, [](const Request&) { return text_response(200, "ping"); });
    app_.route("/page", {"GET", "HEAD"}, [](const Request&) { return text_response(200, "ping"); });
    app_.route("/handshake", {"POST", "GET", "PUT"},
               [](const Request&) { return jsonrpc_reply(true); });
    app_.route("/echo", {"POST", "GET", "PUT"}, [this](const Request& request) {
      ++echo_calls_;
      return jsonrpc_reply(request.params());
    });
    app_.route("/size", {"POST"}, [this](const Request& request) {
      ++size_calls_;
      return text_response(200, std::to_string(request.body.size()));
    });
    app_.route("/fail", {"GET"}, [](const Request&) -> Response { throw Error("no paper"); });
  }

  // Starts the server (once) with `options`.
  std::uint16_t start(ServerOptions options = loopback_options()) {
    if (!server_) server_.emplace(app_, std::move(options));
    return server_->port();
  }
  std::uint16_t port() { return start(); }

  HttpReply get(std::string_view target, std::string_view body = {},
                const HttpHeaders& headers = {}) {
    return http_request(kHost, port(), "GET", target, body, headers);
  }

  App app_;
  std::atomic<int> echo_calls_{0};
  std::atomic<int> size_calls_{0};
  std::optional<RunningServer> server_;
};

TEST_F(HttpServerTest, RoutesAndTheServiceGoesOnAfterAFailure) {
  HttpClient client(kHost, port());
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/hello", 200, "ping"},        {"POST", "/hello", 405, "Method Not Allowed"},
      {"GET", "/missing", 404, "Not Found"}, {"GET", "/fail", 500, "Internal Server Error"},
      {"GET", "/hello", 200, "ping"},
  };
  // All on one connection: a failure does not close it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpReply reply = client.request(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(reply.keep_alive);
  }
}

// A reply that comes later: held without a thread until it is completed,
// or sent as the handler left it when its time is up; either way with the
// handler's status and headers, and the connection kept for the next
// request.
TEST_F(HttpServerTest, LaterReplyIsSentWhenCompletedOrWhenItsTimeIsUp) {
  std::mutex mutex;  // guards later
  std::vector<std::shared_ptr<LaterReply>> later;
  app_.route("/later", {"GET"}, [&](const Request& request) {
    Response response = text_response(202, "nothing new");
    response.headers.emplace_back("X-Kind", "held");
    response.later = std::make_shared<LaterReply>();
    response.later_timeout = request.query == "short" ? 300ms : 20s;
    std::lock_guard lock(mutex);
    later.push_back(response.later);
    return response;
  });
  HttpClient client(kHost, port());
  client.send_raw("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return later.size() == 1;
  }));
  std::this_thread::sleep_for(100ms);
  std::thread([&] {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(later[0]->complete("news"));
    EXPECT_FALSE(later[0]->complete("again"));  // the first counts
  }).join();
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "news");
  EXPECT_EQ(reply.header("X-Kind"), "held");

  const auto asked = std::chrono::steady_clock::now();
  reply = client.request("GET", "/later?short");  // the same connection
  EXPECT_EQ(reply.body, "nothing new");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 250ms);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(later[1]->pending());
  EXPECT_FALSE(later[1]->complete("too late"));
}

TEST_F(HttpServerTest, LaterReplyCompletedAtOnceAndHeldRepliesWhenStopping) {
  std::shared_ptr<LaterReply> held;
  std::atomic<bool> ready{false};
  app_.route("/ready", {"GET"}, [](const Request&) {
    Response response = text_response(200, "old");
    response.later = std::make_shared<LaterReply>();
    response.later->complete("ready");
    response.later_timeout = 20s;
    return response;
  });
  app_.route("/wait", {"GET"}, [&](const Request&) {
    Response response = text_response(200, "old");
    response.later = std::make_shared<LaterReply>();
    response.later_timeout = 60s;
    held = response.later;
    ready = true;
    return response;
  });
  EXPECT_EQ(get("/ready").body, "ready");
  HttpClient client(kHost, port());
  client.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  std::this_thread::sleep_for(50ms);
  // Stopping does not wait for a held reply: the connection closes.
  const auto stopping = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_FALSE(held->pending());
  EXPECT_FALSE(held->complete("after the end"));
}

TEST_F(HttpServerTest, DebugModeSendsTheTrace) {
  app_.set_debug(true);
  const HttpReply reply = get("/fail");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind("tillport::Error: no paper\n", 0), 0u) << reply.body;
}

// Bodies are read for every method, and parsed only by handlers that ask.
TEST_F(HttpServerTest, JsonBodies) {
  const struct {
    const char* name;
    const char* method;
    const char* path;
    const char* content_type;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET with a JSON body", "GET", "/echo", "application/json",
       R"({"jsonrpc":"2.0","method":"call","params":{"a":1},"id":4})", 200,
       R"({"jsonrpc":"2.0","result":{"a":1}})"},
      {"+json media type", "POST", "/echo", "application/vnd.pos+json; charset=utf-8",
       R"({"params":{"b":[true,null]}})", 200, R"({"jsonrpc":"2.0","result":{"b":[true,null]}})"},
      {"invalid JSON, read", "POST", "/echo", "application/json", "{\"params\":", 400, ""},
      {"invalid JSON, not read", "POST", "/handshake", "application/json", "{\"params\":", 400, ""},
      {"number out of range", "POST", "/echo", "application/json", R"({"params":{"a":1e400}})", 400,
       ""},
      {"empty JSON body, not read", "POST", "/handshake", "application/json", "", 200,
       R"({"jsonrpc":"2.0","result":true})"},
      {"text, not read", "PUT", "/handshake", "text/plain", "hello", 200,
       R"({"jsonrpc":"2.0","result":true})"},
      {"non-UTF-8 bytes", "POST", "/echo", "application/json",
       "{\"params\":{\"name\":\"caf\xe9\"}}", 400, ""},
      {"not declared JSON", "POST", "/echo", "text/plain", R"({"params":{}})", 500,
       "Internal Server Error"},
      {"wrong JSON type", "POST", "/echo", "application/json", R"(["params"])", 500,
       "Internal Server Error"},
      {"params not an object", "POST", "/echo", "application/json", R"({"params":"x"})", 500,
       "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply =
        http_request(kHost, port(), c.method, c.path, c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_NE(reply.body.find("invalid JSON"), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(HttpServerTest, JsonRpcReplyHasNoId) {
  const HttpReply reply = http_request(kHost, port(), "POST", "/handshake",
                                       R"({"jsonrpc":"2.0","method":"call","id":991})", kJson);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","result":true})");
}

TEST_F(HttpServerTest, HeadAnswersWithoutABody) {
  HttpClient client(kHost, port());
  const HttpReply head = client.request("HEAD", "/page");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "4");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.request("GET", "/page").body, "ping");  // the stream stayed in step
  // A route that lists GET alone refuses HEAD rather than run its handler.
  EXPECT_EQ(client.request("HEAD", "/hello").status, 405);
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  HttpClient client(kHost, port());
  for (int i = 0; i < 3; ++i) {
    const HttpReply reply =
        client.request("POST", "/echo", "{\"params\":{\"n\":" + std::to_string(i) + "}}", kJson);
    EXPECT_EQ(reply.body, "{\"jsonrpc\":\"2.0\",\"result\":{\"n\":" + std::to_string(i) + "}}");
    EXPECT_TRUE(reply.keep_alive);
  }
  // Two requests in one write are answered in order.
  client.send_raw(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(client.read_reply().body, "ping");
  EXPECT_EQ(client.read_reply().body, "3");

  // HTTP/1.0 without keep-alive: answered, then closed.
  HttpClient old(kHost, port());
  old.send_raw("GET /hello HTTP/1.0\r\n\r\n");
  const HttpReply reply = old.read_reply();
  EXPECT_EQ(reply.body, "ping");
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(old.read_until_closed(), "");
}

TEST_F(HttpServerTest, ExpectContinue) {
  HttpClient client(kHost, port());
  client.send_raw(
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_reply().status, 100);
  client.send_raw("12345");
  EXPECT_EQ(client.read_reply().body, "5");
}

// The server's end of the connection whose client uses `client_port`,
// found among this process's descriptors; its TCP_NODELAY option.
std::optional<int> server_side_nodelay(std::uint16_t server_port, std::uint16_t client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) != server_port || ntohs(peer.sin_port) != client_port) continue;
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

TEST_F(HttpServerTest, TcpNoDelayIsSet) {
  HttpClient client(kHost, port());
  ASSERT_EQ(client.request("GET", "/hello").status, 200);
  const std::optional<int> nodelay = server_side_nodelay(port(), client.local_port());
  ASSERT_TRUE(nodelay.has_value()) << "server side of the connection not found";
  EXPECT_NE(*nodelay, 0);
}

// Bodies over the bound are refused before any handler runs, whether their
// length is declared or they come in chunks.
TEST_F(HttpServerTest, BodiesOverTheBound) {
  ServerOptions options = loopback_options();
  options.max_request_size = 1024;
  start(options);
  const auto chunked = [](std::vector<std::size_t> sizes) {
    std::string request = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t size : sizes) {
      char length[32];
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      request += length + std::string(size, 'x') + "\r\n";
    }
    return request + "0\r\n\r\n";
  };
  const auto sized = [](std::size_t declared, std::size_t sent) {
    return "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'x');
  };
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"length at the bound", sized(1024, 1024), 200},
      {"length over the bound", sized(1025, 1025), 413},
      {"huge declared length, no body sent", sized(10'000'000'000, 0), 413},
      {"chunks at the bound", chunked({600, 424}), 200},
      {"chunks over the bound", chunked({600, 425}), 413},
      {"one chunk far over the bound", chunked({100'000}), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls_before = size_calls_;
    HttpClient client(kHost, port());
    client.send_raw(c.request);
    const HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(size_calls_, calls_before);
      EXPECT_FALSE(reply.keep_alive);
      EXPECT_TRUE(client.read_until_closed().has_value());
    } else {
      EXPECT_EQ(reply.body, "1024");
    }
  }
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(HttpServerTest, RequestsCutOffAreDropped) {
  const char* cut[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"params\":",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"params\":",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Ty",
  };
  for (const char* request : cut) {
    SCOPED_TRACE(request);
    HttpClient client(kHost, port());
    client.send_raw(request);
    client.shutdown_send();
    EXPECT_EQ(client.read_until_closed(), "");  // closed, no reply
  }
  EXPECT_EQ(echo_calls_, 0);
  EXPECT_EQ(get("/echo", R"({"params":{}})", kJson).status, 200);
}

TEST_F(HttpServerTest, MalformedRequests) {
  const std::string kHidden = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad length", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"bad chunk", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"headers too large",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      // A body of unknown length: what follows must not run as a request.
      {"coding not chunked",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kHidden, 400},
      {"chunked not last",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + kHidden,
       400},
      {"length after a coding",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" +
           kHidden,
       400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(kHost, port());
    client.send_raw(c.request);
    EXPECT_EQ(client.read_reply().status, c.status);
    EXPECT_TRUE(client.read_until_closed().has_value());
  }
  EXPECT_EQ(size_calls_, 0);
  EXPECT_EQ(get("/hello").status, 200);
}

// However many first requests arrive together, the hooks run once, and
// before any handler.
TEST_F(HttpServerTest, ConcurrentFirstRequestsWaitForTheHook) {
  constexpr int kClients = 16;
  std::atomic<int> hook_runs{0};
  std::atomic<bool> hook_done{false};
  std::atomic<int> handlers_before_hook{0};
  app_.before_first_request([&] {
    ++hook_runs;
    std::this_thread::sleep_for(50ms);  // widens the window for a second run
    hook_done = true;
  });
  app_.route("/probe", {"GET"}, [&](const Request&) {
    if (!hook_done) ++handlers_before_hook;
    return text_response(200, "ok");
  });
  start();

  std::latch ready(kClients);
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        // Every client arrives at the latch, connected or not, so that a
        // failed connection cannot keep the others waiting.
        std::optional<HttpClient> client;
        try {
          client.emplace(kHost, port());
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        ready.arrive_and_wait();
        if (!client) return;
        try {
          if (client->request("GET", "/probe").status == 200) ++answered;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
  }
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(handlers_before_hook, 0);
  EXPECT_EQ(answered, kClients);
}

TEST_F(HttpServerTest, ASlowHandlerDoesNotBlockOthers) {
  std::atomic<bool> released{false};
  const auto release = [&] {
    released = true;
    released.notify_all();
  };
  std::atomic<bool> slow_entered{false};
  app_.route("/slow", {"GET"}, [&](const Request&) {
    slow_entered = true;
    released.wait(false);
    return text_response(200, "slow");
  });
  start();

  std::promise<int> slow_status;
  std::future<int> slow_done = slow_status.get_future();
  std::jthread slow([&] {
    try {
      slow_status.set_value(get("/slow").status);
    } catch (...) {
      slow_status.set_exception(std::current_exception());
    }
  });
  // The handler lets go on every path, so that `slow` can be joined.
  const test_support::OnExit release_on_exit(release);
  ASSERT_TRUE(eventually([&] { return slow_entered.load(); }));
  test_support::HttpClientOptions options;
  options.timeout = 10s;
  const HttpReply fast = http_request(kHost, port(), "GET", "/hello", {}, {}, options);
  EXPECT_EQ(fast.body, "ping");
  EXPECT_EQ(slow_done.wait_for(0s), std::future_status::timeout);
  release();
  EXPECT_EQ(slow_done.get(), 200);
}

TEST_F(HttpServerTest, IdleConnectionsAreClosed) {
  ServerOptions options = loopback_options();
  options.idle_timeout = 200ms;
  start(options);
  HttpClient idle(kHost, port());
  EXPECT_EQ(idle.request("GET", "/hello").status, 200);
  EXPECT_EQ(idle.read_until_closed(), "");  // well before the client's own 30 s timeout
  // A request that never ends is dropped the same way.
  HttpClient stalled(kHost, port());
  stalled.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(stalled.read_until_closed(), "");
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(HttpServerTest, StopClosesIdleConnections) {
  start();
  HttpClient client(kHost, port());
  EXPECT_EQ(client.request("GET", "/hello").status, 200);
  server_.reset();  // returns although the client keeps its connection open
  EXPECT_TRUE(client.read_until_closed().has_value());
}

TEST_F(HttpServerTest, ListeningFailuresNameTheAddress) {
  ServerOptions taken = loopback_options();
  taken.port = port();
  try {
    Server second(app_, taken);
    ADD_FAILURE() << "a second server listens on the same port";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port())),
              std::string::npos)
        << e.what();
  }
}

// Cross-origin headers, on the wire.
TEST(HttpCors, Table) {
  const std::string kPos = "https://pos.example";
  const std::string kOther = "https://evil.example";
  const struct {
    const char* name;
    const char* configured;
    const char* method;
    const char* path;
    HttpHeaders headers;
    int status;
    std::string allow_origin;  // "" = absent
    std::string allow_methods;
    std::string allow_headers;
    std::string private_network;
  } cases[] = {
      {"allowed origin",
       "https://pos.example, https://shop.example",
       "POST",
       "/handshake",
       {{"Origin", kPos}},
       200,
       kPos,
       "",
       "",
       ""},
      {"second allowed origin",
       "https://pos.example,https://shop.example",
       "POST",
       "/handshake",
       {{"Origin", "https://shop.example"}},
       200,
       "https://shop.example",
       "",
       "",
       ""},
      // Refused before the handler runs, not merely left without the header.
      {"origin not allowed",
       "https://pos.example",
       "POST",
       "/handshake",
       {{"Origin", kOther}},
       403,
       "",
       "",
       "",
       ""},
      {"no origin", "https://pos.example", "POST", "/handshake", {}, 200, "", "", "", ""},
      {"any origin", "*", "POST", "/handshake", {{"Origin", kOther}}, 200, "*", "", "", ""},
      {"error replies too",
       "https://pos.example",
       "GET",
       "/nowhere",
       {{"Origin", kPos}},
       404,
       kPos,
       "",
       "",
       ""},
      {"preflight",
       "https://pos.example",
       "OPTIONS",
       "/handshake",
       {{"Origin", kPos},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}},
       204,
       kPos,
       "POST, GET, PUT, OPTIONS",
       "Content-Type",
       ""},
      {"private-network preflight",
       "https://pos.example",
       "OPTIONS",
       "/handshake",
       {{"Origin", kPos},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       kPos,
       "POST, GET, PUT, OPTIONS",
       "Content-Type",
       "true"},
      {"private-network preflight, any origin",
       "*",
       "OPTIONS",
       "/handshake",
       {{"Origin", kOther},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       "*",
       "POST, GET, PUT, OPTIONS",
       "Content-Type",
       "true"},
      {"preflight from an origin not allowed",
       "https://pos.example",
       "OPTIONS",
       "/handshake",
       {{"Origin", kOther},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       "",
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    int handled = 0;
    app.route("/handshake", {"POST", "GET", "PUT"}, [&](const Request&) {
      ++handled;
      return jsonrpc_reply(true);
    });
    app.set_cors_origins(c.configured);
    RunningServer server(app);
    const HttpReply reply = http_request(kHost, server.port(), c.method, c.path, {}, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), c.allow_methods);
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(reply.header("Access-Control-Allow-Private-Network"), c.private_network);
    if (!c.allow_origin.empty() && c.allow_origin != "*") {
      EXPECT_EQ(reply.header("Vary"), "Origin");
    }
    // The handler never sees a preflight, nor a refused request.
    if (std::string(c.method) == "OPTIONS" || c.status == 403) EXPECT_EQ(handled, 0);
  }
}

TEST(HttpCors, RefusedBodiesAreVisibleToThePage) {
  App app;
  app.route("/size", {"POST"}, [](const Request&) { return text_response(200, ""); });
  app.set_cors_origins("https://pos.example");
  ServerOptions options = loopback_options();
  options.max_request_size = 10;
  RunningServer server(app, options);
  const HttpReply reply = http_request(kHost, server.port(), "POST", "/size", "01234567890",
                                       {{"Origin", "https://pos.example"}});
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "https://pos.example");
}

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest() {
    app_.route("/handshake", {"POST"}, [](const Request&) { return jsonrpc_reply(true); });
  }

  ServerOptions tls_options() const {
    ServerOptions options = loopback_options();
    options.sslcert = files_.cert();
    options.sslkey = files_.key();
    return options;
  }

  test_support::TlsFiles files_;
  App app_;
};

TEST_F(HttpsTest, ServesOverTls) {
  RunningServer server(app_, tls_options());
  EXPECT_TRUE(server.server().tls());
  test_support::HttpClientOptions verified;
  verified.tls = true;
  verified.ca_file = files_.cert();
  HttpClient client(kHost, server.port(), verified);
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = client.request("POST", "/handshake", "{}", kJson);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","result":true})");
  }
  // A plain-HTTP client gets nothing, and the server goes on.
  EXPECT_THROW(http_request(kHost, server.port(), "POST", "/handshake"), std::runtime_error);
  EXPECT_EQ(http_request(kHost, server.port(), "POST", "/handshake", {}, {}, verified).status, 200);
}

TEST_F(HttpsTest, UnusableFilesStopTheServerFromStarting) {
  const std::filesystem::path other_key = files_.write_other_key("other.pem");
  const std::filesystem::path missing = files_.dir() / "missing.pem";
  const struct {
    const char* name;
    std::optional<std::filesystem::path> cert, key;
    std::string named;  // the message names this
  } cases[] = {
      {"missing certificate", missing, files_.key(), missing.string()},
      {"missing key", files_.cert(), missing, missing.string()},
      {"key of another certificate", files_.cert(), other_key, other_key.string()},
      {"certificate as key", files_.cert(), files_.cert(), files_.cert().string()},
      {"key without certificate", std::nullopt, files_.key(), "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = loopback_options();
    options.sslcert = c.cert;
    options.sslkey = c.key;
    try {
      Server server(app_, options);
      ADD_FAILURE() << "the server started";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tillport::http
