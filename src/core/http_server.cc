#include "core/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "core/handler_pool.h"
#include "core/http_text.h"
#include "core/logging.h"

namespace tillport::http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

logging::Logger& app_log() { return logging::get_logger("tillport"); }

// A request body as it arrives: unlike Beast's string body, nothing is
// reserved for the declared Content-Length, so a client that announces a
// large body and sends nothing costs nothing. The string grows
// geometrically as bytes come; the parser's body limit bounds it.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(wire::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t added = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        added += buffer.size();
      }
      ec = {};
      return added;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using TlsStream = beast::ssl_stream<tcp::socket>;
using WireRequest = wire::request<RequestBody>;
using Parser = wire::request_parser<RequestBody>;
using WireResponse = wire::response<wire::string_body>;

// How long a refused client may go on sending before the connection is
// closed under it, and how long a TLS close may take.
constexpr std::chrono::seconds kLingerTimeout{2};
// The read buffer of a connection: most request heads fit in one read. It
// is kept between requests unless a large request grew it.
constexpr std::size_t kReadSize = 2048;
constexpr auto kRefusalWarningInterval = std::chrono::minutes(1);
// A handler running longer than this gives its thread's place in the event
// loop to another thread; the check comes every kWatchPeriod while
// handlers run, and stops after kWatchQuiet without any.
constexpr auto kSlowHandler = std::chrono::milliseconds(2);
constexpr auto kWatchPeriod = std::chrono::milliseconds(2);
constexpr auto kWatchQuiet = std::chrono::milliseconds(100);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 41\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Service Unavailable: too many connections";

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool is_parse_error(const error_code& ec) {
  return ec.category() == wire::make_error_code(wire::error::bad_method).category();
}

std::string describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// One client, whatever form its address takes on the listening socket.
net::ip::address client_address(net::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The Request a handler sees. The body is moved out of the message.
Request to_request(WireRequest& message, bool with_body) {
  Request request;
  request.method = std::string(view(message.method_string()));
  const std::string_view target = view(message.target());
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.emplace_back(view(field.name_string()), view(field.value()));
  }
  if (with_body) request.body = std::move(message.body());
  return request;
}

WireResponse to_wire(Response response, unsigned version, bool keep_alive, bool head) {
  WireResponse message{static_cast<wire::status>(response.status), version};
  if (!response.content_type.empty()) message.set(wire::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) message.insert(name, value);
  const int status = response.status;
  // These statuses carry no body at all.
  if (status / 100 == 1 || status == 204 || status == 304) response.body.clear();
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // HEAD: the headers of the GET answer, Content-Length included, no body.
  if (head) message.body().clear();
  return message;
}

// Answers a connection over the limits and closes it, without waiting: a
// short 503 for a plain-HTTP client (a TLS client could not read it), after
// reading what the client has sent already so that closing does not reset
// the connection under the answer.
void turn_away(tcp::socket& socket, bool tls) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  if (!tls) socket.send(net::buffer(kTooManyConnections), 0, ignored);
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    error_code ec;
    socket.receive(net::buffer(scratch), 0, ec);
    if (ec) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// A handler running on a loop thread; each thread has its own record.
struct Running {
  Clock::time_point since;
  bool replaced = false;  // another thread took its place in the loop
};

// One event loop: its own io_context, run by its own thread, serving the
// connections given to it for their whole life, so that a connection's
// reads, handler and writes never cross to another thread. Only while a
// slow handler's thread is being replaced do two threads run it.
struct Loop {
  // Open connections served here, for choosing the loop of the next one.
  std::atomic<std::size_t> connections{0};

  // Taken by this loop's threads around each handler, and by the watch and
  // run() now and then: the other loops never contend for it.
  Mutex mutex;
  // Threads in io_loop() for this loop, those running a handler included.
  unsigned threads TILLPORT_GUARDED_BY(mutex) = 0;
  // Of those, the ones running a request's handler.
  unsigned handling TILLPORT_GUARDED_BY(mutex) = 0;
  // The handlers running, one per `handling`.
  std::vector<Running*> running TILLPORT_GUARDED_BY(mutex);

