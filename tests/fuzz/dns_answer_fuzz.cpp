// Fuzzes the DNS answer checks and the name reader with arbitrary datagrams.
// The query takes the datagram's own identifier, so the fuzzer gets past the
// identifier check and into the question and record parsing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/u_dns.h"
#include "utils/u_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  uint8_t query[U_DNS_MAX_QUERY];
  size_t queryLength = 0;
  if (u_dns_build_query("www.example.com", id, query, sizeof(query), &queryLength) != RESULT_OK)
    __builtin_trap();
  uint8_t out[4] = {};
  int rc = u_dns_parse_answer(data, size, query, queryLength, out);
  if (rc != RESULT_OK && rc != RESULT_NO_DATA && rc != RESULT_DATA_ERROR) __builtin_trap();

  uint8_t name[U_DNS_MAX_NAME];
  for (size_t pos = 0; pos < size && pos < 64; pos++) {
    size_t nameLength = 0, next = 0;
    if (u_dns_read_name(data, size, pos, name, &nameLength, &next) == RESULT_OK) {
      if (nameLength == 0 || nameLength > U_DNS_MAX_NAME || next > size || next <= pos)
        __builtin_trap();
    }
  }
  return 0;
}
