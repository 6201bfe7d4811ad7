#include "escpos/spooler_connection.h"

#include <functional>

namespace tillport::escpos {

namespace {

// Decodes one UTF-8 code point at `i`, advancing it; malformed bytes stand
// for themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Case folding good enough for printer names: ASCII and Latin-1 letters.
char32_t fold(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(fold(next_code_point(s, i)));
  return out;
}

// Matches a bracket expression starting at p[i] == '['. Returns the index
// after the closing bracket, or npos when the bracket is not closed (then
// '[' is an ordinary character).
std::size_t match_set(const std::u32string& p, std::size_t i, char32_t c, bool& matched) {
  std::size_t j = i + 1;
  bool negate = j < p.size() && p[j] == U'!';
  if (negate) ++j;
  std::size_t start = j;
  bool found = false;
  while (j < p.size() && (p[j] != U']' || j == start)) {
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      if (p[j] <= c && c <= p[j + 2]) found = true;
      j += 3;
    } else {
      if (p[j] == c) found = true;
      ++j;
    }
  }
  if (j >= p.size()) return std::u32string::npos;
  matched = found != negate;
  return j + 1;
}

// Matches the whole name. Each token other than a star takes exactly one
// character, so on a mismatch only the latest star needs to take one more
// character: the match runs in O(pattern x name) whatever the number of
// stars, where trying every split recursively grows exponentially with
// them (a configured pattern must not be able to stall start-up).
bool match_whole(const std::u32string& p, const std::u32string& n) {
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::u32string::npos;  // pattern index after the latest star
  std::size_t star_ni = 0;                  // name index that star is matched up to
  while (ni < n.size()) {
    bool advanced = false;
    if (pi < p.size()) {
      char32_t pc = p[pi];
      if (pc == U'*') {
        while (pi < p.size() && p[pi] == U'*') ++pi;
        star = pi;
        star_ni = ni;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++ni;
        advanced = true;
      } else {
        bool matched = false;
        std::size_t after = pc == U'[' ? match_set(p, pi, n[ni], matched) : std::u32string::npos;
        if (after != std::u32string::npos) {
          if (matched) {
            pi = after;
            ++ni;
            advanced = true;
          }
        } else if (pc == n[ni]) {
          ++pi;
          ++ni;
          advanced = true;
        }
      }
    }
    if (advanced) continue;
    if (star == std::u32string::npos) return false;
    pi = star;
    ni = ++star_ni;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace

const std::vector<PrinterStatusRow>& printer_status_dict() {
  static const std::vector<PrinterStatusRow> rows = {
      {0x0, "AVAILABLE", true},
      {0x1, "PAUSED", false},
      {0x2, "ERROR", false},
      {0x4, "PENDING_DELETION", false},
      {0x8, "PAPER_JAM", false},
      {0x10, "PAPER_OUT", false},
      {0x20, "MANUAL_FEED", false},
      {0x40, "PAPER_PROBLEM", false},
      {0x80, "OFFLINE", false},
      {0x100, "IO_ACTIVE", false},
      {0x200, "BUSY", false},
      {0x400, "PRINTING", true},
      {0x800, "OUTPUT_BIN_FULL", false},
      {0x1000, "NOT_AVAILABLE", false},
      {0x2000, "WAITING", true},
      {0x4000, "PROCESSING", true},
      {0x8000, "INITIALIZING", true},
      {0x10000, "WARMING_UP", true},
      {0x20000, "TONER_LOW", true},
      {0x40000, "NO_TONER", false},
      {0x80000, "PAGE_PUNT", false},
      {0x100000, "USER_INTERVENTION", false},
      {0x200000, "OUT_OF_MEMORY", false},
      {0x400000, "DOOR_OPEN", true},
      {0x800000, "SERVER_UNKNOWN", false},
      {0x1000000, "POWER_SAVE", true},
  };
  return rows;
}

const PrinterStatusRow* lookup_printer_status(std::uint32_t status) {
  for (const auto& row : printer_status_dict()) {
    if (row.value == status) return &row;
  }
  return nullptr;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return match_whole(code_points(pattern), code_points(name));
}

std::optional<std::string> choose_spooler_printer(
    const std::vector<std::string>& patterns, const std::vector<platform::PrinterInfo>& printers,
    const std::function<void(const std::string&)>& debug) {
  for (const auto& pattern : patterns) {
    for (const auto& printer : printers) {
      if (!wildcard_match(pattern, printer.name)) continue;
      const PrinterStatusRow* row = lookup_printer_status(printer.status);
      if (debug) {
        debug("(" + printer.name + ", " +
              (row ? std::string(row->title) + (row->usable ? ", usable" : ", not usable")
                   : std::string("no status row for ") + std::to_string(printer.status)) +
              ")");
      }
      if (row && row->usable) return printer.name;
    }
  }
  return std::nullopt;
}

SpoolerConnection::SpoolerConnection(platform::Spooler& spooler, std::string printer_name)
    : spooler_(spooler), printer_name_(std::move(printer_name)) {}

void SpoolerConnection::open() {
  if (handle_) return;
  try {
    handle_ = spooler_.open_printer(printer_name_);
  } catch (const std::exception& e) {
    throw ConnectionError(e.what());
  }
  job_started_ = false;
}

void SpoolerConnection::close() noexcept {
  if (!handle_) return;
  if (job_started_) {
    try {
      spooler_.end_page(handle_);
    } catch (...) {
      // The job ends with the handle anyway.
    }
    try {
      spooler_.end_doc(handle_);
    } catch (...) {
    }
    job_started_ = false;
  }
  handle_.reset();
}

void SpoolerConnection::write(std::string_view bytes) {
  if (!handle_) throw ConnectionError("The printer " + printer_name_ + " is not open");
  try {
    if (!job_started_) {
      spooler_.start_doc(handle_, "Receipt", "RAW");
      job_started_ = true;
      spooler_.start_page(handle_);
    }
    spooler_.write(handle_, bytes);
  } catch (const std::exception& e) {
    throw ConnectionError(e.what());
  }
}

platform::PrinterInfo SpoolerConnection::printer_info() {
  if (!handle_) throw ConnectionError("The printer " + printer_name_ + " is not open");
  return spooler_.get_printer(handle_);
}

}  // namespace tillport::escpos
