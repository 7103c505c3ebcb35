// Host name resolution with a process-wide cache. DNS_Resolve turns a host
// name into a dotted IPv4 text; answers are kept per host name for the life of
// the process, a stale answer (120 s or older) is refreshed by a detached
// background thread while the old address keeps being served, and when the
// system resolver gives no answer the fallback resolver table ([dns] servers
// in the settings file) is asked directly with the raw DNS client (u_dns.h).
// Two process-wide locks: the cache lock (entries) and the lookup lock (one
// LookupHost at a time); the lookup lock is never taken under the cache lock.
// Thread: any.
#pragma once

#include <ctime>

#include "utils/u_string.h"

// Resolves host into out (room for at least 16 bytes: "255.255.255.255").
// "127.0.0.1" and "localhost" answer 127.0.0.1 at once; otherwise the system
// resolver (IPv4), then a walk of the fallback resolver table.
// Returns: 0 with the dotted address in out; 1 when no address was found or
// host is null/empty (out untouched).
// Blocks: holds the lookup lock for the whole lookup: the system resolver's
// own timeouts, then up to about 12 s for the fallback walk.
int LookupHost(const char* host, char* out);

namespace VORN {

// The settings of the fallback resolver table.
constexpr const char* DNS_SETTINGS_SECTION = "dns";
// Comma-separated dotted IPv4 addresses, at most 16; blanks around items are
// ignored, invalid items skipped. Missing or without a valid item: built-in
// table of public resolvers, home-router gateways and regional providers.
constexpr const char* DNS_SETTINGS_SERVERS = "servers";

class sUtils {
 public:
  // Resolves host (blanks collapsed first) to a dotted IPv4 text.
  // A dotted IPv4 text comes back unchanged (without blanks), "localhost"
  // gives "127.0.0.1"; other names are answered from the cache, or looked up
  // with LookupHost on first use.
  // Returns: the dotted address; an empty text for an empty host and for a
  // host whose lookup failed (a failed first lookup is remembered as empty
  // until the entry is 120 s old).
  // Blocks: never for a cached host (a stale entry is refreshed in the
  // background); for an unknown host, as long as LookupHost.
  u_string DNS_Resolve(const u_string& host) const;
  u_string DNS_Resolve(const char* host) const;

  // True when text counts as a dotted IPv4 address for DNS_Resolve: "127.0.0.1",
  // or four parts at "." without letters, each with a digit and read as an
  // integer within 0..255.
  static bool IsDottedAddress(const u_string& text);

  // ---- Seams for tests and benchmarks (the defaults are the real ones) ----
  // The system resolver: fills out with an IPv4 address of host in network
  // byte order and returns true, or returns false. Default: gethostbyname2_r.
  using SystemResolver = bool (*)(const char* host, unsigned char out[4]);
  // The clock for the cache's ages, in seconds. Default: time(nullptr).
  using Clock = time_t (*)();
  // Each returns the previous function; null restores the default.
  // Call before other threads use the resolver.
  static SystemResolver SetSystemResolver(SystemResolver resolver);
  static Clock SetClock(Clock clock);
};

}  // namespace VORN
