// The serial bridge (plugin serial_driver): the point-of-sale client reads
// one line from, or writes one text to, a serial device, one operation per
// request, with the routes
//   POST /hw_proxy/serial_read    -> {"status": "ok", "data": <the line>}
//   POST /hw_proxy/serial_write   -> {"status": "ok"}
// or {"status": "error", "message": <why>} when the operation fails.
//
// Settings. The ten keys of [serial_driver] (port, baudrate, bytesize,
// parity, stopbits, rtscts, xonxoff, timeout, eol_cr, eol_lf) are read on
// every request, whether or not the request overrides them: a missing or
// unparsable key fails the request (HTTP 500). Members of the same names
// at the top level of the JSON body (not under "params") override them; a
// member that is null counts as absent. An empty configured port means
// "/dev/ttyS0". The body's "data" is the text to write (empty by default).
//
// What counts as an "error" result (HTTP 200), not a failed request: a
// port that cannot be opened, read or written; a port not named as this
// system names serial ports ("COM1: invalid serial port" on Linux); and a
// setting the serial layer refuses, from the request or the configuration
// alike: a byte size other than 5 to 8, an unknown parity, a speed the
// system does not offer, stop bits other than 1, 1.5 or 2, a time-out that
// is negative, not a number or over a day, a member of the wrong type.
//
// Reads. One line: the bytes up to and including the first line feed, or
// whatever came within `timeout` seconds (a fraction is allowed; 0 takes
// only what is already waiting), or the first 64 KiB of a device that
// sends without a line end, whichever comes first. A time-out is no error.
// A read waits at most kMaxReadWait, whatever `timeout` says: the HTTP
// layer cannot tell a handler that its client has gone, and a read the
// client has left would otherwise hold the port (and a thread) for its
// whole time-out, up to a day.
// Writes: the data, then CR if eol_cr, then LF if eol_lf; a write stalled
// by flow control fails after the serial layer's write bound (10 s).
//
// Text: "data" is sent as its UTF-8 bytes; the bytes read are answered as
// UTF-8, a byte that is not part of valid UTF-8 becoming U+FFFD.
//
// Each request opens its own port and closes it before its reply, on every
// path; nothing is shared between requests, and no driver is registered.
// Debug lines go to the application logger "tillport".
#pragma once

#include <chrono>

#include "core/http_request.h"
#include "plugins/plugin.h"

namespace tillport::plugins {

enum class SerialOperation { read, write };

// The longest a read waits for its line.
inline constexpr std::chrono::milliseconds kMaxReadWait = std::chrono::seconds(60);

// One operation on one request body (a JSON object): the result record.
// Throws ConfigError for a missing or unparsable key of [serial_driver];
// every serial failure is inside the result. `max_read_wait` bounds a
// read's time-out (tests shorten it).
http::Json run_serial_operation(SerialOperation operation, const Config& config,
                                platform::SerialPorts& ports, const http::Json& body,
                                std::chrono::milliseconds max_read_wait = kMaxReadWait);

// Adds the two routes. Reads no configuration now.
void register_serial_driver(PluginContext& context);

}  // namespace tillport::plugins