  // Its queued handlers may still hold connections, which reach what is
  // above as they go: declared after it.
  net::io_context ioc;
  // Keeps the loop going while no operation is pending, until stop.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> keep_running;

  // The loop's descriptors (its event queue, wake-up and timer) open with
  // its first I/O object, which brings up its reactor for the loop's life:
  // one now, so that the count holds still once the server serves.
  Loop() { net::steady_timer{ioc}; }
};

// The loops, loop 0 going first: its pending accept may hold another
// loop's executor, while no loop holds loop 0's.
struct Loops {
  explicit Loops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) all.push_back(std::make_unique<Loop>());
  }
  ~Loops() {
    for (auto& loop : all) loop.reset();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::vector<std::unique_ptr<Loop>> all;
};

// One open connection, as the server counts and stops it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Loop& loop, tcp::endpoint peer);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Thread-safe: closes the connection at once, or after the reply of a
  // running handler.
  virtual void stop() = 0;

 protected:
  Server::Impl& server_;
  Loop& loop_;  // whose executor the connection's socket and timer use
  const tcp::endpoint peer_;

 private:
  std::list<Connection*>::iterator where_;
};

}  // namespace

struct Server::Impl {
  const App& app;
  const ServerOptions options;
  std::optional<ssl::context> tls;  // outlives the connections' TLS streams
  // Read without the mutex by handler and I/O threads.
  std::atomic<bool> stopping{false};

  // Guards connections, per_address, refused, next_refusal_warning and
  // torn_down, and the changes of stopping.
  Mutex mutex;
  // Open; each removes itself as it ends.
  std::list<Connection*> connections TILLPORT_GUARDED_BY(mutex);
  // Open connections by client.
  std::map<net::ip::address, std::size_t> per_address TILLPORT_GUARDED_BY(mutex);
  std::size_t refused TILLPORT_GUARDED_BY(mutex) = 0;  // since the last warning
  Clock::time_point next_refusal_warning TILLPORT_GUARDED_BY(mutex){};
  bool torn_down TILLPORT_GUARDED_BY(mutex) = false;  // the loops are going

  // Event loops; fixed at construction (one per core by default).
  const unsigned io_threads;
  // The connections' handlers may still be queued when a loop goes, and
  // they reach what is above: declared after it.
  Loops loops;
  // Loop 0 accepts. The acceptor, its timers and the signals, on one strand.
  net::strand<net::io_context::executor_type> strand{loops.all.front()->ioc.get_executor()};
  tcp::acceptor acceptor{strand};
  net::steady_timer retry_timer{strand};
  net::steady_timer grace_timer{strand};
  net::signal_set signals{strand};
  // Where the search for the least busy loop starts, so that ties spread.
  unsigned next_loop = 0;  // on the acceptor's strand

  // run() waits on run_changed for every loop to stop with only threads
  // running a handler left in it. Taken before a loop's mutex, never while
  // holding one; whoever lowers a loop's thread count notifies after.
  Mutex run_mutex;
  std::condition_variable run_changed;

  // The watch of slow handlers. Guards watch_stopping and the changes of
  // watch_asleep; taken before a loop's mutex, never while holding one.
  Mutex watch_mutex;
  std::condition_variable watch_changed;
  // The watch sleeps while no handler runs: the first to start wakes it.
  // Atomic so that a handler pays no lock to see the watch is awake.
  std::atomic<bool> watch_asleep{false};
  bool watch_stopping TILLPORT_GUARDED_BY(watch_mutex) = false;
  // Last, so destroyed first (it waits for running handlers): its threads
  // use the loops.
  HandlerPool pool;

  Impl(const App& a, ServerOptions o)
      : app(a),
        options(std::move(o)),
        io_threads(options.io_threads != 0 ? options.io_threads
                                           : std::max(1u, std::thread::hardware_concurrency())),
        loops(io_threads) {}

  void accept_next();
  void admit(Loop& loop, tcp::socket socket);
  void stop();

