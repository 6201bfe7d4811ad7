#include "plugins/scale_protocols/toledo.h"

#include <exception>

#include "core/logging.h"
#include "plugins/serial_settings.h"

namespace tillport::plugins {

namespace {

constexpr const char* kSection = "scale_driver";

logging::Logger& protocol_logger() {
  return logging::get_logger("tillport.plugins.scale_protocols.toledo");
}

}  // namespace

ToledoScaleDriver::ToledoScaleDriver(Key key, const Config& config, platform::SerialPorts& ports)
    : AbstractScaleDriver(key, config),
      ports_(ports),
      poll_interval_(config.get_number(kSection, "poll_interval", 0.2)) {
  set_vendor_product("toledo");
}

platform::SerialSettings ToledoScaleDriver::line_settings() const {
  const Config& settings = config();
  platform::SerialSettings line;
  line.device = settings.get(kSection, "port", "/dev/ttyS0");
  line.baudrate =
      static_cast<int>(settings.get_int(kSection, "baudrate", 9600, kMinBaudrate, kMaxBaudrate));
  line.bytesize = 7;
  line.parity = platform::Parity::even;
  line.stopbits = platform::StopBits::one;
  line.rtscts = false;
  line.xonxoff = false;
  return line;
}

std::unique_ptr<platform::SerialPort> ToledoScaleDriver::establish_connection() {
  return ports_.open(line_settings());
}

std::string ToledoScaleDriver::read_raw_data(platform::SerialPort& connection) {
  try {
    connection.write(std::string_view(&toledo::kWeightRequest, 1));
  } catch (const platform::SerialError&) {
    std::throw_with_nested(ScaleConnectionError("could not send the weight request"));
  }
  toledo::FrameReader frame;
  for (;;) {
    std::optional<char> byte;
    try {
      byte = connection.read_byte(toledo::kReadTimeout);
    } catch (const platform::SerialError&) {
      std::throw_with_nested(ScaleConnectionError("could not read the scale's answer"));
    }
    if (!byte) throw ScaleAcquireDataError("read time-out");
    switch (frame.push(*byte)) {
      case toledo::FrameReader::Step::more:
        break;
      case toledo::FrameReader::Step::complete:
        return frame.answer();
      case toledo::FrameReader::Step::overflow:
        // The line is out of step with the frames: what it has queued
        // would only fail the next readings too.
        try {
          connection.flush_input();
        } catch (const platform::SerialError&) {
          // A broken port fails the next exchange's write.
        }
        throw ScaleAcquireDataError("no complete answer within " +
                                    std::to_string(toledo::kMaxFrameBytes) + " bytes");
    }
  }
}

ScaleReading ToledoScaleDriver::acquire_data(platform::SerialPort& connection) {
  const std::string answer = read_raw_data(connection);
  const std::optional<toledo::AnswerMatch> match = toledo::match_answer(answer);
  if (!match) throw Error("serial readout was not valid");
  logging::Logger& log = protocol_logger();
  if (log.enabled_for(logging::Level::debug))
    log.debug("answer groups: " + toledo::describe(*match));
  return toledo::reading_from(*match, last_weight_);
}

}  // namespace tillport::plugins
