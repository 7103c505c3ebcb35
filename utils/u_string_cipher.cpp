// The content cipher of u_string and its C-level form: the only source of the
// text type that reads the settings file (key and check constants) or uses
// mbedTLS, so everything else about texts links without either.
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/sSettings.h"
#include "utils/u_result.h"
#include "utils/u_string.h"

namespace {

// Cipher settings: the key and the two check-value constants are shared with
// the peers that exchange enciphered text; never log or trace them.
const char kCipherSection[] = "cipher";
const char kCipherKeyKey[] = "key";
const char kCipherCheckStartKey[] = "check_start";
const char kCipherCheckMaskKey[] = "check_mask";
const char kDefaultCipherKey[] = "Vn7#kQ2!xR9$mT4&";
constexpr int kDefaultCheckStart = 0x5A3C;
constexpr int kDefaultCheckMask = 0xC3A5;

constexpr size_t kKeyBytes = 16;
constexpr size_t kBlock = 16;
const unsigned char kTrailerTag[8] = {'V', 'O', 'R', 'N', '1', '2', '8', 0};
constexpr size_t kCheckOffset = 8;
constexpr size_t kMinHex = 32;

// ---- Helpers -----------------------------------------------------------------------

const char kHexDigits[] = "0123456789ABCDEF";

// Hex digit value without validation: anything that is not a digit or a
// letter A-F in either case (a space, for example) counts as 0.
unsigned char HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return 0;
}

// start + the sum of the bytes as signed 8-bit numbers, xor mask; computed
// modulo 2^32 so that any length is defined.
uint32_t CheckValue(const unsigned char* p, size_t n) {
  uint32_t start = static_cast<uint32_t>(VORN::sSettings::GetInt(
                       kCipherSection, kCipherCheckStartKey, kDefaultCheckStart)) &
                   0xFFFFu;
  uint32_t mask = static_cast<uint32_t>(VORN::sSettings::GetInt(kCipherSection, kCipherCheckMaskKey,
                                                                kDefaultCheckMask)) &
                  0xFFFFu;
  uint32_t sum = start;
  for (size_t i = 0; i < n; ++i)
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
  return sum ^ mask;
}

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Runs every 16-byte block of buf (len a multiple of 16) through AES-128 ECB
// in place. Returns false when the library refuses the key or a block.
bool AesEcb(const unsigned char* key_block, int mode, unsigned char* buf, size_t len) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key_block, 128)
                                       : mbedtls_aes_setkey_dec(&ctx, key_block, 128);
  for (size_t off = 0; rc == 0 && off < len; off += kBlock) {
    unsigned char in[kBlock];
    std::memcpy(in, buf + off, kBlock);
    rc = mbedtls_aes_crypt_ecb(&ctx, mode, in, buf + off);
    mbedtls_platform_zeroize(in, sizeof in);
  }
  mbedtls_aes_free(&ctx);  // wipes the round keys
  return rc == 0;
}

// A zero-filled heap buffer that is wiped before it is released.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t n)
      : n_(n), p_(static_cast<unsigned char*>(std::calloc(n ? n : 1, 1))) {
    if (!p_) throw std::bad_alloc();
  }
  ~SecretBuffer() {
    mbedtls_platform_zeroize(p_, n_);
    std::free(p_);
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  unsigned char* get() { return p_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  unsigned char* p_;
};

char* MallocText(const unsigned char* p, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) throw std::bad_alloc();
  std::memcpy(out, p, n);
  out[n] = 0;
  return out;
}

// The wiped-and-freed form of a text handed out by the C-level cipher.
VORN::u_string TakeSecretText(char* text) {
  if (!text) return VORN::u_string();
  size_t n = std::strlen(text);
  VORN::u_string result(text, n);
  mbedtls_platform_zeroize(text, n);
  std::free(text);
  return result;
}

}  // namespace

// ---- C-level cipher ---------------------------------------------------------------

