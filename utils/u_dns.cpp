// The raw DNS client: query building, answer checks and one UDP exchange.
#include "utils/u_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "utils/sSystem.h"
#include "utils/u_debug.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace {

constexpr const char* kTraceDropped = "DNS: datagrama descartado (%d bytes) de %s";
constexpr const char* kTraceNoSocket = "DNS: erro no socket para %s: %s";
constexpr const char* kRandomDevice = "/dev/urandom";

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr int kMaxChain = 8;  // CNAME steps followed from the name asked
constexpr uint16_t kClassIn = 1;
constexpr uint8_t kFlagQr = 0x80;      // first flag byte
constexpr uint8_t kFlagTc = 0x02;      // first flag byte
constexpr uint8_t kFlagRd = 0x01;      // first flag byte
constexpr uint8_t kOpcodeMask = 0x78;  // first flag byte
constexpr uint8_t kRcodeMask = 0x0F;   // second flag byte
constexpr uint8_t kPointerBits = 0xC0;
constexpr size_t kRecordFixed = 10;  // type, class, ttl, rdlength

bool trace_on() { return g_debug.tcpip || VORN::sSystem::TcpDebug(); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// Writes name in label form into out (room: U_DNS_MAX_NAME). Returns its
// length, or 0 when the name cannot be written as a DNS name.
size_t encode_name(const char* name, uint8_t* out) {
  size_t n = strlen(name);
  if (n > 0 && name[n - 1] == '.') n--;
  if (n == 0) return 0;
  size_t used = 0;
  size_t start = 0;
  while (start <= n) {
    const char* dot = static_cast<const char*>(memchr(name + start, '.', n - start));
    size_t end = dot ? static_cast<size_t>(dot - name) : n;
    size_t label = end - start;
    if (label == 0 || label > U_DNS_MAX_LABEL) return 0;
    if (used + 1 + label + 1 > U_DNS_MAX_NAME) return 0;
    out[used++] = static_cast<uint8_t>(label);
    memcpy(out + used, name + start, label);
    used += label;
    start = end + 1;
  }
  out[used++] = 0;
  return used;
}

bool same_name(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; i++) {
    uint8_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// One resource record as found in a message: its owner name (label form,
// uncompressed), type, class and where its data lies.
struct Record {
  uint8_t owner[U_DNS_MAX_NAME];
  size_t ownerLength = 0;
  uint16_t type = 0;
  uint16_t cls = 0;
  size_t rdata = 0;
  size_t rdlength = 0;
};

// Reads the record at *pos and moves *pos past it. False when it is
// malformed: name, fixed part or data running past the message, or an A
// record of class IN whose data is not exactly 4 bytes.
bool read_record(const uint8_t* msg, size_t length, size_t* pos, Record* r) {
  size_t next = 0;
  if (u_dns_read_name(msg, length, *pos, r->owner, &r->ownerLength, &next) != RESULT_OK)
    return false;
  if (length - next < kRecordFixed) return false;
  r->type = get16(msg + next);
  r->cls = get16(msg + next + 2);
  r->rdlength = get16(msg + next + 8);
  r->rdata = next + kRecordFixed;
  if (r->rdlength > length - r->rdata) return false;
  if (r->type == kTypeA && r->cls == kClassIn && r->rdlength != 4) return false;
  *pos = r->rdata + r->rdlength;
  return true;
}

// The header checks: identifier, response bit, opcode, truncation, rcode.
bool header_matches(const uint8_t* data, const uint8_t* query) {
  if (get16(data) != get16(query)) return false;
  if (!(data[2] & kFlagQr)) return false;
  if ((data[2] & kOpcodeMask) != (query[2] & kOpcodeMask)) return false;
  if (data[2] & kFlagTc) return false;
  if ((data[3] & kRcodeMask) != 0) return false;
  return get16(data + 4) == 1;
}

// The question of the answer must be the query's, name compared without case.
bool question_matches(const uint8_t* data, size_t length, const uint8_t* query, size_t queryLength,
                      size_t* after) {
  uint8_t asked[U_DNS_MAX_NAME], echoed[U_DNS_MAX_NAME];
  size_t askedLength = 0, askedNext = 0, echoedLength = 0, echoedNext = 0;
  if (u_dns_read_name(query, queryLength, U_DNS_HEADER_SIZE, asked, &askedLength, &askedNext) !=
      RESULT_OK)
    return false;
  if (queryLength - askedNext < 4) return false;
  if (u_dns_read_name(data, length, U_DNS_HEADER_SIZE, echoed, &echoedLength, &echoedNext) !=
      RESULT_OK)
    return false;
  if (length - echoedNext < 4) return false;
  if (!same_name(asked, askedLength, echoed, echoedLength)) return false;
  if (memcmp(query + askedNext, data + echoedNext, 4) != 0) return false;
  *after = echoedNext + 4;
  return true;
}

// A random query identifier; never the clock, so it cannot be guessed.
bool random_id(uint16_t* id) {
  ssize_t n;
  do {
    n = getrandom(id, sizeof(*id), GRND_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(*id))) return true;
  // Early in boot the pool may not be ready; urandom never blocks.
  int fd = open(kRandomDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  do {
    n = read(fd, id, sizeof(*id));
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(sizeof(*id));
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A non-blocking UDP socket connected to server:53, so the kernel delivers
// only that server's datagrams. Returns the descriptor or -1.
int open_connected(const struct in_addr& server) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(U_DNS_PORT);
  sa.sin_addr = server;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool send_query(int fd, const uint8_t* query, size_t length) {
  ssize_t n;
  do {
    n = send(fd, query, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(length);
}

// Waits in poll on fd for an acceptable answer to query, until the window
// ends. A datagram that is dropped costs only its own check: the window is
// time, not a count of receives. Returns a result of u_dns_query.
int wait_answer(int fd, const char* server, const uint8_t* query, size_t queryLength,
                uint8_t out[4]) {
  std::vector<uint8_t> area(U_DNS_RECEIVE_SIZE);
  const int64_t deadline = monotonic_ms() + U_DNS_WAIT_MS;
  for (;;) {
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) return RESULT_NO_ANSWER;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return RESULT_NO_ANSWER;
    if (ready <= 0) continue;
    // Take everything queued before waiting again.
    for (;;) {
      ssize_t n = recv(fd, area.data(), area.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNREFUSED) return RESULT_NO_ANSWER;  // nobody on port 53
        break;  // nothing more queued (or a passing error): wait again
      }
      int rc = u_dns_parse_answer(area.data(), static_cast<size_t>(n), query, queryLength, out);
      if (rc == RESULT_OK || rc == RESULT_NO_DATA) return rc;
      if (trace_on()) {
        TRACE_HEADER();
        trace_printf(kTraceDropped, static_cast<int>(n), server);
      }
    }
  }
}

// Whether name (label form) is one of the chain's names.
bool in_chain(const uint8_t chain[][U_DNS_MAX_NAME], const size_t* lengths, int count,
              const uint8_t* name, size_t nameLength) {
  for (int i = 0; i < count; i++) {
    if (same_name(chain[i], lengths[i], name, nameLength)) return true;
  }
  return false;
}

}  // namespace

int u_dns_build_query(const char* name, uint16_t id, uint8_t* out, size_t cap, size_t* outLength) {
  *outLength = 0;
  if (name == nullptr) return RESULT_DATA_ERROR;
  uint8_t labels[U_DNS_MAX_NAME];
  size_t n = encode_name(name, labels);
  if (n == 0) return RESULT_DATA_ERROR;
  size_t total = U_DNS_HEADER_SIZE + n + 4;
  if (out == nullptr || cap < total) return RESULT_LENGHT_ERROR;
  memset(out, 0, U_DNS_HEADER_SIZE);
  put16(out, id);
  out[2] = kFlagRd;
  put16(out + 4, 1);
  memcpy(out + U_DNS_HEADER_SIZE, labels, n);
  put16(out + U_DNS_HEADER_SIZE + n, kTypeA);
  put16(out + U_DNS_HEADER_SIZE + n + 2, kClassIn);
  *outLength = total;
  return RESULT_OK;
}

int u_dns_read_name(const uint8_t* msg, size_t length, size_t pos, uint8_t* out, size_t* nameLength,
                    size_t* next) {
  *nameLength = 0;
  *next = 0;
  size_t p = pos, pieceStart = pos, used = 0, after = 0;
  int jumps = 0;
  while (true) {
    if (p >= length) return RESULT_DATA_ERROR;
    uint8_t c = msg[p];
    if ((c & kPointerBits) == kPointerBits) {
      if (length - p < 2) return RESULT_DATA_ERROR;
      size_t target = static_cast<size_t>(((c & 0x3F) << 8) | msg[p + 1]);
      // Pointing before the current piece makes every name finite.
      if (target >= pieceStart || ++jumps > U_DNS_MAX_JUMPS) return RESULT_DATA_ERROR;
      if (after == 0) after = p + 2;
      p = pieceStart = target;
      continue;
    }
    if (c & kPointerBits) return RESULT_DATA_ERROR;  // reserved label types
    if (c == 0) {
      if (used + 1 > U_DNS_MAX_NAME) return RESULT_DATA_ERROR;
      out[used++] = 0;
      *nameLength = used;
      *next = after ? after : p + 1;
      return RESULT_OK;
    }
    if (length - p - 1 < c) return RESULT_DATA_ERROR;
    if (used + 1 + c + 1 > U_DNS_MAX_NAME) return RESULT_DATA_ERROR;
    memcpy(out + used, msg + p, 1 + static_cast<size_t>(c));
    used += 1 + c;
    p += 1 + c;
  }
}

int u_dns_parse_answer(const uint8_t* data, size_t length, const uint8_t* query, size_t queryLength,
                       uint8_t out[4]) {
  if (data == nullptr || query == nullptr) return RESULT_DATA_ERROR;
  if (length < U_DNS_HEADER_SIZE || queryLength < U_DNS_HEADER_SIZE) return RESULT_DATA_ERROR;
  if (!header_matches(data, query)) return RESULT_DATA_ERROR;
  size_t pos = 0;
  if (!question_matches(data, length, query, queryLength, &pos)) return RESULT_DATA_ERROR;
  const unsigned answers = get16(data + 6);
  const unsigned others = static_cast<unsigned>(get16(data + 8)) + get16(data + 10);
  const size_t answersStart = pos;
  Record r;
  // Each record takes at least 11 bytes, so the counts cannot make this loop
  // run past the datagram.
  for (unsigned i = 0; i < answers + others; i++) {
    if (!read_record(data, length, &pos, &r)) return RESULT_DATA_ERROR;
  }
  // The names an address may be taken for: the name asked, then each name a
  // CNAME of the chain points to, in whatever order the records come.
  uint8_t chain[kMaxChain + 1][U_DNS_MAX_NAME];
  size_t chainLength[kMaxChain + 1] = {};
  size_t next = 0;
  if (u_dns_read_name(query, queryLength, U_DNS_HEADER_SIZE, chain[0], &chainLength[0], &next) !=
      RESULT_OK)
    return RESULT_DATA_ERROR;
  int links = 1;
  while (links <= kMaxChain) {
    bool extended = false;
    pos = answersStart;
    for (unsigned i = 0; i < answers && !extended; i++) {
      read_record(data, length, &pos, &r);  // checked above
      if (r.type != kTypeCname || r.cls != kClassIn) continue;
      if (!same_name(r.owner, r.ownerLength, chain[links - 1], chainLength[links - 1])) continue;
      uint8_t target[U_DNS_MAX_NAME];
      size_t targetLength = 0, after = 0;
      if (u_dns_read_name(data, length, r.rdata, target, &targetLength, &after) != RESULT_OK ||
          after != r.rdata + r.rdlength)
        continue;  // a damaged alias leads nowhere
      if (in_chain(chain, chainLength, links, target, targetLength))
        break;  // a loop ends the chain
      memcpy(chain[links], target, targetLength);
      chainLength[links++] = targetLength;
      extended = true;
    }
    if (!extended) break;
  }
  uint8_t addr[4] = {};
  bool found = false;
  pos = answersStart;
  for (unsigned i = 0; i < answers; i++) {
    read_record(data, length, &pos, &r);
    if (r.type != kTypeA || r.cls != kClassIn) continue;
    if (!in_chain(chain, chainLength, links, r.owner, r.ownerLength)) continue;
    memcpy(addr, data + r.rdata, 4);
    found = true;
  }
  if (!found) return RESULT_NO_DATA;
  memcpy(out, addr, 4);
  return RESULT_OK;
}

int u_dns_query(const char* server, const char* name, uint8_t out[4]) {
  struct in_addr serverAddr;
  if (server == nullptr || inet_pton(AF_INET, server, &serverAddr) != 1) return RESULT_DATA_ERROR;
  uint16_t id = 0;
  if (!random_id(&id)) return RESULT_ERROR;
  uint8_t query[U_DNS_MAX_QUERY];
  size_t queryLength = 0;
  if (u_dns_build_query(name, id, query, sizeof(query), &queryLength) != RESULT_OK)
    return RESULT_DATA_ERROR;
  int fd = open_connected(serverAddr);
  if (fd < 0 || !send_query(fd, query, queryLength)) {
    if (trace_on()) {
      TRACE_HEADER();
      trace_printf(kTraceNoSocket, server, strerror(errno));
    }
    if (fd >= 0) close(fd);
    return RESULT_ERROR;
  }
  int rc = wait_answer(fd, server, query, queryLength, out);
  close(fd);
  return rc;
}
