#include "utils/u_json.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace VORN {

namespace {

const char kItemSeparator[] = ", ";
const char kKeySeparator[] = ": ";
const char kNull[] = "null";
const char kZeroByteError[] = "zero byte in JSON text";

// Thrown by the parse callback to stop a too deeply nested document.
struct DepthExceeded {};

void AppendEscapedString(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // Line and paragraph separators end lines in JavaScript; keep them escaped.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendBinary(std::string& out, const Json::binary_t& bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += kItemSeparator;
    out += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  out += ']';
}

// Writes a value that needs no frame: scalars, binary data, empty containers.
// Returns false for a non-empty array or object, which the caller opens.
bool AppendLeaf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      if (!v.empty()) return false;
      out += "{}";
      return true;
    case Json::value_t::array:
      if (!v.empty()) return false;
      out += "[]";
      return true;
    case Json::value_t::string:
      AppendEscapedString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += v.dump();  // shortest round-trip form; NaN and infinities give null
      return true;
    case Json::value_t::binary:
      AppendBinary(out, v.get_binary());
      return true;
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  out += kNull;
  return true;
}

struct Frame {
  const Json* container;
  Json::const_iterator next;
  bool first;
};

}  // namespace

std::string u_json_dump(const Json& value) {
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (AppendLeaf(out, v)) return;
    out += v.is_object() ? '{' : '[';
    stack.push_back(Frame{&v, v.cbegin(), true});
  };
  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.container->cend()) {
      out += f.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += kItemSeparator;
    f.first = false;
    if (f.container->is_object()) {
      AppendEscapedString(out, f.next.key());
      out += kKeySeparator;
    }
    const Json& child = *f.next;
    ++f.next;
    open(child);  // may grow the stack: f is not used after this
  }
  return out;
}

Json u_json_parse(const char* text, size_t n, std::string& err, JsonParse strategy) {
  err.clear();
  if (!text) {
    text = "";
    n = 0;
  }
  // The library takes a zero byte for the end of input; JSON never holds one.
  if (n > 0 && std::memchr(text, 0, n) != nullptr) {
    err = kZeroByteError;
    return Json();
  }
  // The library's parser keeps its own stack, but deep documents are still
  // refused: every consumer walks values recursively.
  Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= U_JSON_MAX_DEPTH)
      throw DepthExceeded{};
    return true;
  };
  try {
    return Json::parse(text, text + n, limit, true, strategy == JsonParse::COMMENTS);
  } catch (const DepthExceeded&) {
    err = U_JSON_DEPTH_ERROR;
  } catch (const Json::exception& e) {
    err = e.what();
  }
  return Json();
}

std::string u_json_valid_utf8(const std::string& text) {
  // The library's writer knows the exact rules; let it do the replacing.
  std::string quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string err;
  Json back = u_json_parse(quoted, err);
  return back.is_string() ? back.get<std::string>() : std::string();
}

Json u_json_parse(const std::string& text, std::string& err, JsonParse strategy) {
  return u_json_parse(text.data(), text.size(), err, strategy);
}

}  // namespace VORN