int cipher_encrypt_hex(const char* text, char** out, const unsigned char* key_block) {
  if (out) *out = nullptr;
  if (!out || !key_block || !text) return RESULT_DATA_ERROR;
  size_t len = std::strlen(text);
  if (len == 0) return RESULT_DATA_ERROR;
  size_t padded = (len + kBlock - 1) / kBlock * kBlock;
  SecretBuffer clear(padded + kBlock);
  std::memcpy(clear.get(), text, len);
  unsigned char* trailer = clear.get() + padded;
  std::memcpy(trailer, kTrailerTag, sizeof kTrailerTag);
  PutLe32(trailer + kCheckOffset, CheckValue(clear.get(), len));
  if (!AesEcb(key_block, MBEDTLS_AES_ENCRYPT, clear.get(), clear.size())) return RESULT_DATA_ERROR;

  char* hex = static_cast<char*>(std::malloc(clear.size() * 2 + 1));
  if (!hex) throw std::bad_alloc();
  for (size_t i = 0; i < clear.size(); ++i) {
    hex[2 * i] = kHexDigits[clear.get()[i] >> 4];
    hex[2 * i + 1] = kHexDigits[clear.get()[i] & 0x0F];
  }
  hex[clear.size() * 2] = 0;
  *out = hex;
  return RESULT_OK;
}

int cipher_decrypt_hex(const char* hex, char** out, const unsigned char* key_block) {
  if (out) *out = nullptr;
  if (!out || !key_block) return RESULT_DATA_ERROR;
  size_t h = hex ? std::strlen(hex) : 0;
  if (h < kMinHex) return RESULT_ERROR;
  if (h == kMinHex || h % kMinHex != 0) return RESULT_DATA_ERROR;

  SecretBuffer clear(h / 2);
  for (size_t i = 0; i < clear.size(); ++i) {
    clear.get()[i] =
        static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  if (!AesEcb(key_block, MBEDTLS_AES_DECRYPT, clear.get(), clear.size())) return RESULT_DATA_ERROR;

  size_t body = clear.size() - kBlock;
  const unsigned char* trailer = clear.get() + body;
  if (std::memcmp(trailer, kTrailerTag, sizeof kTrailerTag) != 0) return RESULT_DATA_ERROR;
  const unsigned char* end = static_cast<const unsigned char*>(std::memchr(clear.get(), 0, body));
  size_t len = end ? static_cast<size_t>(end - clear.get()) : body;
  if (CheckValue(clear.get(), len) != GetLe32(trailer + kCheckOffset)) return RESULT_DATA_ERROR;
  *out = MallocText(clear.get(), len);
  return RESULT_OK;  // the clear buffer, trailer included, is wiped on release
}

namespace VORN {

// ---- The object's cipher ------------------------------------------------------------------

void u_string::set_key(const char* key) {
  if (!key_text_.empty()) mbedtls_platform_zeroize(&key_text_[0], key_text_.size());
  key_text_.assign(key ? key : "");
  mbedtls_platform_zeroize(key_block_, sizeof key_block_);
  if (key_text_.size() <= kKeyBytes) std::memcpy(key_block_, key_text_.data(), key_text_.size());
  key_is_default_ = false;
}

bool u_string::resolve_key(unsigned char block[17]) const {
  std::memset(block, 0, 17);
  if (!key_is_default_) {
    std::memcpy(block, key_block_, 17);
    return key_text_.size() <= kKeyBytes;
  }
  u_string key = sSettings::GetString(kCipherSection, kCipherKeyKey, kDefaultCipherKey);
  bool usable = key.length() <= kKeyBytes;
  if (usable) std::memcpy(block, key.text_.data(), key.length());
  key.wipe();
  return usable;
}

u_string u_string::encrypt() const {
  unsigned char block[17];
  char* hex = nullptr;
  if (resolve_key(block)) {
    if (cipher_encrypt_hex(text_.c_str(), &hex, block) != RESULT_OK) hex = nullptr;
  }
  mbedtls_platform_zeroize(block, sizeof block);
  u_string result(hex);
  std::free(hex);
  return result;
}

u_string u_string::decrypt(const char* hex) const {
  unsigned char block[17];
  resolve_key(block);  // deciphering ignores the key text's length
  char* plain = nullptr;
  if (cipher_decrypt_hex(hex, &plain, block) != RESULT_OK) plain = nullptr;
  mbedtls_platform_zeroize(block, sizeof block);
  return TakeSecretText(plain);
}

}  // namespace VORN
