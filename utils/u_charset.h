// The character-set table behind the Latin-1 repair of u_string: three rows
// ("ISO-8859-1", "US-ASCII", "UTF-8"), looked up without regard to ASCII
// letter case, and the conversion of a single-byte text to UTF-8.
// Constants and pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One row of the table. A row without converters (UTF-8) has null pointers:
// its text passes unchanged.
struct tpCHARSET {
  const char* name = nullptr;
  unsigned char (*encode)(uint32_t code_point) = nullptr;  // unmappable -> '?'
  uint32_t (*decode)(unsigned char byte) = nullptr;
};

// The row named name (ASCII case ignored); null for an unknown or null name.
const tpCHARSET* u_charset_find(const char* name);

// Converts the n bytes at in, taken in the named character set, to UTF-8 in
// out (replacing its content). Zero bytes are converted like any other byte.
// Returns: RESULT_OK; RESULT_ERROR when the character set is unknown (out is
// then empty). When the output buffer cannot be obtained, writes
// "Out of memory!\n" to standard error and ends the process with status 1.
int u_charset_to_utf8(const char* charset, const char* in, size_t n, std::string& out);
