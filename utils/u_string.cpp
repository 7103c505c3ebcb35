// The text type without its cipher (utils/u_string_cipher.cpp): nothing here
// reads the settings file or needs mbedTLS.
#include "utils/u_string.h"

#include <string.h>  // explicit_bzero

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "utils/u_charset.h"
#include "utils/u_result.h"

namespace {

// ---- Fixed texts and limits -------------------------------------------------

const char kSubstrError[] = "u_string::substr";
const char kLatin1[] = "ISO-8859-1";

constexpr size_t kFormatFirst = 8192;       // format, append_format
constexpr size_t kAssignFormatFirst = 256;  // assign_format
// Most results are short: they are formatted into this much stack first, so
// that a thread touches the first attempt's 8 KiB of stack only when a result
// needs them (every page of stack a thread has touched stays resident).
constexpr size_t kFormatShort = 512;

const char kHexDigits[] = "0123456789ABCDEF";  // url_encode

// ---- Byte classes -------------------------------------------------------------

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
unsigned char UpperAscii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
bool IsTrimBlank(char c) { return c == ' ' || c == '\t'; }
bool IsCollapseBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The accepted set of blank_invalid, as Latin-1 bytes.
const char kAcceptedPunctuation[] = "!@#$%&*()_-=+[{]}^~|\\<,>.:;?/ ";
const unsigned char kAcceptedLatin1[] = {
    0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9, 0xE3, 0xF5,  // a e i o u
    0xE2, 0xEA, 0xEE, 0xF4, 0xFB, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xE7, 0xC1, 0xC9,
    0xCD, 0xD3, 0xDA, 0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xC3, 0xD5,                    // A E I O U
    0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0xC7, 0xBA, 0xAA,  // ordinal
                                                                                   // indicators
};

struct AcceptedTable {
  bool ok[256] = {};
  AcceptedTable() {
    for (int c = 0; c < 256; ++c) ok[c] = IsAsciiLetter(c) || IsDigit(c);
    for (const char* p = kAcceptedPunctuation; *p; ++p) ok[static_cast<unsigned char>(*p)] = true;
    for (unsigned char c : kAcceptedLatin1) ok[c] = true;
  }
};

// remove_accents: Latin-1 byte -> base letter, 0 for "unchanged".
struct AccentTable {
  unsigned char base[256] = {};
  void Range(int from, int to, char letter) {
    for (int c = from; c <= to; ++c) base[c] = static_cast<unsigned char>(letter);
  }
  AccentTable() {
    Range(0xE0, 0xE4, 'a');
    Range(0xE8, 0xEB, 'e');
    Range(0xEC, 0xEF, 'i');
    Range(0xF2, 0xF6, 'o');
    Range(0xF9, 0xFC, 'u');
    Range(0xE7, 0xE7, 'c');
    Range(0xC0, 0xC4, 'A');
    Range(0xC8, 0xCB, 'E');
    Range(0xCC, 0xCF, 'I');
    Range(0xD2, 0xD6, 'O');
    Range(0xD9, 0xDC, 'U');
    Range(0xC7, 0xC7, 'C');
    Range(0xDD, 0xDD, 'Y');
    Range(0xFD, 0xFD, 'y');
  }
};

const AcceptedTable& Accepted() {
  static const AcceptedTable table;
  return table;
}

const AccentTable& Accents() {
  static const AccentTable table;
  return table;
}

// ---- Formatting -----------------------------------------------------------------

// Formats the result of n bytes into buf (room for n + 1 bytes).
bool FormatIn(char* buf, std::string& out, size_t n, const char* fmt, va_list ap) {
  int m = std::vsnprintf(buf, n + 1, fmt, ap);
  if (m < 0) return false;
  out.assign(buf, static_cast<size_t>(m) < n ? static_cast<size_t>(m) : n);
  return true;
}

// The same in the first attempt's full stack buffer (n < kFormatFirst). Out
// of line, so that its frame is only touched by the threads that format long
// texts.
__attribute__((noinline)) bool FormatLong(std::string& out, size_t n, const char* fmt, va_list ap) {
  char stack[kFormatFirst];
  return FormatIn(stack, out, n, fmt, ap);
}

// The same in one exact heap buffer.
bool FormatOnHeap(std::string& out, size_t n, const char* fmt, va_list ap) {
  std::unique_ptr<char[]> heap(new char[n + 1]);
  return FormatIn(heap.get(), out, n, fmt, ap);
}

// Formats into a first stack buffer of `first` bytes; only when the result
// does not fit, a second time into one exact heap buffer. A result of
// kFormatShort bytes or more is formatted a second time on the stack, which
// allocates nothing. Returns false when the formatter fails; out is untouched
// then.
bool FormatInto(std::string& out, size_t first, const char* fmt, va_list ap) {
  if (!fmt) return false;
  char stack[kFormatShort];
  const size_t short_room = first < kFormatShort ? first : kFormatShort;
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(stack, short_room, fmt, ap);
  bool ok = n >= 0;
  if (ok && static_cast<size_t>(n) < short_room) {
    out.assign(stack, static_cast<size_t>(n));
  } else if (ok && static_cast<size_t>(n) < first) {
    ok = FormatLong(out, static_cast<size_t>(n), fmt, again);
  } else if (ok) {
    ok = FormatOnHeap(out, static_cast<size_t>(n), fmt, again);
  }
  va_end(again);
  return ok;
}

// ---- Search ---------------------------------------------------------------------

// Position of the first occurrence of pat (plen > 0) in hay at from or later,
// or npos. Compares in place: nothing is copied or allocated.
template <typename Eq>
size_t FindBytes(const char* hay, size_t hlen, size_t from, const char* pat, size_t plen, Eq eq) {
  if (plen > hlen || from > hlen - plen) return std::string::npos;
  for (size_t i = from; i + plen <= hlen; ++i) {
    size_t k = 0;
    while (k < plen && eq(hay[i + k], pat[k])) ++k;
    if (k == plen) return i;
  }
  return std::string::npos;
}

bool ExactEq(char a, char b) { return a == b; }
bool FoldEq(char a, char b) {
  return LowerAscii(static_cast<unsigned char>(a)) == LowerAscii(static_cast<unsigned char>(b));
}

}  // namespace

