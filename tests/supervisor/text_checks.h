// Text checks shared by the supervisor's unit tests and the end-to-end
// scenarios: counting pieces, matching a shape, reading "-status" rows.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace vorn_test {

inline int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

inline int Shell(const std::string& command) { return system(command.c_str()); }

// text has the shape: '#' stands for a digit, '?' for any byte, anything else
// for itself; lengths must agree.
inline bool Shaped(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#' ? !isdigit(static_cast<unsigned char>(text[i]))
                        : shape[i] != '?' && shape[i] != text[i]) {
      return false;
    }
  }
  return true;
}

// The state and pid columns of a "-status" row ("running 12 34", "stopped -");
// empty when the output has no row for label.
inline std::string StatusRow(const std::string& out, const std::string& label) {
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.size() < 70) continue;
    std::string name = line.substr(0, 60);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != label) continue;
    std::string state = line.substr(61, 8);
    state.erase(state.find_last_not_of(' ') + 1);
    return state + " " + line.substr(70);
  }
  return "";
}

}  // namespace vorn_test
