// Text checks shared by the supervisor's unit tests and the end-to-end
// scenarios: counting pieces, matching a shape, reading "-status" rows.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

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

// The columns of a "-status" row: label, state, uptime, starts, last end,
// crash-loop flag, then the pid(s) to the line's end.
struct tpSTATUS_COLUMNS {
  std::string label, state, uptime, starts, last_end, loop, pids;
};

inline std::string StatusField(const std::string& line, size_t at, size_t width) {
  std::string field = line.substr(at, width);
  field.erase(field.find_last_not_of(' ') + 1);
  return field;
}

// The rows of a "-status" output, its heading left out.
inline std::vector<tpSTATUS_COLUMNS> StatusRows(const std::string& out) {
  std::vector<tpSTATUS_COLUMNS> rows;
  size_t at = out.find('\n');  // past the heading
  while (at != std::string::npos && at + 1 < out.size()) {
    const size_t end = std::min(out.find('\n', at + 1), out.size());
    const std::string line = out.substr(at + 1, end - at - 1);
    at = end < out.size() ? end : std::string::npos;
    if (line.size() < 129) continue;
    rows.push_back({StatusField(line, 0, 60), StatusField(line, 61, 12), StatusField(line, 74, 9),
                    StatusField(line, 84, 6), StatusField(line, 91, 30), StatusField(line, 122, 5),
                    line.substr(128)});
  }
  return rows;
}

// The state and pid columns of a "-status" row ("running 12 34", "not running -");
// empty when the output has no row for label.
inline std::string StatusRow(const std::string& out, const std::string& label) {
  for (const tpSTATUS_COLUMNS& row : StatusRows(out)) {
    if (row.label == label) return row.state + " " + row.pids;
  }
  return "";
}

}  // namespace vorn_test
