// The rest of the socket family, for device-style code: listening TCP
// sockets, UDP sockets (local datagrams and multicast), IPv4 text conversion,
// interface address reads, and the socket table tcpCTRL: 10 polled TCP
// connections delivering events to callbacks (the HAL_NET_* functions).
// Conventions of net/u_tcp.h apply: plain integer results, close-on-exec
// descriptors, 1 ms polling pauses. u_tcp_*/u_udp_* trace under "-tcp-debug";
// HAL_NET_* under the platform's network switches.
// Thread: the u_* functions keep no state and run on any thread. The socket
// table has no lock: one thread owns it (connects, polls, reads, writes,
// closes) and its callbacks run on that thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// ---- Listening TCP ------------------------------------------------------------

// SO_REUSEADDR := value. Returns the setsockopt result (0, or -1).
int u_tcp_set_reuseaddr(int sock, int value);

// Runs on its own detached thread for each accepted client; owns clientSocket
// and must close it.
using u_tcp_client_callback = void (*)(int clientSocket);

// A listening TCP socket on port (SO_REUSEADDR, SO_REUSEPORT, TCP_QUICKACK;
// O_NONBLOCK per nonBlocking). address: a dotted IPv4 text binds that address
// only; null or empty binds every address.
// Without callback: returns the listening descriptor, or -1 ("illegal port
// number or port is busy.", "bind: erro " traced).
// With callback: names the calling thread "u_tcp_listen" and accepts clients
// for ever, each handed to callback on a new detached thread; returns -1 only
// when the socket cannot be set up or accept fails ("accept: error"), with the
// listening socket closed. Blocks: for ever with a callback.
int u_tcp_listen(const char* address, int port, int nonBlocking, int backlog,
                 u_tcp_client_callback callback);

// Accepts one client. When hostSize and serviceSize are both > 0, host and
// service receive the peer's numeric address and port texts (cut to the
// sizes); when outAddress and outPort are both given, they receive the
// peer's address and port in network order.
// Returns: the client descriptor; -1 when accept fails ("accept: error").
// Blocks: until a client arrives, unless the socket is non-blocking.
int u_tcp_listen_wait_client(int listenSocket, char* host, int hostSize, char* service,
                             int serviceSize, uint32_t* outAddress, uint16_t* outPort);

// ---- UDP ----------------------------------------------------------------------

// A UDP socket; SO_BROADCAST for the address "255.255.255.255"; O_NONBLOCK
// per nonBlocking. *outZero (when given) is set to 0; unused is not read.
// Returns: the descriptor; 0 on failure, with errorText (room: 1024 bytes)
// "NAO FOI POSSIVEL CONECTAR AO TOTEM (1): <address>" when the socket cannot
// be created (no descriptor left open).
int u_udp_open(const char* address, int nonBlocking, int unused, int* outZero, char* errorText);

// Sends one datagram to address:port.
// Returns: the sendto result; -1 for sock < 0, length > 32768 (nothing
// sent), a negative length or an address that is not a dotted IPv4 text.
int u_udp_sendto(const char* address, int sock, int port, const void* data, int length);

// A bound UDP socket: SO_REUSEADDR, SO_REUSEPORT, bound to group when given
// (non-empty), else to localAddress (null or empty: any), on port; a group
// text of 9 characters or more is joined on any interface.
// Returns: the descriptor; -200 socket not created ("ERRO CRIANDO SOCKET
// UDP" traced), -210 O_NONBLOCK failed, -220 SO_REUSEADDR failed, -240 bind
// failed (also for an address that is not a dotted IPv4 text), -250 joining
// the group failed. The socket is closed on every failure.
int u_udp_listen(const char* localAddress, const char* group, int port, int nonBlocking);

// ---- Addresses ----------------------------------------------------------------

// Reads an IPv4 text in which "*", ",", "\\", "/" and ";" also separate parts
// (so "192,168;0/1" is 192.168.0.1). Each part is read as a decimal integer
// (leading blanks and a sign allowed) and stored as one byte.
// Returns: 0 with out filled; 1 (out untouched) when the text is null, longer
// than 63 bytes, or does not have exactly four non-empty parts.
// Thread: any (no shared buffer).
int u_ip_parse(const char* text, uint8_t out[4]);

