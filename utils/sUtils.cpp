// Host name resolution: the host cache with background refresh, the lookup
// lock, the system resolver and the walk of the fallback resolver table.
#include "utils/sUtils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/sSettings.h"
#include "utils/u_dns.h"
#include "utils/u_log.h"
#include "utils/u_result.h"

namespace {

constexpr const char* kLoopbackText = "127.0.0.1";
constexpr const char* kLocalhost = "localhost";
constexpr const char* kAddressFormat = "%d.%d.%d.%d";
constexpr const char* kLogNoRefreshThread = "DNS: thread de atualizacao nao criada: ";
constexpr const char* kLogBadServer = "DNS: servidor invalido em [dns] servers: ";
constexpr const char* kLogTooManyServers = "DNS: [dns] servers tem mais de 16 enderecos";
constexpr const char* kLogNoServers =
    "DNS: [dns] servers sem endereco valido, usando a tabela padrao";

constexpr int kRefreshAgeSeconds = 120;
constexpr int kResolverSlots = 16;
constexpr int kAttemptsPerQuery = 3;
constexpr size_t kHostentBufferStart = 1024;
constexpr size_t kHostentBufferMax = 65536;

// Built-in fallback table, in the order asked: public resolvers, common
// home-router gateways, resolvers of regional providers.
constexpr std::array<const char*, kResolverSlots> kDefaultResolvers = {
    "8.8.8.8",      "1.1.1.1",        "9.9.9.9",         "8.8.4.4",
    "1.0.0.1",      "208.67.222.222", "149.112.112.112", "208.67.220.220",
    "192.168.0.1",  "192.168.1.1",    "10.0.0.1",        "192.168.15.1",
    "189.38.95.95", "189.38.95.96",   "181.213.132.2",   "181.213.132.3",
};

struct HostCacheEntry {
  VORN::u_string host;      // as asked, after blank clean-up
  VORN::u_string address;   // dotted IPv4; empty when the first lookup failed
  time_t time = 0;          // created, or last refreshed with an address
  time_t lastAttempt = 0;   // last lookup started for this entry
  bool refreshing = false;  // a refresh thread owns the next update
};

// The cache and the resolver table are never destroyed: a detached refresh
// thread may still use them while the process runs its exit handlers.
std::mutex g_cacheLock;
// Guarded by g_cacheLock; never shrunk.
std::vector<HostCacheEntry>& Cache() {
  static auto* cache = new std::vector<HostCacheEntry>;
  return *cache;
}

std::mutex g_lookupLock;
// Resolver table and rotation index: guarded by g_lookupLock.
std::array<std::string, kResolverSlots>& Resolvers() {
  static auto* table = new std::array<std::string, kResolverSlots>;
  return *table;
}
int g_rotation = 0;

bool SystemResolve(const char* host, unsigned char out[4]);
time_t SystemClock() { return time(nullptr); }

std::atomic<VORN::sUtils::SystemResolver> g_systemResolver{&SystemResolve};
std::atomic<VORN::sUtils::Clock> g_clock{&SystemClock};

time_t Now() { return g_clock.load()(); }

// The system resolver, IPv4 only. The reentrant call, so that a resolver
// used elsewhere in the process cannot clobber the answer.
bool SystemResolve(const char* host, unsigned char out[4]) {
  std::vector<char> buffer(kHostentBufferStart);
  while (true) {
    struct hostent entry;
    struct hostent* result = nullptr;
    int herr = 0;
    int rc = gethostbyname2_r(host, AF_INET, &entry, buffer.data(), buffer.size(), &result, &herr);
    if (rc == ERANGE && buffer.size() < kHostentBufferMax) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->h_length != 4 || result->h_addr_list[0] == nullptr)
      return false;
    memcpy(out, result->h_addr_list[0], 4);
    return true;
  }
}

void FormatAddress(const unsigned char addr[4], char* out) {
  snprintf(out, 16, kAddressFormat, addr[0], addr[1], addr[2], addr[3]);
}