  // The loop with the fewest connections, for the next one.
  Loop& quietest_loop();
  // A thread's turn in a loop: runs its handlers until the loop stops, or
  // it has run a slow handler and been replaced.
  void io_loop(Loop& loop);
  // On a loop thread, around a request's handler. After the handler the
  // thread leaves the loop (once back in io_loop()) when another is free
  // there.
  void begin_handler(Loop& loop);
  void end_handler(Loop& loop);
  // Runs while the loops do: gives the place of a loop thread whose
  // handler runs longer than kSlowHandler to a new thread from the pool,
  // so that a loop's I/O never waits for a handler.
  void watch_handlers();
  // A loop's thread count fell: run() may be waiting for it.
  void loop_changed();
  void stop_loops();
  bool loops_done() TILLPORT_REQUIRES(run_mutex);
  // In run(): waits until every loop has stopped and only threads running
  // a handler are left in them, then stops the watch.
  void wait_for_loops(MutexLock& lock) TILLPORT_REQUIRES(run_mutex);
  // After the connection count fell: ends run() once stopping and none is
  // left.
  void connection_closed() TILLPORT_REQUIRES(mutex);
};

namespace {

Connection::Connection(Server::Impl& server, Loop& loop, tcp::endpoint peer)
    : server_(server), loop_(loop), peer_(peer) {
  loop_.connections.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(server_.mutex);
  where_ = server_.connections.insert(server_.connections.end(), this);
}

Connection::~Connection() {
  loop_.connections.fetch_sub(1, std::memory_order_relaxed);
  MutexLock lock(server_.mutex);
  server_.connections.erase(where_);
  const auto count = server_.per_address.find(client_address(peer_.address()));
  if (count != server_.per_address.end() && --count->second == 0) {
    server_.per_address.erase(count);
  }
  server_.connection_closed();
}

// One connection's requests, read, handled, answered, one after another,
// on the connection's strand.
template <class Stream>
class Session final : public Connection {
 public:
  Session(Server::Impl& server, Loop& loop, tcp::endpoint peer, tcp::socket socket)
      : Connection(server, loop, peer),
        stream_(make_stream(server, std::move(socket))),
        timer_(stream_.get_executor()) {}

  void start() {
    if (state_ == State::closed) return;  // stopped before it started
    first_deadline_ = Clock::now() + header_limit();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      wait_until(first_deadline_, Phase::handshake);
      stream_.async_handshake(ssl::stream_base::server, [self = self()](error_code ec) {
        if (ec) return self->close(false);
        self->next_request();
      });
    } else {
      next_request();
    }
  }

  void stop() override {
    net::post(stream_.get_executor(), [self = self()] {
      self->stopping_ = true;
      if (self->state_ == State::reading || self->state_ == State::closing ||
          self->state_ == State::waiting) {
        self->finish();
      }
    });
  }

 private:
  // waiting: a reply held for later (hold()).
  enum class State { reading, handling, waiting, writing, closing, closed };
  // What the connection waits for, for the time-out's log line.
  enum class Phase { handshake, first_request, idle, head, body, held, reply, linger, none };

