// Arbitrary bytes as cipher text: deciphering must answer 1 or 7 (or 0 for a
// genuine text) without reading outside the input; and any non-empty text
// without zero bytes must come back unchanged from encrypt then decrypt.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/u_result.h"
#include "utils/u_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const char* hex = input.c_str();  // the cipher reads up to the first zero byte

  unsigned char key[17] = {};
  std::memcpy(key, "fuzz-key-0123456", 16);
  char* out = nullptr;
  int rc = cipher_decrypt_hex(hex, &out, key);
  if (rc != RESULT_OK && rc != RESULT_ERROR && rc != RESULT_DATA_ERROR) std::abort();
  if ((rc == RESULT_OK) != (out != nullptr)) std::abort();
  std::free(out);

  VORN::u_string object;
  (void)object.decrypt(hex);

  // Round trip: the plain text is the input up to its first zero byte.
  VORN::u_string plain(hex);
  if (!plain.empty()) {
    VORN::u_string cipher = plain.encrypt();
    if (cipher.empty() || cipher.length() % 32 != 0) std::abort();
    if (!(object.decrypt(cipher.c_str()) == plain)) std::abort();
    VORN::u_string keyed(hex);
    keyed.set_key(hex);  // any key text; over 16 characters encrypt refuses
    VORN::u_string keyed_cipher = keyed.encrypt();
    if (plain.length() > 0 && std::strlen(hex) <= 16 && keyed_cipher.empty()) std::abort();
    if (!keyed_cipher.empty() && !(keyed.decrypt(keyed_cipher.c_str()) == plain)) std::abort();
  }
  return 0;
}