// Fills the resolver table from [dns] servers, or with the built-in table.
// Caller holds g_lookupLock.
void FillResolverTable() {
  for (auto& slot : Resolvers()) slot.clear();
  VORN::u_string setting =
      VORN::sSettings::GetString(VORN::DNS_SETTINGS_SECTION, VORN::DNS_SETTINGS_SERVERS, "");
  int used = 0;
  if (!setting.empty()) {
    for (VORN::u_string item : setting.split(",")) {
      item.collapse_blanks();
      if (item.empty()) continue;
      if (used == kResolverSlots) {
        LOGW << kLogTooManyServers;
        break;
      }
      struct in_addr ignored;
      if (inet_pton(AF_INET, item.c_str(), &ignored) != 1) {
        LOGW << kLogBadServer << item;
        continue;
      }
      Resolvers()[used++] = item.str();
    }
    if (used == 0) LOGW << kLogNoServers;
  }
  if (used > 0) return;
  for (int i = 0; i < kResolverSlots; i++) Resolvers()[i] = kDefaultResolvers[i];
}

enum class QueryOutcome { address, none, unusable_name };

// One raw query of up to three attempts, starting at the rotation slot. An
// attempt without an answer moves the rotation on by one slot. Caller holds
// g_lookupLock.
QueryOutcome RawQuery(const char* host, uint8_t addr[4]) {
  for (int attempt = 0; attempt < kAttemptsPerQuery; attempt++) {
    if (g_rotation >= kResolverSlots) g_rotation = 0;
    const std::string& server = Resolvers()[g_rotation];
    if (server.empty()) continue;  // an unused slot counts as a failed attempt
    int rc = u_dns_query(server.c_str(), host, addr);
    if (rc == RESULT_OK) return QueryOutcome::address;
    if (rc == RESULT_NO_DATA) return QueryOutcome::none;
    if (rc == RESULT_DATA_ERROR) return QueryOutcome::unusable_name;
    if (rc == RESULT_NO_ANSWER) g_rotation++;
  }
  return QueryOutcome::none;
}

// The fallback walk over the resolver table. Caller holds g_lookupLock.
bool WalkResolvers(const char* host, uint8_t addr[4]) {
  FillResolverTable();
  g_rotation = 0;
  while (g_rotation < kResolverSlots) {
    QueryOutcome outcome = RawQuery(host, addr);
    if (outcome == QueryOutcome::address && addr[0] != 0) return true;
    if (outcome == QueryOutcome::unusable_name) return false;
    g_rotation++;
  }
  return false;
}

// Index of host's entry, or -1. Caller holds g_cacheLock.
int FindEntry(const VORN::u_string& host) {
  const std::vector<HostCacheEntry>& cache = Cache();
  for (size_t i = 0; i < cache.size(); i++) {
    if (cache[i].host == host) return static_cast<int>(i);
  }
  return -1;
}

// Whether entry is due for a refresh: 120 s after its last lookup, or when
// the clock went back past it (an unset clock at boot must not freeze it).
bool RefreshDue(const HostCacheEntry& entry, time_t now) {
  if (entry.refreshing) return false;
  return now < entry.lastAttempt || now - entry.lastAttempt >= kRefreshAgeSeconds;
}

// The body of a detached refresh thread for entry index.
void RefreshEntry(size_t index, VORN::u_string host) {
  char out[16];
  bool found = LookupHost(host.c_str(), out) == 0;
  std::lock_guard<std::mutex> lock(g_cacheLock);
  HostCacheEntry& entry = Cache()[index];
  if (found) {
    entry.address = out;
    entry.time = Now();
  }
  // A failed refresh is tried again by a later stale lookup.
  entry.refreshing = false;
}