  static Stream make_stream(Server::Impl& server, tcp::socket socket) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return TlsStream(std::move(socket), *server.tls);
    } else {
      return socket;
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  // No wait is longer than idle_timeout.
  std::chrono::milliseconds header_limit() const {
    return std::min(server_.options.header_timeout, server_.options.idle_timeout);
  }
  std::chrono::milliseconds body_limit() const {
    return std::min(server_.options.body_timeout, server_.options.idle_timeout);
  }

  // The connection's one timer stays armed at the earliest deadline: moving
  // the deadline later costs nothing until the timer fires and re-arms, so
  // a busy connection pays no timer operation per read or write.
  void wait_until(Clock::time_point deadline, Phase phase) {
    deadline_ = deadline;
    phase_ = phase;
    if (timer_waiting_ && timer_.expiry() <= deadline) return;
    timer_.expires_at(deadline);  // a pending wait ends as superseded
    timer_waiting_ = true;
    timer_.async_wait([self = self(), generation = ++timer_generation_](error_code ec) {
      self->on_timer(ec, generation);
    });
  }

  void on_timer(error_code ec, unsigned generation) {
    if (generation != timer_generation_) return;  // superseded by an earlier deadline
    timer_waiting_ = false;
    if (ec || state_ == State::closed) return;
    if (Clock::now() < deadline_) return wait_until(deadline_, phase_);
    const auto& o = server_.options;
    switch (phase_) {
      case Phase::handshake:
        log_timeout("TLS handshake not done", header_limit());
        break;
      case Phase::first_request:
        log_timeout("no request", header_limit());
        break;
      case Phase::idle:
        log_timeout("idle", o.idle_timeout);
        break;
      case Phase::head:
        log_timeout("request head not complete", header_limit());
        break;
      case Phase::body:
        log_timeout("request body stalled", body_limit());
        break;
      case Phase::held:
        return release(std::nullopt);  // its time is up: answered as it is
      case Phase::reply:
        log_timeout("reply not read", o.idle_timeout);
        break;
      case Phase::linger:
      case Phase::none:
        break;
    }
    finish();  // the pending operation ends, aborted
  }

  // Waits for the first byte of the next request: idle_timeout on a kept
  // connection, the header deadline on a new one.
  void next_request() {
    state_ = State::reading;
    if (stopping_) return close(false);
    parser_.emplace();
    parser_->body_limit(server_.options.max_request_size);
    if (buffer_.size() > 0) {  // pipelined
      head_deadline_ = Clock::now() + header_limit();
      return read_header();
    }
    if (buffer_.capacity() > kReadSize) buffer_.shrink_to_fit();
    if (first_request_) {
      wait_until(first_deadline_, Phase::first_request);
    } else {
      wait_until(Clock::now() + server_.options.idle_timeout, Phase::idle);
    }
    stream_.async_read_some(
        buffer_.prepare(kReadSize), [self = self()](error_code ec, std::size_t bytes) {
          self->buffer_.commit(bytes);
          if (ec) return self->close(false);
          self->head_deadline_ =
              self->first_request_ ? self->first_deadline_ : Clock::now() + self->header_limit();
          self->read_header();
        });
  }

  void read_header() {
    wait_until(head_deadline_, Phase::head);
    wire::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](error_code ec, std::size_t) {
                              if (ec) return self->failed(ec);
                              self->on_header();
                            });
  }

  void on_header() {
    first_request_ = false;
    if (parser_->is_done()) return handle();
    const WireRequest& head = parser_->get();
    // RFC 9110: only HTTP/1.1 clients wait for it; a 1.0 expectation is ignored.
    if (head.version() >= 11 && detail::iequals(view(head[wire::field::expect]), "100-continue")) {
      wait_until(Clock::now() + body_limit(), Phase::body);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = self()](error_code ec, std::size_t) {
                         if (ec) return self->close(false);
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  // A body must make progress: each read gets body_timeout.
  void read_body() {
    wait_until(Clock::now() + body_limit(), Phase::body);
    wire::async_read_some(stream_, buffer_, *parser_, [self = self()](error_code ec, std::size_t) {
      if (ec) return self->failed(ec);
      if (self->parser_->is_done()) return self->handle();
      self->read_body();
    });
  }

  // The request is whole: the handler runs on this thread, which the watch
  // replaces in the connection's loop if the handler is slow; then the
  // reply starts. The request's bytes and its reply stay on one thread.
  void handle() {
    state_ = State::handling;
    deadline_ = Clock::time_point::max();
    phase_ = Phase::none;
    WireRequest& message = parser_->get();
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    const bool head = message.method() == wire::verb::head;
    Request request = to_request(message, true);
    request.peer = client_address(peer_.address()).to_string();
    parser_.reset();
    Response response;
    {
      server_.begin_handler(loop_);
      struct Ended {
        Server::Impl& server;
        Loop& loop;
        ~Ended() { server.end_handler(loop); }
      } ended{server_, loop_};
      response = server_.app.handle(request);
    }
    const bool keep = keep_alive && !server_.stopping;
    if (response.later) return hold(std::move(response), version, keep, head);
    reply_.emplace(to_wire(std::move(response), version, keep, head));
    write_reply(keep);
  }

  // A reply that comes later (core/http_later.h): the connection waits,
  // reading nothing and holding no thread, until the handler's LaterReply
  // is completed or its time is up, then answers as any other. A client
  // that has gone meanwhile is found out by the write.
  void hold(Response response, unsigned version, bool keep_alive, bool head) {
    state_ = State::waiting;
    held_.emplace(Held{std::move(response), version, keep_alive, head});
    const auto limit = std::min(held_->response.later_timeout, server_.options.idle_timeout);
    wait_until(Clock::now() + std::max(limit, std::chrono::milliseconds(0)), Phase::held);
    std::weak_ptr<Session> weak = self();
    const std::shared_ptr<LaterReply> later = held_->response.later;
    later->on_complete([weak](std::string body) {
      auto session = weak.lock();
      if (!session) return;
      net::post(session->stream_.get_executor(),
                [session, body = std::move(body)]() mutable { session->release(std::move(body)); });
    });
  }

  // Sends the held reply: with the completed body, or as the handler
  // returned it when `body` is empty (its time is up).
  void release(std::optional<std::string> body) {
    if (state_ != State::waiting || !held_) return;
    Held held = std::move(*held_);
    held_.reset();
    held.response.later->give_up();
    held.response.later.reset();
    if (body) held.response.body = std::move(*body);
    const bool keep = held.keep_alive && !stopping_ && !server_.stopping;
    reply_.emplace(to_wire(std::move(held.response), held.version, keep, held.head));
    write_reply(keep);
  }

  void write_reply(bool keep_alive) {
    state_ = State::writing;
    wait_until(Clock::now() + server_.options.idle_timeout, Phase::reply);
    wire::async_write(stream_, *reply_, [self = self(), keep_alive](error_code ec, std::size_t) {
      self->reply_.reset();
      if (ec || !keep_alive || self->stopping_ || self->server_.stopping) {
        return self->close(false);
      }
      self->next_request();
    });
  }

  // A read failed: the client left, timed out, or sent what the server
  // answers itself.
  void failed(error_code ec) {
    if (state_ == State::closed) return;
    int status = 0;
    std::string text;
    if (ec == wire::error::body_limit) {
      status = 413;
      text = "Payload Too Large";
    } else if (ec == wire::error::header_limit) {
      status = 431;
      text = "Request Header Fields Too Large";
    } else if (is_parse_error(ec) && ec != wire::error::end_of_stream &&
               ec != wire::error::partial_message) {
      status = 400;
      text = "Bad Request: " + ec.message();
    }
    if (status == 0 || stopping_) return close(false);  // nobody to answer
    refuse(to_request(parser_->get(), false), status, std::move(text));
  }

  void refuse(const Request& partial, int status, std::string text) {
    state_ = State::writing;
    reply_.emplace(to_wire(server_.app.refuse(partial, status, std::move(text)), 11, false, false));
    wait_until(Clock::now() + kLingerTimeout, Phase::linger);
    wire::async_write(stream_, *reply_, [self = self()](error_code ec, std::size_t) {
      self->reply_.reset();
      self->close(!ec);
    });
  }

  // Ends the connection. After a refusal, reads what the client still
  // sends, for a while: closing with unread input makes the system reset
  // the connection, and the client may lose the refusal before reading it.
  void close(bool refused) {
    if (state_ == State::closed || state_ == State::closing) return;
    if (stopping_) return finish();
    state_ = State::closing;
    parser_.reset();
    wait_until(Clock::now() + kLingerTimeout, Phase::linger);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // close_notify first; if the client goes on sending, what remains is
      // drained below the TLS layer.
      stream_.async_shutdown([self = self(), refused](error_code) {
        if (refused) return self->drain();
        self->finish();
      });
    } else {
      error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (refused) return drain();
      finish();
    }
  }

  void drain() {
    if (state_ == State::closed) return;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    buffer_.clear();
    socket().async_read_some(buffer_.prepare(kReadSize),
                             [self = self()](error_code ec, std::size_t) {
                               if (ec) return self->finish();
                               self->drain();
                             });
  }

  // Closes the socket and the timer; every pending operation ends, aborted.
  void finish() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    if (held_) {
      held_->response.later->give_up();
      held_.reset();
    }
    error_code ignored;
    socket().close(ignored);
    timer_.cancel();
  }

  void log_timeout(const char* what, std::chrono::milliseconds limit) {
    if (!app_log().enabled_for(logging::Level::debug)) return;
    app_log().debug("closed the connection from " + peer_.address().to_string() + ":" +
                    std::to_string(peer_.port()) + ": " + what + " (time-out " + describe(limit) +
                    ")");
  }

  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<WireResponse> reply_;  // while it is written
  struct Held {
    Response response;
    unsigned version;
    bool keep_alive;
    bool head;
  };
  std::optional<Held> held_;  // while State::waiting
  State state_ = State::reading;
  bool first_request_ = true;
  bool stopping_ = false;
  Clock::time_point first_deadline_;  // of the first request, from the connection's start
  Clock::time_point head_deadline_;
  Clock::time_point deadline_;  // the current one, and what it is for
  Phase phase_ = Phase::none;
  bool timer_waiting_ = false;
  unsigned timer_generation_ = 0;
};

}  // namespace

