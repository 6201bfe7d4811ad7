#include "support/fake_serial_ports.h"

#include <utility>

namespace tillport::test {

namespace detail {
struct FakeSerialState {
  mutable std::mutex mutex;  // guards every field below
  std::vector<platform::PortInfo> ports;
  std::optional<std::string> list_failure;
  int list_calls = 0;
  bool memory = false;
  std::optional<std::string> open_failure;
  std::optional<std::pair<std::size_t, std::string>> write_failure;  // number, message
  std::vector<platform::SerialSettings> opened;
  std::vector<std::string> writes;
  std::size_t write_count = 0;
  int closes = 0;
  int open_now = 0;
};
}  // namespace detail

namespace {

class MemoryPort final : public platform::SerialPort {
 public:
  MemoryPort(std::shared_ptr<detail::FakeSerialState> state, std::string device)
      : state_(std::move(state)), device_(std::move(device)) {}
  ~MemoryPort() override { close(); }

  std::string read(std::size_t, std::chrono::milliseconds) override {
    check_open();
    return {};
  }

  void write(std::string_view bytes) override {
    check_open();
    const std::lock_guard lock(state_->mutex);
    const std::size_t number = ++state_->write_count;
    if (state_->write_failure && state_->write_failure->first == number) {
      throw platform::SerialError(device_ + ": " + state_->write_failure->second);
    }
    state_->writes.emplace_back(bytes);
  }

  void flush_input() override { check_open(); }
  bool is_open() const override { return open_; }

  void close() noexcept override {
    if (!open_) return;
    open_ = false;
    const std::lock_guard lock(state_->mutex);
    ++state_->closes;
    --state_->open_now;
  }

 private:
  void check_open() const {
    if (!open_) throw platform::SerialError(device_ + ": the port is closed");
  }

  std::shared_ptr<detail::FakeSerialState> state_;
  std::string device_;
  bool open_ = true;  // used by the one thread that owns the port
};

}  // namespace

FakeSerialPorts::FakeSerialPorts() : state_(std::make_shared<detail::FakeSerialState>()) {}
FakeSerialPorts::~FakeSerialPorts() = default;

void FakeSerialPorts::set_ports(std::vector<platform::PortInfo> ports) {
  const std::lock_guard lock(state_->mutex);
  state_->ports = std::move(ports);
  state_->list_failure.reset();
}

void FakeSerialPorts::fail_list(std::string message) {
  const std::lock_guard lock(state_->mutex);
  state_->list_failure = std::move(message);
}

int FakeSerialPorts::list_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->list_calls;
}

void FakeSerialPorts::use_memory_ports() {
  const std::lock_guard lock(state_->mutex);
  state_->memory = true;
}

void FakeSerialPorts::fail_next_open(std::string message) {
  const std::lock_guard lock(state_->mutex);
  state_->open_failure = std::move(message);
}

void FakeSerialPorts::fail_write_number(std::size_t number, std::string message) {
  const std::lock_guard lock(state_->mutex);
  state_->write_failure = std::make_pair(number, std::move(message));
}

std::vector<platform::SerialSettings> FakeSerialPorts::opened() const {
  const std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::vector<std::string> FakeSerialPorts::writes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->writes;
}

int FakeSerialPorts::closes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->closes;
}

int FakeSerialPorts::open_now() const {
  const std::lock_guard lock(state_->mutex);
  return state_->open_now;
}

std::unique_ptr<platform::SerialPort> FakeSerialPorts::open(
    const platform::SerialSettings& settings) {
  bool memory = false;
  {
    const std::lock_guard lock(state_->mutex);
    state_->opened.push_back(settings);
    if (auto failure = std::exchange(state_->open_failure, std::nullopt)) {
      throw platform::SerialError(settings.device + ": " + *failure);
    }
    memory = state_->memory;
    if (memory) ++state_->open_now;
  }
  if (memory) return std::make_unique<MemoryPort>(state_, settings.device);
  return platform::system_serial_ports().open(settings);
}

std::vector<platform::PortInfo> FakeSerialPorts::list() {
  const std::lock_guard lock(state_->mutex);
  ++state_->list_calls;
  if (state_->list_failure) throw platform::SerialError(*state_->list_failure);
  return state_->ports;
}

}  // namespace tillport::test