// Starts a refresh of entry index. Caller holds g_cacheLock.
void StartRefresh(size_t index, time_t now) {
  HostCacheEntry& entry = Cache()[index];
  entry.refreshing = true;
  entry.lastAttempt = now;
  try {
    std::thread(RefreshEntry, index, entry.host).detach();
  } catch (const std::system_error& e) {
    entry.refreshing = false;
    LOGE << kLogNoRefreshThread << e.what();
  }
}

// Stores the result of a first lookup, unless another caller stored the
// same host meanwhile. Returns the address to answer with.
VORN::u_string StoreLookup(const VORN::u_string& host, bool found, const char* address) {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  time_t now = Now();
  int index = FindEntry(host);
  if (index < 0) {
    HostCacheEntry entry;
    entry.host = host;
    entry.address = found ? address : "";
    entry.time = entry.lastAttempt = now;
    Cache().push_back(entry);
    return Cache().back().address;
  }
  HostCacheEntry& entry = Cache()[static_cast<size_t>(index)];
  if (found) {
    entry.address = address;
    entry.time = now;
  }
  return entry.address;
}

// One part of a dotted address: no letter, at least one digit, and read as a
// decimal integer (leading blanks and a sign allowed, reading stops at the
// first other byte) within 0..255.
bool PartIsByte(const char* p, const char* end) {
  bool digit = false;
  for (const char* q = p; q < end; q++) {
    unsigned char c = static_cast<unsigned char>(*q);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
    if (c >= '0' && c <= '9') digit = true;
  }
  if (!digit) return false;
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > 255) return false;
  }
  return !negative || value == 0;
}

}  // namespace

int LookupHost(const char* host, char* out) {
  if (host == nullptr || *host == '\0' || out == nullptr) return 1;
  std::lock_guard<std::mutex> lock(g_lookupLock);
  if (strcmp(host, kLoopbackText) == 0 || strcmp(host, kLocalhost) == 0) {
    strcpy(out, kLoopbackText);
    return 0;
  }
  unsigned char addr[4] = {};
  if (g_systemResolver.load()(host, addr) || WalkResolvers(host, addr)) {
    FormatAddress(addr, out);
    return 0;
  }
  return 1;
}

namespace VORN {

bool sUtils::IsDottedAddress(const u_string& text) {
  if (text == kLoopbackText) return true;
  const char* p = text.str().data();
  const char* end = p + text.length();
  int parts = 0;
  while (true) {
    const char* dot = static_cast<const char*>(memchr(p, '.', static_cast<size_t>(end - p)));
    const char* partEnd = dot ? dot : end;
    if (++parts > 4 || !PartIsByte(p, partEnd)) return false;
    if (dot == nullptr) return parts == 4;
    p = dot + 1;
  }
}

u_string sUtils::DNS_Resolve(const char* host) const { return DNS_Resolve(u_string(host)); }

u_string sUtils::DNS_Resolve(const u_string& host) const {
  u_string h(host);
  h.collapse_blanks();
  // A zero byte would make the looked-up name differ from the cached one.
  if (h.empty() || strlen(h.c_str()) != h.length()) return u_string();
  if (IsDottedAddress(h)) return h;
  if (h == kLocalhost) return u_string(kLoopbackText);
  {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    int index = FindEntry(h);
    if (index >= 0) {
      time_t now = Now();
      if (RefreshDue(Cache()[static_cast<size_t>(index)], now))
        StartRefresh(static_cast<size_t>(index), now);
      return Cache()[static_cast<size_t>(index)].address;
    }
  }
  char out[16];
  bool found = LookupHost(h.c_str(), out) == 0;
  return StoreLookup(h, found, out);
}

sUtils::SystemResolver sUtils::SetSystemResolver(SystemResolver resolver) {
  return g_systemResolver.exchange(resolver ? resolver : &SystemResolve);
}

sUtils::Clock sUtils::SetClock(Clock clock) {
  return g_clock.exchange(clock ? clock : &SystemClock);
}

}  // namespace VORN