namespace VORN {

// ---- Construction and access --------------------------------------------------------

u_string::u_string() = default;
u_string::u_string(const char* text) : text_(text ? text : "") {}
u_string::u_string(const char* data, size_t n)
    : text_(data && n ? std::string(data, n) : std::string()) {}
u_string::u_string(const std::string& text) : text_(text) {}
u_string::u_string(const u_string& other) : text_(other.text_) {}
u_string::u_string(u_string&& other) noexcept : text_(std::move(other.text_)) {}

u_string& u_string::operator=(const u_string& other) {
  if (this != &other) text_ = other.text_;
  return *this;
}

u_string& u_string::operator=(u_string&& other) noexcept {
  if (this != &other) text_ = std::move(other.text_);
  return *this;
}

// Wipes a key of its own; explicit_bzero, unlike memset, is never optimised
// away before the memory is freed.
u_string::~u_string() {
  if (key_is_default_) return;
  explicit_bzero(key_block_, sizeof key_block_);
  if (!key_text_.empty()) explicit_bzero(&key_text_[0], key_text_.size());
}

const char* u_string::c_str() const { return text_.c_str(); }
const std::string& u_string::str() const { return text_; }
size_t u_string::length() const { return text_.size(); }
bool u_string::empty() const { return text_.empty(); }
unsigned char u_string::at(size_t i) const {
  return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
}

const char* u_string::copy_to(char* buf) const {
  if (!buf) return c_str();
  std::memcpy(buf, text_.c_str(), text_.size() + 1);
  return buf;
}

// ---- Assignment --------------------------------------------------------------------------

u_string& u_string::assign(const char* text) {
  if (!text || !*text) {
    text_.clear();
  } else {
    text_.assign(text);
  }
  return *this;
}

u_string& u_string::operator=(const char* text) { return assign(text); }

u_string& u_string::operator=(int value) {
  text_ = std::to_string(value);
  return *this;
}

u_string& u_string::set_float(float v, int width, int precision) {
  return assign_format("%*.*f", width, precision, static_cast<double>(v));
}

u_string& u_string::clear() {
  text_.clear();
  return *this;
}

u_string& u_string::wipe() {
  if (!text_.empty()) explicit_bzero(&text_[0], text_.size());
  text_.clear();
  return *this;
}

// ---- Append ----------------------------------------------------------------------------

u_string& u_string::append(const char* text) {
  if (text) text_.append(text);
  return *this;
}

u_string& u_string::append(const u_string& text) {
  text_.append(text.text_);
  return *this;
}

u_string& u_string::append(char c) {
  if (c) text_.push_back(c);
  return *this;
}

u_string& u_string::append(int value) {
  text_.append(std::to_string(value));
  return *this;
}

u_string& u_string::append_bytes(const char* data, int n) {
  if (!data) return *this;
  for (int i = 0; i < n; ++i) {
    if (data[i]) text_.push_back(data[i]);
  }
  return *this;
}

u_string& u_string::append_format(const char* fmt, ...) {
  std::string piece;
  va_list ap;
  va_start(ap, fmt);
  bool ok = FormatInto(piece, kFormatFirst, fmt, ap);
  va_end(ap);
  if (ok) text_.append(piece);
  return *this;
}

// ---- Formatting --------------------------------------------------------------------------

std::string u_string::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ok = FormatInto(text_, kFormatFirst, fmt, ap);
  va_end(ap);
  return ok ? text_ : std::string();
}