Loop& Server::Impl::quietest_loop() {
  const std::size_t count = loops.all.size();
  std::size_t best = next_loop % count;
  std::size_t fewest = loops.all[best]->connections.load(std::memory_order_relaxed);
  for (std::size_t step = 1; step < count && fewest > 0; ++step) {
    const std::size_t i = (next_loop + step) % count;
    const std::size_t open = loops.all[i]->connections.load(std::memory_order_relaxed);
    if (open < fewest) {
      best = i;
      fewest = open;
    }
  }
  next_loop = static_cast<unsigned>((best + 1) % count);
  return *loops.all[best];
}

// Each connection is accepted onto the loop that then serves it for its
// whole life; a strand of its own, since two threads run a loop while a
// slow handler's thread is replaced.
void Server::Impl::accept_next() {
  Loop& loop = quietest_loop();
  auto accepted = [this, &loop](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of file descriptors despite the limits: wait a little instead of spinning.
      app_log().warning("cannot accept a connection: " + ec.message());
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](error_code wait_ec) {
        if (!wait_ec) accept_next();
      });
      return;
    }
    admit(loop, std::move(socket));
    accept_next();
  };
  acceptor.async_accept(net::make_strand(loop.ioc), std::move(accepted));
}

void Server::Impl::admit(Loop& loop, tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const net::ip::address address = client_address(peer.address());
  bool admitted = false;
  std::string warning;
  {
    MutexLock lock(mutex);
    if (stopping) return;
    auto [count, added] = per_address.try_emplace(address, 0);
    if (connections.size() < options.max_connections &&
        count->second < options.max_connections_per_address) {
      ++count->second;  // the connection's destructor gives it back
      admitted = true;
    } else {
      if (count->second == 0) per_address.erase(count);
      ++refused;
      const Clock::time_point now = Clock::now();
      if (now >= next_refusal_warning) {
        warning = "refused " + std::to_string(refused) +
                  " connection(s) since the last warning: over max_connections (" +
                  std::to_string(options.max_connections) + ") or max_connections_per_address (" +
                  std::to_string(options.max_connections_per_address) + "), the last from " +
                  address.to_string();
        refused = 0;
        next_refusal_warning = now + kRefusalWarningInterval;
      }
    }
  }
  if (!admitted) {
    if (!warning.empty()) app_log().warning(warning);
    return turn_away(socket, tls.has_value());
  }
  socket.set_option(tcp::no_delay(true), ec);
  // The connection starts on its own loop's thread, like all that follows.
  const auto executor = socket.get_executor();
  if (tls) {
    auto session = std::make_shared<Session<TlsStream>>(*this, loop, peer, std::move(socket));
    net::post(executor, [session] { session->start(); });
  } else {
    auto session = std::make_shared<Session<tcp::socket>>(*this, loop, peer, std::move(socket));
    net::post(executor, [session] { session->start(); });
  }
}

