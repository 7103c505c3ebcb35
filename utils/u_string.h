// u_string: the text value of the whole system. It owns a byte string (binary
// safe where the operation takes a length) and adds printf-style formatting,
// tolerant search and comparison, clean-up of operator-typed Latin-1 text,
// Latin-1 to UTF-8 repair and the content cipher (AES-128 ECB, uppercase hex).
// A plain value: copies carry the text, never the cipher key. An object is
// never shared between threads without the caller's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace VORN {

class u_string {
 public:
  // Construction. A null C string acts as an empty text. Implicit on purpose:
  // texts flow between C strings, std::string and u_string everywhere.
  u_string();
  u_string(const char* text);
  u_string(const char* data, size_t n);
  u_string(const std::string& text);
  // Copies and moves carry the text only: the target keeps its own key, and a
  // new object holds the default key.
  u_string(const u_string& other);
  u_string(u_string&& other) noexcept;
  u_string& operator=(const u_string& other);
  u_string& operator=(u_string&& other) noexcept;
  ~u_string();

  // Access.
  const char* c_str() const;       // valid until the next change
  const std::string& str() const;  // the bytes, zero bytes included
  size_t length() const;
  bool empty() const;
  unsigned char at(size_t i) const;  // 0 outside the text
  // Null buf: returns c_str(), copies nothing. Otherwise copies the text and
  // its terminator into buf (room for length()+1 bytes) and returns buf.
  const char* copy_to(char* buf) const;

  // Assignment. A null or empty C string clears the text.
  u_string& assign(const char* text);
  u_string& operator=(const char* text);
  u_string& operator=(int value);                          // decimal form
  u_string& set_float(float v, int width, int precision);  // "%<w>.<p>f"
  u_string& clear();
  // Overwrites every byte with zeros, then clears: for secrets (keys, private
  // key texts) that must not linger in freed memory.
  u_string& wipe();

  // Append; each returns the object. Zero bytes are never appended.
  u_string& append(const char* text);
  u_string& append(const u_string& text);
  u_string& append(char c);
  u_string& append(int value);
  u_string& append_bytes(const char* data, int n);
  u_string& append_format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Formatting into the object: first into an 8192-byte scratch buffer (256
  // for assign_format), a second, exact allocation only when that is too small
  // (short results go into 512 bytes of stack, and only longer ones into the
  // 8192: a thread's stack stays small).
  // On a formatter failure format returns "" and leaves the text unchanged.
  std::string format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  u_string& assign_format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Comparison and tests. A null C string never compares equal.
  bool operator==(const char* text) const;
  bool operator==(const u_string& other) const;
  bool operator!=(const char* text) const;
  bool operator!=(const u_string& other) const;
  bool equals_ignore_case(const char* text) const;
  bool equals_ignore_case(const u_string& other) const;
  bool contains(const char* t) const;              // null or empty t: false
  bool contains_ignore_case(const char* t) const;  // null or empty t: true
  bool has_letter() const;
  bool has_digit() const;
  bool is_utf8() const;

  // One-based position of the first occurrence of t starting at index from or
  // later; 0 when none, when t is null or empty, or from is at or past the end.
  // Allocates nothing when both texts are at most 28 bytes.
  int find(int from, const char* t) const;

  // Transformations in place; each returns the object.
  u_string& to_lower();
  u_string& to_upper();
  u_string& trim();             // spaces and tabs at both ends
  u_string& collapse_blanks();  // blanks: space, tab, CR
  u_string& blank_invalid();    // bytes outside the accepted Latin-1 set -> ' '
  u_string& remove_accents();   // Latin-1 accented letters -> base letters
  u_string& replace_all(const char* from, const char* to);
  u_string& to_utf8();    // Latin-1 -> UTF-8 unless already UTF-8
  u_string& normalize();  // for tolerant matching

  // Extraction; the object is unchanged.
  // Throws std::out_of_range("u_string::substr") when pos > length().
  u_string substr(int pos, int count) const;
  static u_string before(const char* text, char c);
  static u_string after(const char* text, char c);
  std::vector<u_string> split(const char* separator) const;
  static u_string url_encode(const char* text);

  // Integer value: hexadecimal when the text contains "0x" in any case (throws
  // std::invalid_argument when no digit, std::out_of_range past 64 bits; the
  // low 32 bits of a wider value), else decimal with optional sign, 0 without
  // digits.
  int32_t to_int() const;

  // Content cipher under this object's key: the default key (from the daemon's
  // settings, section "cipher", key "key", else the built-in text) until
  // set_key is called on this very object. encrypt: uppercase hex, empty on
  // failure (empty text, key text over 16 characters). decrypt: plain text,
  // empty on failure (short, malformed, wrong key, damaged). The first use
  // may read the settings file once.
  void set_key(const char* key);  // null acts as an empty key
  u_string encrypt() const;
  u_string decrypt(const char* hex) const;

 private:
  // Fills block with the key block in use (the default key's unless set_key
  // was called); false when the key text is over 16 characters (the block is
  // then all zero and encrypt refuses). The caller wipes block.
  bool resolve_key(unsigned char block[17]) const;

  std::string text_;
  std::string key_text_;  // as last set with set_key
  unsigned char key_block_[17] = {};
  bool key_is_default_ = true;  // the default comes from the settings, looked up when used
};

// Defined here, so that only code that prints to a stream builds one.
inline std::ostream& operator<<(std::ostream& os, const u_string& s) { return os << s.str(); }

}  // namespace VORN

// C-level content cipher over a 17-byte key block (16 key bytes and a zero).
// Layout: the plain text (up to its first zero byte) zero-padded to a multiple
// of 16, then a trailer block "VORN128\0" + 32-bit little-endian check value
// + 4 zero bytes; AES-128 ECB; two uppercase hex digits per byte. The check
// value's two 16-bit constants come from the settings (section "cipher", keys
// "check_start" and "check_mask") and must match every peer.
// Returns: RESULT_OK with *out a malloc'ed NUL-terminated text the caller
// frees (wipe it first when it is secret); RESULT_ERROR (1) when hex is
// shorter than 32 characters; RESULT_DATA_ERROR (7) for an empty plain text,
// a hex text of exactly 32 characters or not a multiple of 32, or one that is
// mis-keyed or damaged. Hex digits are not validated: anything that is not
// 0-9, A-F or a-f counts as 0. On failure *out is null.
// Thread: any. Blocks: the first use may read the settings file.
int cipher_encrypt_hex(const char* text, char** out, const unsigned char* key_block);
int cipher_decrypt_hex(const char* hex, char** out, const unsigned char* key_block);
