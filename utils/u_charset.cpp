/*
 * Finds a named single-byte character set, ignoring ASCII case, and converts text in it to UTF-8.
 * Each byte goes through the row's decoder and then the UTF-8 writer, while the row without
 * converters copies the text unchanged. Running out of memory ends the process instead of
 * returning.
 */
#include "utils/u_charset.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "utils/u_result.h"

namespace {

const char kOutOfMemory[] = "Out of memory!\n";

unsigned char EncodeLatin1(uint32_t cp) { return cp < 256 ? static_cast<unsigned char>(cp) : '?'; }
unsigned char EncodeAscii(uint32_t cp) { return cp < 128 ? static_cast<unsigned char>(cp) : '?'; }
uint32_t DecodeByte(unsigned char b) { return b; }

const tpCHARSET kCharsets[] = {
    {"ISO-8859-1", EncodeLatin1, DecodeByte},
    {"US-ASCII", EncodeAscii, DecodeByte},
    {"UTF-8", nullptr, nullptr},
};

// Code points below 0x80 take one byte and those below 0x800 take two; for example 0xE9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // The single-byte rows decode to code points below 256; wider values
    // are written in three bytes as the table promises.
    out.push_back(static_cast<char>(0xE0 | ((cp >> 12) & 0x0F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

[[noreturn]] void OutOfMemory() {
  std::fputs(kOutOfMemory, stderr);
  std::exit(1);
}

}  // namespace

const tpCHARSET* u_charset_find(const char* name) {
  if (!name) return nullptr;
  for (const auto& row : kCharsets) {
    if (strcasecmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

int u_charset_to_utf8(const char* charset, const char* in, size_t n, std::string& out) {
  out.clear();
  const tpCHARSET* row = u_charset_find(charset);
  if (!row) return RESULT_ERROR;
  // The character set is checked before the input, so an unknown name fails even for empty text.
  if (!in || n == 0) return RESULT_OK;
  try {
    if (!row->decode) {
      out.assign(in, n);
      return RESULT_OK;
    }
    // A decoded byte yields at most two UTF-8 bytes, so twice the input is reserved unless
    // doubling would overflow size_t.
    out.reserve(n < (SIZE_MAX / 2) ? n * 2 : n);
    for (size_t i = 0; i < n; ++i) AppendUtf8(row->decode(static_cast<unsigned char>(in[i])), out);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::length_error&) {
    OutOfMemory();
  }
  return RESULT_OK;
}