// Writes "%d.%d.%d.%d" into out (room: 16 bytes). The 32-bit form takes the
// lowest byte first (an in_addr.s_addr as stored). Returns: 0.
int u_ip_to_text(const uint8_t ip[4], char* out);
int u_ip_to_text(uint32_t ip, char* out);

// The hardware address of interface name; with a null or empty name of
// "eth0", else of "wlan0".
// Returns: 0 with the 6 bytes in out; 1 when not found: with an empty name
// out is untouched, with a name out is zeroed.
int u_get_hw_address(const char* name, uint8_t out[6]);

// ---- Socket table -------------------------------------------------------------

constexpr int HAL_NET_SLOTS = 10;
constexpr int HAL_NET_BUFFER_SIZE = 512;
// Events delivered to the callbacks.
constexpr int HAL_NET_EVENT_CLOSED = 2;  // peer closed, or the table re-initialised
constexpr int HAL_NET_EVENT_DATA = 4;    // data received; count = bytes waiting

// Event receiver of a slot: (socket, event, 0, byte count).
using tpNET_CALLBACK = void (*)(int socket, int event, int zero, int count);

struct tpTCP_CTRL {
  const uint8_t* read = nullptr;      // next unread byte of buffer
  tpNET_CALLBACK callback = nullptr;  // null for none
  int socket = -1;                    // -1: the slot is free
  int pending = 0;                    // bytes of buffer not yet read; <= 0 empty
  struct sockaddr_in remote = {};     // address used for the connect
  uint8_t lastEvent = 0;              // the last event delivered
  char remoteText[20] = {};           // "%d.%d.%d.%d" of the remote address
  uint8_t buffer[HAL_NET_BUFFER_SIZE] = {};
  struct in_addr host = {};  // the remote text looked up (numerically)
};

// The table; owned by one thread (see above).
extern tpTCP_CTRL tcpCTRL[HAL_NET_SLOTS];

// Frees every slot (socket -1, callback null, pending 0). Returns 0.
int HAL_NET_Init();
// Delivers event 2 to the callback of every slot with a socket, closes it,
// frees every slot, then pauses 2000 ms. Returns 0.
int HAL_NET_ReInit();
// Connects a TCP socket to address:port into the first free slot (mode must
// be 0), then makes it non-blocking.
// Returns: the descriptor; 0 for a mode other than 0, no free slot ("\tnenhum
// socket disponivel"), or a socket/connect failure (the slot stays free).
// Blocks: for the kernel connect (no SYN limit: up to about two minutes).
int HAL_NET_TCP_Connect(int mode, const uint8_t address[4], int port, tpNET_CALLBACK callback);
// One poll pass: every slot with a socket and an empty buffer reads up to
// 512 bytes without waiting; data: event 4 with the count; the peer closed
// (or the connection failed): event 2. A slot whose buffer holds unread data
// is not read again. Pauses 25 ms when no slot has a socket.
// Returns: the number of slots with a socket.
int HAL_NET_pool();
// Copies up to length unread bytes of the socket's slot into buffer.
// Returns: the count; 0 when the socket has no slot or nothing is unread;
// -1 for a negative length.
int HAL_NET_read_socket(int socket, uint8_t* buffer, int length);
// Sends through u_tcp_send. Returns its result; 0 for length 0 or a socket
// without a slot. Pauses 5 ms after a result <= 0.
int HAL_NET_write_socket(int socket, const uint8_t* data, int length);
// Closes socket and frees its slot; a socket without a slot is closed
// directly ("\r\nCLOSE SOCKET NOT OPEN IN HAL %d" traced). Returns 0.
int HAL_NET_tcp_close(int socket);
// No effect; return 0.
int HAL_NET_Listen();
int HAL_NET_tcp_get_socket();

// The IPv4 address (network order) of interface name, or of the first
// interface other than "lo" when name is null or empty.
// Returns: 0 found; 1 not found or error (*out is 0).
int HAL_NET_Read_MyIP_Address(const char* name, uint32_t* out);
// Same as HAL_NET_Read_MyIP_Address: the interface's own address.
int HAL_NET_Read_Gateway_Address(const char* name, uint32_t* out);
// The network mask (network order) of the same interface. Returns as above.
int HAL_NET_Read_SubNetMask(const char* name, uint32_t* out);
// Runs "route add default gw %d.%d.%d.%d" through the shell and waits.
// Returns: 1 when the shell reports failure, else 0.
int HAL_NET_Set_Gateway_Address(const uint8_t address[4]);