void Server::Impl::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(mutex);
    if (stopping.exchange(true)) return;
    net::post(strand, [this] {
      error_code ignored;
      acceptor.close(ignored);
      retry_timer.cancel();
      signals.cancel(ignored);
      grace_timer.expires_after(options.shutdown_grace);
      grace_timer.async_wait([this](error_code ec) {
        if (ec) return;
        app_log().warning("handlers still running " + describe(options.shutdown_grace) +
                          " after the stop: stopping without them");
        stop_loops();
      });
    });
    for (Connection* connection : connections) {
      if (auto alive = connection->weak_from_this().lock()) open.push_back(std::move(alive));
    }
    connection_closed();  // none open: run() returns at once
  }
  // Outside the lock: the last reference to a connection may go here.
  for (const auto& connection : open) connection->stop();
}

namespace {
// The handler that runs on this thread, and whether the thread is to leave
// its loop once back in io_loop() (end_handler() says so).
thread_local Running t_running;
thread_local bool t_leave_loop = false;
}  // namespace

void Server::Impl::io_loop(Loop& loop) {
  while (true) {
    std::size_t ran = 0;
    try {
      ran = loop.ioc.run_one();
    } catch (const std::exception& e) {
      // A connection's own failure; the others go on.
      app_log().error("connection failed: " + describe_trace(e));
      ran = 1;
    }
    if (std::exchange(t_leave_loop, false)) return;  // counted out by end_handler()
    if (ran == 0) {                                  // stopped
      {
        MutexLock lock(loop.mutex);
        --loop.threads;
      }
      return loop_changed();
    }
  }
}

