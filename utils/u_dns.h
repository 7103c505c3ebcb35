// The raw DNS client: the minimal UDP client that asks one resolver for the A
// record of a name when the system resolver gives no answer. Query building
// and answer parsing work on bytes and a length (no I/O), so they are tested
// and fuzzed directly; u_dns_query does one exchange with one server.
// An answer counts only when it comes from the server asked (connected socket
// on a random local port, server port 53), carries the query's identifier
// (random), has the response bit, response code 0, no truncation, and echoes
// exactly the question asked (letter case ignored). Anything else is dropped.
// Thread: any; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int U_DNS_PORT = 53;
constexpr size_t U_DNS_HEADER_SIZE = 12;
// A name in label form, terminating zero included, is at most 255 octets.
constexpr size_t U_DNS_MAX_NAME = 255;
constexpr size_t U_DNS_MAX_LABEL = 63;
// Largest query u_dns_build_query writes.
constexpr size_t U_DNS_MAX_QUERY = U_DNS_HEADER_SIZE + U_DNS_MAX_NAME + 4;
// Compression pointers followed per name, at most.
constexpr int U_DNS_MAX_JUMPS = 128;
// The receive area for one answer.
constexpr size_t U_DNS_RECEIVE_SIZE = 65536;
// Waiting for one answer, in ms: datagrams dropped meanwhile do not shorten it.
constexpr int U_DNS_WAIT_MS = 1000;

// Writes a standard query for the A record (class IN) of name: header with id,
// only the recursion-desired flag, one question. One trailing "." of name is
// accepted and dropped.
// Returns: RESULT_OK with *outLength = 12 + label form + 4;
// RESULT_DATA_ERROR when name is null, empty, has an empty label, a label over
// 63 octets or a label form over 255 octets; RESULT_LENGHT_ERROR when cap is
// too small. On failure *outLength is 0 and out holds nothing usable.
[[nodiscard]] int u_dns_build_query(const char* name, uint16_t id, uint8_t* out, size_t cap,
                                    size_t* outLength);

// Reads the (possibly compressed) name at offset pos of a message into out
// (label form, uncompressed, terminating zero included; room for
// U_DNS_MAX_NAME bytes). Every compression pointer must point before the start
// of the piece it ends; at most U_DNS_MAX_JUMPS pointers; labels of 64 octets
// and more and names over 255 octets are refused; never reads outside the
// message.
// Returns: RESULT_OK with *nameLength and *next (offset just after the name
// at pos); RESULT_DATA_ERROR when the name is malformed or runs past the end.
// On failure *nameLength and *next are 0.
[[nodiscard]] int u_dns_read_name(const uint8_t* msg, size_t length, size_t pos, uint8_t* out,
                                  size_t* nameLength, size_t* next);

// Checks and parses a datagram received for query (as u_dns_build_query wrote
// it). Every record of the answer, authority and additional sections must be
// well formed (RDLENGTH within the bytes left, an A record of class IN exactly
// 4 bytes); the header counts only bound the loops.
// An A record counts only when its owner is the name asked or a name the
// answer section's CNAME chain leads to from it (at most 8 steps, in any
// record order, letter case ignored); other A records are ignored.
// Returns: RESULT_OK with the address of the last such A record of the
// answer section in out (network order); RESULT_NO_DATA for an acceptable
// answer without such a record (out untouched); RESULT_DATA_ERROR for a datagram to
// drop: malformed, too short, another identifier, not a response, another
// opcode, truncated, response code not 0, or another question.
[[nodiscard]] int u_dns_parse_answer(const uint8_t* data, size_t length, const uint8_t* query,
                                     size_t queryLength, uint8_t out[4]);

// One exchange: sends an A query for name, with a random identifier, from a
// non-blocking connected UDP socket to server (dotted IPv4) port 53, then
// waits in poll for an acceptable answer for U_DNS_WAIT_MS. Datagrams that
// u_dns_parse_answer drops are ignored and the wait goes on to its end,
// however many there are.
// Returns: RESULT_OK with the address in out; RESULT_NO_DATA when the answer
// held no A record; RESULT_NO_ANSWER when nothing acceptable came in time (or
// the server port is closed); RESULT_ERROR when the socket cannot be opened,
// connected or sent from; RESULT_DATA_ERROR when server or name is unusable.
// out is untouched unless the result is RESULT_OK. The socket is closed on
// every path. Blocks: about one second at most.
[[nodiscard]] int u_dns_query(const char* server, const char* name, uint8_t out[4]);
