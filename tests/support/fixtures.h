// The test data in tests/fixtures (its README says where each file comes
// from). Header-only, so that benchmarks that link no test library can
// read the same files.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tillport::test_support {

// The whole content of tests/fixtures/<name>. Throws std::runtime_error when
// the file cannot be read, so that a missing fixture fails the test that
// needs it instead of feeding it an empty document.
inline std::string read_fixture(const std::string& name) {
  const std::string path = std::string(TILLPORT_FIXTURE_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tillport::test_support