// The loop's own lock only: uncontended but for the watch's rounds.
void Server::Impl::begin_handler(Loop& loop) {
  {
    MutexLock lock(loop.mutex);
    // Another handler in the same turn of the loop, after one that counted
    // this thread out: it counts back in, and end_handler() decides again.
    if (std::exchange(t_leave_loop, false)) ++loop.threads;
    ++loop.handling;
    t_running = Running{Clock::now()};
    loop.running.push_back(&t_running);
  }
  // After the handler is listed: a watch going to sleep either sees it
  // listed or has already said it sleeps.
  if (watch_asleep.load()) {
    MutexLock lock(watch_mutex);
    watch_asleep = false;
    watch_changed.notify_one();
  }
}

void Server::Impl::end_handler(Loop& loop) {
  {
    MutexLock lock(loop.mutex);
    --loop.handling;
    *std::find(loop.running.begin(), loop.running.end(), &t_running) = loop.running.back();
    loop.running.pop_back();
    // run() waits for threads to come down to handling: that needs a loop
    // thread to leave, and each one that leaves says so.
    if (loop.threads - loop.handling <= 1) return;
    --loop.threads;
    t_leave_loop = true;
  }
  loop_changed();
}

void Server::Impl::watch_handlers() {
  MutexLock lock(watch_mutex);
  auto quiet_since = Clock::now();
  std::vector<Loop*> slow;
  while (!watch_stopping) {
    const auto period_end = Clock::now() + kWatchPeriod;
    while (!watch_stopping) {
      if (!lock.wait_until(watch_changed, period_end)) break;
    }
    const auto now = Clock::now();
    bool busy = false;
    for (const auto& loop : loops.all) {
      MutexLock loop_lock(loop->mutex);
      if (!loop->running.empty()) busy = true;
      for (Running* handler : loop->running) {
        if (!handler->replaced && now - handler->since >= kSlowHandler) {
          handler->replaced = true;
          ++loop->threads;
          slow.push_back(loop.get());
        }
      }
    }
    if (!slow.empty()) {
      lock.unlock();
      for (Loop* loop : slow) {
        try {
          pool.submit([this, loop] { io_loop(*loop); });
        } catch (const std::system_error& e) {
          // The other threads go on; the handler's thread stays in its
          // loop when it is done.
          app_log().error(std::string("cannot start a thread for the connections: ") + e.what());
          MutexLock loop_lock(loop->mutex);
          --loop->threads;
        }
      }
      slow.clear();
      lock.lock();
    }
    if (busy) quiet_since = now;
    if (now - quiet_since < kWatchQuiet) continue;
    // Quiet for a while: sleep until a handler starts. Said before looking
    // again, so that a handler listed after the look sees it and wakes it.
    watch_asleep = true;
    bool idle = true;
    for (const auto& loop : loops.all) {
      MutexLock loop_lock(loop->mutex);
      if (!loop->running.empty()) idle = false;
    }
    if (!idle) watch_asleep = false;
    while (watch_asleep && !watch_stopping) lock.wait(watch_changed);
    quiet_since = Clock::now();
  }
}

void Server::Impl::loop_changed() {
  MutexLock lock(run_mutex);
  run_changed.notify_all();
}

void Server::Impl::stop_loops() {
  for (const auto& loop : loops.all) loop->ioc.stop();
  // A loop whose one thread runs a handler has nobody to say it stopped.
  loop_changed();
}

