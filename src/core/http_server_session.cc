#include "core/http_server_session.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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
// A reply's body as it is written: its own text, or one shared with its
// keeper (Response::shared_body), sent from where it lies.
struct ReplyBody {
  struct value_type {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : owned; }
  };

  static std::uint64_t size(const value_type& body) { return body.bytes().size(); }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const wire::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const std::string_view bytes = body_.bytes();
      return std::make_pair(net::const_buffer(bytes.data(), bytes.size()), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

using WireResponse = wire::response<ReplyBody>;

// How long a refused client may go on sending before the connection is
// closed under it, and how long a TLS close may take.
constexpr std::chrono::seconds kLingerTimeout{2};
// The read buffer of a connection: most request heads fit in one read. It
// is kept between requests unless a large request grew it.
constexpr std::size_t kReadSize = 2048;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool is_parse_error(const error_code& ec) {
  return ec.category() == wire::make_error_code(wire::error::bad_method).category();
}

std::string describe(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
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
  if (status / 100 == 1 || status == 204 || status == 304) {
    response.body.clear();
    response.shared_body.reset();
  }
  message.body().owned = std::move(response.body);
  message.body().shared = std::move(response.shared_body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // HEAD: the headers of the GET answer, Content-Length included, no body.
  if (head) message.body() = {};
  return message;
}

// One connection's requests, read, handled, answered, one after another,
// on the connection's strand.
template <class Stream>
class Session final : public Connection {
 public:
  Session(ConnectionContext& context, EventLoop& loop, tcp::endpoint peer, tcp::socket socket)
      : Connection(context, loop, peer),
        tls_(tls_of(context)),
        stream_(make_stream(tls_, std::move(socket))),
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

  void close_if_idle() override {
    net::post(stream_.get_executor(), [self = self()] {
      if (self->state_ == State::closed) return;
      if (self->state_ == State::reading && self->phase_ == Phase::idle) {
        self->log_closed("closed to admit another client");
        return self->finish();
      }
      self->stopping_ = true;  // a request came meanwhile: closes after its reply
    });
  }

 private:
  // waiting: a reply held for later (hold()).
  enum class State { reading, handling, waiting, writing, closing, closed };
  // What the connection waits for, for the time-out's log line.
  enum class Phase { handshake, first_request, idle, head, body, held, reply, linger, none };

  // The TLS context the connection began with (null for plain HTTP): it
  // must outlive the stream, whatever its listener takes up meanwhile.
  static std::shared_ptr<ssl::context> tls_of(ConnectionContext& context) {
    return context.tls != nullptr ? context.tls->current() : nullptr;
  }
  static Stream make_stream(const std::shared_ptr<ssl::context>& tls, tcp::socket socket) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return TlsStream(std::move(socket), *tls);
    } else {
      return socket;
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  // No wait is longer than idle_timeout.
  std::chrono::milliseconds header_limit() const {
    return std::min(context_.options.header_timeout, context_.options.idle_timeout);
  }
  std::chrono::milliseconds body_limit() const {
    return std::min(context_.options.body_timeout, context_.options.idle_timeout);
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
    const auto& o = context_.options;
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
        log_timeout("request body not complete", body_limit());
        break;
      case Phase::held:
        return release(std::nullopt);  // its time is up: answered as it is
      case Phase::reply:
        log_timeout("reply not taken", body_limit());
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
    parser_->body_limit(context_.options.max_request_size);
    if (buffer_.size() > 0) {  // pipelined
      head_deadline_ = Clock::now() + header_limit();
      return read_header();
    }
    if (buffer_.capacity() > kReadSize) buffer_.shrink_to_fit();
    if (first_request_) {
      wait_until(first_deadline_, Phase::first_request);
    } else {
      wait_until(Clock::now() + context_.options.idle_timeout, Phase::idle);
      mark_idle(true);
    }
    stream_.async_read_some(
        buffer_.prepare(kReadSize), [self = self()](error_code ec, std::size_t bytes) {
          self->mark_idle(false);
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
    const WireRequest& head = parser_->get();
    if (const char* fault = framing_fault(head)) {
      return refuse(to_request(parser_->get(), false), 400, std::string("Bad Request: ") + fault);
    }
    if (parser_->is_done()) return handle();
    body_deadline_ = Clock::now() + body_limit();
    // RFC 9110: only HTTP/1.1 clients wait for it; a 1.0 expectation is ignored.
    if (head.version() >= 11 && detail::iequals(view(head[wire::field::expect]), "100-continue")) {
      wait_until(body_deadline_, Phase::body);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = self()](error_code ec, std::size_t) {
                         if (ec) return self->close(false);
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  // What makes a head unsafe to serve (RFC 9112), or null. A transfer
  // coding other than a final chunked leaves the body's length unknown: its
  // bytes must not be read as the next request. HTTP/1.1 names one Host.
  const char* framing_fault(const WireRequest& head) const {
    if (head.find(wire::field::transfer_encoding) != head.end() && !parser_->chunked()) {
      return "the last transfer coding is not chunked";
    }
    if (head.version() >= 11 && head.count(wire::field::host) != 1) {
      return "an HTTP/1.1 request names exactly one Host";
    }
    return nullptr;
  }

  // The whole body must arrive within body_timeout of the head's end.
  void read_body() {
    wait_until(body_deadline_, Phase::body);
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
    Response response;
    {
      Request request = to_request(message, true);
      request.peer = client_address(peer_.address()).to_string();
      request.client_gone = [this] { return client_gone(); };
      parser_.reset();
      large_ = request.body.size() >= kLargeBuffer;
      const EventLoops::Handling handling(context_.loops, loop_);
      response = context_.app.handle(request);
    }
    large_ = large_ || response.body.size() >= kLargeBuffer;
    const bool keep = keep_alive && !stopping_ && !context_.stopping;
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
    const auto limit = std::min(held_->response.later_timeout, context_.options.idle_timeout);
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
    large_ = large_ || held.response.body.size() >= kLargeBuffer;
    const bool keep = held.keep_alive && !stopping_ && !context_.stopping;
    reply_.emplace(to_wire(std::move(held.response), held.version, keep, held.head));
    write_reply(keep);
  }

  // Once a large body or reply is gone: the allocator may keep its memory.
  void large_buffer_gone() {
    if (!std::exchange(large_, false)) return;
    if (context_.large_buffer_gone) context_.large_buffer_gone();
  }

  void write_reply(bool keep_alive) {
    state_ = State::writing;
    // A reply not taken in time goes, and its bytes with it.
    wait_until(Clock::now() + body_limit(), Phase::reply);
    wire::async_write(stream_, *reply_, [self = self(), keep_alive](error_code ec, std::size_t) {
      self->reply_.reset();
      self->large_buffer_gone();
      if (ec || !keep_alive || self->stopping_ || self->context_.stopping) {
        return self->close(false);
      }
      self->next_request();
    });
  }

  // Whether the client has closed or reset the connection, while its
  // handler runs (nothing else reads the socket then): a look at the
  // socket that neither waits nor takes bytes. A client that has only shut
  // down its sending side counts as gone too: no client of this service
  // does that and then waits for its answer.
  bool client_gone() {
    tcp::socket& s = socket();
    error_code ec;
    const bool blocking = !s.non_blocking();
    if (blocking) s.non_blocking(true, ec);
    char byte;
    s.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    const bool gone = ec == net::error::eof ||
                      (ec && ec != net::error::would_block && ec != net::error::try_again);
    error_code ignored;
    if (blocking) s.non_blocking(false, ignored);
    return gone;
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
    large_ = parser_->get().body().size() >= kLargeBuffer;
    if (status == 0 || stopping_) {  // nobody to answer
      close(false);
      return large_buffer_gone();
    }
    refuse(to_request(parser_->get(), false), status, std::move(text));
  }

  void refuse(const Request& partial, int status, std::string text) {
    state_ = State::writing;
    reply_.emplace(
        to_wire(context_.app.refuse(partial, status, std::move(text)), 11, false, false));
    wait_until(Clock::now() + kLingerTimeout, Phase::linger);
    wire::async_write(stream_, *reply_, [self = self()](error_code ec, std::size_t) {
      self->reply_.reset();
      self->close(!ec);
      self->large_buffer_gone();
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
    mark_idle(false);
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
    log_closed(std::string(what) + " (time-out " + describe(limit) + ")");
  }

  void log_closed(const std::string& why) {
    if (!app_log().enabled_for(logging::Level::debug)) return;
    app_log().debug("closed the connection from " + peer_.address().to_string() + ":" +
                    std::to_string(peer_.port()) + ": " + why);
  }

  const std::shared_ptr<ssl::context> tls_;  // before the stream: it outlives it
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
  bool large_ = false;  // the request being served has a large body or reply
  bool stopping_ = false;
  Clock::time_point first_deadline_;  // of the first request, from the connection's start
  Clock::time_point head_deadline_;
  Clock::time_point body_deadline_;
  Clock::time_point deadline_;  // the current one, and what it is for
  Phase phase_ = Phase::none;
  bool timer_waiting_ = false;
  unsigned timer_generation_ = 0;
};

}  // namespace

std::optional<Connection::Clock::time_point> Connection::idle_since() const {
  const Clock::rep since = idle_since_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

void Connection::mark_idle(bool idle) {
  idle_since_.store(idle ? Clock::now().time_since_epoch().count() : 0, std::memory_order_relaxed);
}

Connection::Connection(ConnectionContext& context, EventLoop& loop, tcp::endpoint peer)
    : context_(context), loop_(loop), peer_(peer) {
  loop_.connections.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  loop_.connections.fetch_sub(1, std::memory_order_relaxed);
  context_.registry.closed(*this);
}

std::shared_ptr<Connection> open_connection(ConnectionContext& context, EventLoop& loop,
                                            tcp::socket socket, const tcp::endpoint& peer) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The connection starts on its own loop's thread, like all that follows.
  const auto executor = socket.get_executor();
  if (context.tls != nullptr) {
    auto session = std::make_shared<Session<TlsStream>>(context, loop, peer, std::move(socket));
    net::post(executor, [session] { session->start(); });
    return session;
  }
  auto session = std::make_shared<Session<tcp::socket>>(context, loop, peer, std::move(socket));
  net::post(executor, [session] { session->start(); });
  return session;
}

}  // namespace tillport::http
