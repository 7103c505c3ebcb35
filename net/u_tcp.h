// TCP socket utilities: the flat C-style family the TCP client is built on.
// Socket creation, connect with retries, send-all and receive with retries,
// errno classification, closing and the blocking-mode/TCP option setter.
// Functions return plain integers (a descriptor, a byte count or a negative
// code) and never throw. Error texts go into a caller buffer of at least
// U_TCP_ERROR_TEXT_SIZE bytes (null: no text). Addresses are dotted IPv4
// texts. Every retry loop pauses 1 ms per attempt. Every descriptor is
// created close-on-exec. Under "-tcp-debug" the functions print trace lines.
// Thread: any; the functions keep no state (u_tcp_connect ignores SIGPIPE
// process-wide).
#pragma once

#include <netinet/in.h>

// Room the caller provides for an error text.
constexpr int U_TCP_ERROR_TEXT_SIZE = 1024;

// Converts a dotted IPv4 text ("10.1.2.3", four decimal parts 0..255, leading
// zeros read as decimal) into an address in network order. No name lookup.
// Returns: 0 and *out set; 1 for a null, malformed or out-of-range text (*out
// untouched).
int u_ip_from_text(const char* text, struct in_addr* out);

// A new AF_INET stream socket (close-on-exec) with TCP_SYNCNT 2, so that an
// unanswered connect gives up after two SYN retransmissions.
// Returns: the descriptor; -1 with errorText "Erro getprotobyname: %s" when
// the protocol "tcp" is unknown, or "NAO FOI POSSIVEL CONECTAR INVALID
// SOCKET: %s" (errno text) when the socket cannot be created.
int u_tcp_socket(char* errorText);

// Connects a new blocking TCP socket to address:port, then sets O_NONBLOCK
// per nonBlocking and TCP_NODELAY/TCP_QUICKACK on. tries below 100 become 100;
// transient errnos (EINTR, EINPROGRESS, EALREADY, ...) are retried with 1 ms
// pauses; the fatal ones (refused, unreachable, reset, timed out, ...) end at
// once. *outZero (when not null) is always set to 0.
// Returns: the connected descriptor (owned by the caller; close it with
// u_tcp_close). When only the O_NONBLOCK change fails, the descriptor is still
// returned with errorText "ERROR SET NONBLOCK FLAG".
// On failure: -1, no descriptor left open; errorText holds the errno text of
// the last failure, "NAO FOI POSSIVEL CONECTAR. FECHANDO SOCKET: <address>"
// when the attempts ran out, a socket creation text of u_tcp_socket, or
// "ENDERECO INVALIDO: <address>" when address is not a dotted IPv4 text (see
// u_ip_from_text) or port is outside 0..65535 (nothing is tried then).
// Blocks: up to one kernel connect (TCP_SYNCNT 2: about 7 s) per attempt.
int u_tcp_connect(const char* address, int port, int nonBlocking, int tries, int* outZero,
                  char* errorText);

// Sends all length bytes (MSG_NOSIGNAL), retrying after 1 ms while no progress
// is made; each progress restarts the budget of 2000 attempts.
// Returns: length when everything was sent (0 for length 0); -1 on a fatal
// error (EPIPE, ENOTCONN, ECONNABORTED, ESHUTDOWN, ECONNREFUSED; also a null
// pointer or a negative length); -2 when 2000 attempts in a row made no
// progress. Some bytes may have been sent on failure.
// Blocks: about 2 s without progress at most.
int u_tcp_send(int sock, const void* data, int length);

// Classifies the errno e of a failed receive. A new e (differing from *last
// and not EAGAIN) is stored in *last and traced.
// Returns: -1 when e is fatal (the connection or socket is unusable), 0 when
// the call may be retried (e == 0 included).
int u_tcp_recv_check_errno(int* last, int e);

// Receive for blocking sockets: up to tries attempts (tries <= 0 means 1000),
// 1 ms pause after each attempt without data. unused is not read.
// Returns: the byte count (> 0) of the first successful receive; -1 on a fatal
// errno or a bad argument; when the attempts are used up, 0 if reportZero is
// set, else -1. A peer that closed is retried until the attempts run out.
int u_tcp_recv(int sock, void* buffer, int length, int tries, int unused, int reportZero);

// Receive for non-blocking sockets: up to tries attempts (0 means 1000), 1 ms
// pause after each empty attempt.
// Returns: the byte count (> 0); -1 on a fatal errno, a peer that closed the
// connection or a bad argument; 0 when the attempts are used up.
int u_tcp_recv_nb(int sock, void* buffer, int length, int tries);

// Shuts both directions down and closes the descriptor (nothing for sock < 0).
// Returns: 0.
int u_tcp_close(int sock);

// Sets (flag != 0) or clears O_NONBLOCK, then switches TCP_NODELAY and
// TCP_QUICKACK on.
// Returns: 0; -1 when the descriptor flags cannot be read or written.
int u_tcp_set_nonblock(int sock, int flag);
