// IPv4 texts, interface addresses and masks, hardware addresses and the
// default gateway.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/hal_net.h"
#include "net/hal_net_internal.h"
#include "utils/sSystem.h"
#include "utils/u_debug.h"

using hal_net_internal::kAddressFormat;

namespace {

// Converts IPv4 addresses between text, byte arrays and 32-bit words, and reads interface
// addresses, masks and hardware addresses from the kernel through ioctl calls on a short-lived
// datagram socket, closed before each function returns. Parsing splits the text with SplitFour,
// which accepts several separator characters, and then reads each part as a number. Interface
// lookups go through ReadInterface, which walks the SIOCGIFCONF list and stops at the first
// matching entry. The default gateway is set by running a route command through sConsole::Execute.
// The functions return 0 on success and 1 on failure, and keep no state between calls.
constexpr const char* kHwDefault = "eth0";
constexpr const char* kHwFallback = "wlan0";
constexpr const char* kLoopbackInterface = "lo";
constexpr const char* kTraceInterface = "%s: %s";
constexpr const char* kGatewayCommand = "route add default gw %d.%d.%d.%d";

constexpr int kIpParseBuffer = 64;
constexpr int kInterfaceRoom = 32;  // SIOCGIFCONF entries read at most

// Splits text at the separators into exactly four non-empty parts.
bool SplitFour(const char* text, char parts[4][kIpParseBuffer]) {
  size_t len = strnlen(text, kIpParseBuffer);
  // Texts of 64 characters or more are rejected, so no part can outgrow its 64-byte row: at most
  // 63 characters plus the terminator.
  if (len >= static_cast<size_t>(kIpParseBuffer)) return false;
  int part = 0;
  size_t used = 0;
  // The loop runs through the terminator so the last part is closed like the others: "10,0;0/1"
  // yields "10", "0", "0", "1", while "1.2.3.4.5" fails at the fifth part and "1.2..4" or
  // "1.2.3.4." fail on an empty part.
  for (size_t i = 0; i <= len; i++) {
    char c = text[i];
    bool separator = c == '.' || c == '*' || c == ',' || c == '\\' || c == '/' || c == ';';
    if (separator || c == '\0') {
      if (used == 0 || part >= 4) return false;
      parts[part++][used] = '\0';
      used = 0;
      continue;
    }
    if (part >= 4) return false;
    parts[part][used++] = c;
  }
  return part == 4;
}

// The hardware address of one interface through sock.
bool ReadHwAddress(int sock, const char* name, uint8_t out[6]) {
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  // ifr_name must hold the name plus its terminator, so a name of IFNAMSIZ characters or more
  // fails here instead of being cut.
  if (strlen(name) >= sizeof(req.ifr_name)) return false;
  strcpy(req.ifr_name, name);
  if (ioctl(sock, SIOCGIFHWADDR, &req) < 0) return false;
  // Only the first six bytes of sa_data are copied; out is left untouched on any earlier failure.
  memcpy(out, req.ifr_hwaddr.sa_data, 6);
  return true;
}

enum class InterfaceValue { address, mask };

// Finds the interface (name, or the first that is not "lo") and reads value.
int ReadInterface(const char* name, InterfaceValue what, uint32_t* out) {
  // Zeroed first, so *out reads 0 whenever 1 is returned.
  if (out) *out = 0;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 1;
  struct ifreq entries[kInterfaceRoom];
  struct ifconf conf;
  memset(entries, 0, sizeof(entries));
  // ifc_len goes in as the room in bytes and comes back as the bytes filled, so at most 32 entries
  // are seen and later interfaces are never considered.
  conf.ifc_len = sizeof(entries);
  conf.ifc_req = entries;
  int result = 1;
  if (ioctl(sock, SIOCGIFCONF, &conf) == 0) {
    int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    bool anyName = name == nullptr || *name == '\0';
    for (int i = 0; i < count; i++) {
      struct ifreq& entry = entries[i];
      const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&entry.ifr_addr);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) break;
      TRACE_IF(g_debug.network2, kTraceInterface, entry.ifr_name, text);
      // With no name the first non-loopback entry matches; a named lookup needs the exact
      // interface name.
      bool match = anyName ? strcmp(entry.ifr_name, kLoopbackInterface) != 0
                           : strncmp(entry.ifr_name, name, IFNAMSIZ) == 0;
      if (!match) continue;
      if (what == InterfaceValue::address) {
        if (out) *out = sin->sin_addr.s_addr;
        result = 0;
      } else if (ioctl(sock, SIOCGIFNETMASK, &entry) == 0) {
        if (out)
          *out = reinterpret_cast<const struct sockaddr_in*>(&entry.ifr_netmask)->sin_addr.s_addr;
        result = 0;
      }
      // The first match ends the search even when the mask ioctl failed, leaving result at 1.
      break;
    }
  }
  close(sock);
  return result;
}

}  // namespace

// ---- Addresses ----------------------------------------------------------------

int u_ip_parse(const char* text, uint8_t out[4]) {
  if (text == nullptr) return 1;
  char parts[4][kIpParseBuffer];
  if (!SplitFour(text, parts)) return 1;
  // Examples of the byte kept: "300" gives 44, "-1" gives 255, and a part with no leading digits
  // such as "x" gives 0.
  for (int i = 0; i < 4; i++) {
    // Read as a decimal integer and kept as its lowest byte; strtoll clamps
    // instead of overflowing.
    out[i] = static_cast<uint8_t>(strtoll(parts[i], nullptr, 10) & 0xFF);
  }
  return 0;
}

int u_ip_to_text(const uint8_t ip[4], char* out) {
  snprintf(out, 16, kAddressFormat, ip[0], ip[1], ip[2], ip[3]);
  return 0;
}

int u_ip_to_text(uint32_t ip, char* out) {
  uint8_t bytes[4] = {static_cast<uint8_t>(ip & 0xFF), static_cast<uint8_t>((ip >> 8) & 0xFF),
                      static_cast<uint8_t>((ip >> 16) & 0xFF), static_cast<uint8_t>(ip >> 24)};
  return u_ip_to_text(bytes, out);
}

int u_get_hw_address(const char* name, uint8_t out[6]) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 1;
  int result = 0;
  if (name == nullptr || *name == '\0') {
    // With no name, "eth0" is tried and then "wlan0"; the first that answers fills out.
    if (!ReadHwAddress(sock, kHwDefault, out) && !ReadHwAddress(sock, kHwFallback, out)) result = 1;
  } else if (!ReadHwAddress(sock, name, out)) {
    // A named interface that cannot be read leaves out as six zero bytes.
    memset(out, 0, 6);
    result = 1;
  }
  close(sock);
  return result;
}

// Returns 0 with the matched interface's IPv4 address in network order, or 1 when nothing matched
// or the socket or list could not be read.
int HAL_NET_Read_MyIP_Address(const char* name, uint32_t* out) {
  return ReadInterface(name, InterfaceValue::address, out);
}

int HAL_NET_Read_Gateway_Address(const char* name, uint32_t* out) {
  return ReadInterface(name, InterfaceValue::address, out);
}

// Same search as the address lookup, but *out gets the netmask in network order.
int HAL_NET_Read_SubNetMask(const char* name, uint32_t* out) {
  return ReadInterface(name, InterfaceValue::mask, out);
}

int HAL_NET_Set_Gateway_Address(const uint8_t address[4]) {
  if (address == nullptr) return 1;
  char command[64];
  snprintf(command, sizeof(command), kGatewayCommand, address[0], address[1], address[2],
           address[3]);
  return VORN::sConsole::Execute(command) != 0 ? 1 : 0;
}
