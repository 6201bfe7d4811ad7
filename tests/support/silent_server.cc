#include "support/silent_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tillport::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The inodes of this process's sockets, as /proc/net/tcp names them.
std::set<std::string> socket_inodes() {
  std::set<std::string> inodes;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) fail("opendir /proc/self/fd");
  while (const dirent* entry = ::readdir(folder)) {
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[128];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    // "socket:[12345]"
    if (link.rfind("socket:[", 0) == 0 && link.back() == ']') {
      inodes.insert(link.substr(8, link.size() - 9));
    }
  }
  ::closedir(folder);
  return inodes;
}

}  // namespace

SilentServer::SilentServer() {
  listener_ = platform::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (::listen(listener_.get(), 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);

  thread_ = std::jthread([this](std::stop_token stop) {
    std::vector<platform::FileDescriptor> clients;
    while (!stop.stop_requested()) {
      std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
      for (const auto& client : clients) watched.push_back({client.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      // Clients first, by index, before the accept below adds to them.
      for (std::size_t i = watched.size() - 1; i >= 1; --i) {
        if (watched[i].revents == 0) continue;
        char buffer[4096];
        if (::recv(watched[i].fd, buffer, sizeof buffer, 0) > 0) continue;
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i - 1));
        std::lock_guard lock(mutex_);
        --open_;
        changed_.notify_all();
      }
      if ((watched[0].revents & POLLIN) != 0) {
        platform::FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        clients.push_back(std::move(client));
        std::lock_guard lock(mutex_);
        ++accepted_;
        ++open_;
        changed_.notify_all();
      }
    }
  });
}

SilentServer::~SilentServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t SilentServer::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool SilentServer::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

std::size_t open_connections_to(std::uint16_t port) {
  const std::set<std::string> inodes = socket_inodes();
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
      if (inodes.count(inode) != 0) ++count;
    }
  }
  return count;
}

}  // namespace tillport::test