u_string& u_string::assign_format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  FormatInto(text_, kAssignFormatFirst, fmt, ap);
  va_end(ap);
  return *this;
}

// ---- Comparison and tests ------------------------------------------------------------

bool u_string::operator==(const char* text) const {
  if (!text) return false;
  size_t n = std::strlen(text);
  return n == text_.size() && std::memcmp(text, text_.data(), n) == 0;
}

bool u_string::operator==(const u_string& other) const { return text_ == other.text_; }
bool u_string::operator!=(const char* text) const { return !(*this == text); }
bool u_string::operator!=(const u_string& other) const { return !(*this == other); }

bool u_string::equals_ignore_case(const char* text) const {
  if (!text) return false;
  size_t n = std::strlen(text);
  if (n != text_.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!FoldEq(text_[i], text[i])) return false;
  }
  return true;
}

bool u_string::equals_ignore_case(const u_string& other) const {
  if (other.text_.size() != text_.size()) return false;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (!FoldEq(text_[i], other.text_[i])) return false;
  }
  return true;
}

bool u_string::contains(const char* t) const { return find(0, t) != 0; }

bool u_string::contains_ignore_case(const char* t) const {
  if (!t || !*t) return true;
  return FindBytes(text_.data(), text_.size(), 0, t, std::strlen(t), FoldEq) != std::string::npos;
}