bool Server::Impl::loops_done() {
  for (const auto& loop : loops.all) {
    if (!loop->ioc.stopped()) return false;
    MutexLock lock(loop->mutex);
    if (loop->threads != loop->handling) return false;
  }
  return true;
}

void Server::Impl::wait_for_loops(MutexLock& lock) {
  while (!loops_done()) lock.wait(run_changed);
  MutexLock watch_lock(watch_mutex);
  watch_stopping = true;
  watch_changed.notify_all();
}

void Server::Impl::connection_closed() {
  if (stopping && connections.empty() && !torn_down) stop_loops();
}

Server::Server(App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
  const ServerOptions& o = impl_->options;
  const std::string where = o.host + ":" + std::to_string(o.port);
  if (o.sslcert.has_value() != o.sslkey.has_value()) {
    throw Error("HTTPS needs both a certificate file and a key file");
  }
  using std::chrono::milliseconds;
  if (o.idle_timeout <= milliseconds::zero() || o.header_timeout <= milliseconds::zero() ||
      o.body_timeout <= milliseconds::zero()) {
    throw Error("the HTTP time-outs must be positive");
  }
  if (o.max_connections == 0 || o.max_connections_per_address == 0) {
    throw Error("the connection limits must be at least 1");
  }
  if (o.sslcert) {
    auto& tls = impl_->tls.emplace(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3);
    // An idle TLS connection then gives back its record buffers.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    error_code ec;
    tls.use_certificate_chain_file(o.sslcert->string(), ec);
    if (ec) {
      throw Error("cannot load the TLS certificate " + o.sslcert->string() + ": " + ec.message());
    }
    tls.use_private_key_file(o.sslkey->string(), ssl::context::pem, ec);
    if (ec) throw Error("cannot load the TLS key " + o.sslkey->string() + ": " + ec.message());
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
      throw Error("the TLS key " + o.sslkey->string() + " does not match the certificate " +
                  o.sslcert->string());
    }
  }

  error_code ec;
  tcp::resolver resolver(impl_->loops.all.front()->ioc);
  const auto endpoints =
      resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    throw Error("cannot resolve the address to listen on, " + where + ": " + ec.message());
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw Error("cannot listen on " + where + ": " + ec.message());
  port_ = acceptor.local_endpoint().port();

  for (int signal : o.stop_signals) {
    impl_->signals.add(signal, ec);
    if (ec) throw Error("cannot catch signal " + std::to_string(signal) + ": " + ec.message());
  }
}

Server::~Server() {
  stop();
  MutexLock lock(impl_->mutex);
  // Connections still queued go with their loops; they must not touch them.
  impl_->torn_down = true;
}

bool Server::tls() const { return impl_->tls.has_value(); }

void Server::run() {
  Impl& d = *impl_;
  {
    MutexLock lock(d.mutex);
    if (d.stopping) return;
    for (const auto& loop : d.loops.all) loop->keep_running.emplace(loop->ioc.get_executor());
  }
  net::post(d.strand, [&d] {
    d.accept_next();
    if (d.options.stop_signals.empty()) return;
    d.signals.async_wait([&d](error_code ec, int signal) {
      if (ec) return;
      app_log().info("stopping on signal " + std::to_string(signal));
      d.stop();
    });
  });
  std::jthread watch;  // joined after the lock below is released
  try {
    for (const auto& loop : d.loops.all) {
      {
        MutexLock loop_lock(loop->mutex);
        ++loop->threads;  // before the thread may count itself out
      }
      try {
        d.pool.submit([&d, &served = *loop] { d.io_loop(served); });
      } catch (...) {
        MutexLock loop_lock(loop->mutex);
        --loop->threads;
        throw;
      }
    }
    watch = std::jthread([&d] { d.watch_handlers(); });
  } catch (...) {
    d.stop_loops();
    MutexLock lock(d.run_mutex);
    d.wait_for_loops(lock);
    throw;
  }
  // Until the loops stop; handlers still running are the destructor's.
  MutexLock lock(d.run_mutex);
  d.wait_for_loops(lock);
}

void Server::stop() { impl_->stop(); }

}  // namespace tillport::http
