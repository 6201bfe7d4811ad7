// The network printer connection against printers played on loopback:
// bytes delivered exactly, refused and unanswered connections, a printer
// that stops reading or hangs up mid-job, and the status query.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "escpos/network_connection.h"
#include "support/tcp_printer.h"

namespace tillport::escpos {
namespace {

using namespace std::chrono_literals;
using test::BlackHole;
using test::TcpPrinter;
using Behaviour = TcpPrinter::Behaviour;
using Clock = std::chrono::steady_clock;

NetworkConnection::Settings settings(std::uint16_t port) {
  NetworkConnection::Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.connect_timeout = 1s;
  s.stall_timeout = 1s;
  s.status_timeout = 500ms;
  return s;
}

// Every byte value, and more than the small send buffer holds.
std::string job(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return out;
}

TEST(NetworkConnection, DeliversEveryByteInOrder) {
  TcpPrinter printer({.status = TcpPrinter::kSilent});
  NetworkConnection connection(settings(printer.port()));
  EXPECT_EQ(connection.describe(), "network printer 127.0.0.1:" + std::to_string(printer.port()));
  const std::string bytes = job(300'000);
  connection.open();
  ASSERT_TRUE(connection.is_open());
  connection.write(bytes.substr(0, 10));
  connection.write(bytes.substr(10));
  connection.close();
  EXPECT_FALSE(connection.is_open());
  ASSERT_TRUE(printer.wait_closed(1, 10s));
  EXPECT_EQ(printer.connections(), std::vector<std::string>{bytes});

  // A second job is a second connection.
  connection.open();
  connection.write("again");
  connection.close();
  ASSERT_TRUE(printer.wait_closed(2, 10s));
  EXPECT_EQ(printer.connections().at(1), "again");
}

TEST(NetworkConnection, UnreachablePrintersFailTheOpen) {
  // Nothing listens: refused at once.
  NetworkConnection refused(settings(TcpPrinter::refusing_port()));
  try {
    refused.open();
    FAIL() << "opened";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("No connection to the network printer 127.0.0.1:"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(refused.is_open());
  EXPECT_THROW(refused.write("x"), ConnectionError);

  // A listener that never answers: the attempt ends at the time-out.
  BlackHole hole;
  NetworkConnection hanging(settings(hole.port()));
  const auto start = Clock::now();
  try {
    hanging.open();
    FAIL() << "opened";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("within 1 s"), std::string::npos) << e.what();
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);

  // A name the resolver does not know.
  NetworkConnection::Settings unknown = settings(9100);
  unknown.host = "no-such-printer.invalid";
  EXPECT_THROW(NetworkConnection(unknown).open(), ConnectionError);
}

TEST(NetworkConnection, PrinterThatStopsReadingFailsTheWrite) {
  TcpPrinter printer(
      {.behaviours = {Behaviour::never_read, Behaviour::print}, .status = TcpPrinter::kSilent});
  NetworkConnection connection(settings(printer.port()));
  connection.open();
  const auto start = Clock::now();
  try {
    connection.write(job(2'000'000));
    FAIL() << "the whole job went";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("took no data for 1 s"), std::string::npos) << e.what();
  }
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_FALSE(connection.is_open());

  // The next job connects again and goes through.
  connection.open();
  connection.write("next job");
  connection.close();
  ASSERT_TRUE(printer.wait_closed(2, 10s));
  EXPECT_EQ(printer.connections().at(1), "next job");
}

TEST(NetworkConnection, PrinterThatHangsUpMidJobFailsIt) {
  TcpPrinter printer({.behaviours = {Behaviour::close_after, Behaviour::print},
                      .status = TcpPrinter::kSilent,
                      .close_after_bytes = 1000});
  NetworkConnection connection(settings(printer.port()));
  connection.open();
  EXPECT_THROW(connection.write(job(2'000'000)), ConnectionError);
  ASSERT_TRUE(printer.wait_closed(1, 10s));
  EXPECT_EQ(printer.connections().at(0).size(), 1000u);

  // Once the printer has hung up, even a small write fails at once rather
  // than vanishing into the system's buffers.
  connection.close();
  TcpPrinter short_lived({.behaviours = {Behaviour::close_after},
                          .status = TcpPrinter::kSilent,
                          .close_after_bytes = 3});
  NetworkConnection second(settings(short_lived.port()));
  second.open();
  second.write("abc");
  ASSERT_TRUE(short_lived.wait_closed(1, 10s));
  EXPECT_THROW(second.write("def"), ConnectionError);
}

// A printer that sends bytes nobody asked for (here an offline status
// behind its answer): the next query drops them and reads only its own
// answer.
TEST(NetworkConnection, StatusQueryDropsBytesItDidNotAskFor) {
  TcpPrinter printer(
      {.status = TcpPrinter::kOnline, .unasked = std::string(1, char{TcpPrinter::kOffline})});
  NetworkConnection connection(settings(printer.port()));
  connection.open();
  // The first answer brings the unasked byte with it, in one piece.
  EXPECT_EQ(connection.printer_status(), NetworkConnection::Status::online);
  EXPECT_EQ(connection.printer_status(), NetworkConnection::Status::online);
  EXPECT_EQ(connection.query_status().status, "connected");
  connection.close();
  ASSERT_TRUE(printer.wait_closed(1, 10s));
  EXPECT_EQ(printer.connections().at(0), "\x10\x04\x01\x10\x04\x01\x10\x04\x01");
}

struct StatusCase {
  const char* name;
  int answer;
  NetworkConnection::Status expected;
  const char* status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class NetworkStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(NetworkStatus, AnswerToTheStatusQuery) {
  const StatusCase& c = GetParam();
  TcpPrinter printer({.status = c.answer});
  NetworkConnection connection(settings(printer.port()));
  EXPECT_THROW(connection.printer_status(), ConnectionError);  // not open
  connection.open();
  const auto start = Clock::now();
  EXPECT_EQ(connection.printer_status(), c.expected);
  if (c.expected == NetworkConnection::Status::no_answer) {
    EXPECT_GE(Clock::now() - start, 450ms);
    EXPECT_FALSE(connection.is_open());
  }
  connection.close();
  ASSERT_TRUE(printer.wait_closed(1, 10s));
  EXPECT_EQ(printer.connections().at(0), "\x10\x04\x01");

  // Worded for the status page.
  connection.open();
  const ConnectionStatus worded = connection.query_status();
  EXPECT_EQ(worded.status, c.status);
  EXPECT_EQ(worded.messages.size(), c.expected == NetworkConnection::Status::no_answer ? 1u : 0u);
  if (!worded.messages.empty()) {
    EXPECT_EQ(worded.messages[0],
              "Status not available: the printer did not answer the status request within 500 ms");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NetworkStatus,
    ::testing::Values(StatusCase{"Online", TcpPrinter::kOnline, NetworkConnection::Status::online,
                                 "connected"},
                      StatusCase{"Offline", TcpPrinter::kOffline,
                                 NetworkConnection::Status::offline, "connecting"},
                      StatusCase{"Silent", TcpPrinter::kSilent,
                                 NetworkConnection::Status::no_answer, "connected"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tillport::escpos