bool u_string::has_letter() const {
  for (char c : text_) {
    if (IsAsciiLetter(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool u_string::has_digit() const {
  for (char c : text_) {
    if (IsDigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Structural test over the C-string view: the first zero byte ends the text.
bool u_string::is_utf8() const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text_.c_str());
  while (*p) {
    unsigned char lead = *p++;
    int follow;
    if (lead < 0x80) {
      follow = 0;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      follow = 3;
    } else {
      return false;
    }
    for (int k = 0; k < follow; ++k, ++p) {
      if (*p < 0x80 || *p > 0xBF) return false;  // the terminator fails here too
    }
  }
  return true;
}

int u_string::find(int from, const char* t) const {
  if (!t || !*t) return 0;
  size_t start = from < 0 ? 0 : static_cast<size_t>(from);
  if (start >= text_.size()) return 0;
  size_t pos = FindBytes(text_.data(), text_.size(), start, t, std::strlen(t), ExactEq);
  return pos == std::string::npos ? 0 : static_cast<int>(pos + 1);
}

// ---- Transformations ---------------------------------------------------------------------

u_string& u_string::to_lower() {
  for (char& c : text_) c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
  return *this;
}

u_string& u_string::to_upper() {
  for (char& c : text_) c = static_cast<char>(UpperAscii(static_cast<unsigned char>(c)));
  return *this;
}

u_string& u_string::trim() {
  size_t b = 0, e = text_.size();
  while (b < e && IsTrimBlank(text_[b])) ++b;
  while (e > b && IsTrimBlank(text_[e - 1])) --e;
  text_ = text_.substr(b, e - b);
  return *this;
}

u_string& u_string::collapse_blanks() {
  std::string out;
  out.reserve(text_.size());
  bool pending = false;
  for (char c : text_) {
    if (IsCollapseBlank(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  text_.swap(out);
  return *this;
}

u_string& u_string::blank_invalid() {
  const AcceptedTable& table = Accepted();
  for (char& c : text_) {
    if (!table.ok[static_cast<unsigned char>(c)]) c = ' ';
  }
  return *this;
}

u_string& u_string::remove_accents() {
  const AccentTable& table = Accents();
  for (char& c : text_) {
    unsigned char base = table.base[static_cast<unsigned char>(c)];
    if (base) c = static_cast<char>(base);
  }
  return *this;
}

u_string& u_string::replace_all(const char* from, const char* to) {
  if (!from || !*from) return *this;
  size_t flen = std::strlen(from);
  if (text_.find(from, 0, flen) == std::string::npos) return *this;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text_.find(from, pos, flen)) != std::string::npos; pos = hit + flen) {
    out.append(text_, pos, hit - pos);
    if (to) out.append(to);
  }
  out.append(text_, pos, std::string::npos);
  text_.swap(out);
  return *this;
}

u_string& u_string::to_utf8() {
  if (is_utf8()) return *this;
  std::string out;
  if (u_charset_to_utf8(kLatin1, text_.data(), text_.size(), out) == RESULT_OK) text_.swap(out);
  return *this;
}

u_string& u_string::normalize() {
  blank_invalid();
  trim();
  collapse_blanks();
  replace_all(" ", "");
  return remove_accents();
}

// ---- Extraction ---------------------------------------------------------------------------

u_string u_string::substr(int pos, int count) const {
  if (pos < 0 || static_cast<size_t>(pos) > text_.size()) throw std::out_of_range(kSubstrError);
  if (count <= 0) return u_string();
  return u_string(text_.substr(static_cast<size_t>(pos), static_cast<size_t>(count)));
}

u_string u_string::before(const char* text, char c) {
  if (!text) return u_string();
  const char* hit = std::strchr(text, c);
  return hit && c ? u_string(text, static_cast<size_t>(hit - text)) : u_string(text);
}

u_string u_string::after(const char* text, char c) {
  if (!text || !c) return u_string();
  const char* hit = std::strchr(text, c);
  return hit ? u_string(hit + 1) : u_string();
}

std::vector<u_string> u_string::split(const char* separator) const {
  std::vector<u_string> pieces;
  size_t slen = separator ? std::strlen(separator) : 0;
  if (slen == 0) {
    pieces.emplace_back(text_);
    return pieces;
  }
  size_t pos = 0;
  for (size_t hit; (hit = text_.find(separator, pos, slen)) != std::string::npos;
       pos = hit + slen) {
    pieces.emplace_back(text_.substr(pos, hit - pos));
  }
  pieces.emplace_back(text_.substr(pos));
  return pieces;
}

u_string u_string::url_encode(const char* text) {
  u_string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    if (IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.text_.push_back(static_cast<char>(c));
    } else {
      out.text_.push_back('%');
      out.text_.push_back(kHexDigits[c >> 4]);
      out.text_.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return out;
}

// ---- Conversions ----------------------------------------------------------------------------

int32_t u_string::to_int() const {
  if (contains_ignore_case("0x")) {
    // The standard library decides (and throws) here on purpose: callers rely
    // on its invalid-argument and out-of-range errors.
    // 64 bits wide everywhere: a 32-bit board's unsigned long would throw
    // where a PC's wraps.
    unsigned long long v = std::stoull(text_, nullptr, 16);
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  size_t i = 0;
  while (i < text_.size() && IsTrimBlank(text_[i])) ++i;
  bool negative = false;
  if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
  uint32_t v = 0;  // wraps silently: there is no overflow check
  for (; i < text_.size() && IsDigit(static_cast<unsigned char>(text_[i])); ++i) {
    v = v * 10u + static_cast<uint32_t>(text_[i] - '0');
  }
  return static_cast<int32_t>(negative ? 0u - v : v);
}

}  // namespace VORN
