// The line transport to a pool: newline-terminated text lines over TCP. The TLS variant
// (pool/tls.h) shares the line buffer and differs only in how a chunk is read and written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

struct pool;

// Receive chunk and line buffer sizes.
constexpr std::size_t kRecvChunk = 16380;
constexpr std::size_t kSockBufInitial = 16384;
// No pool line comes near this; a peer that streams more without a newline is cut off
// instead of growing the buffer until memory runs out.
constexpr std::size_t kMaxLineBuffer = 4u << 20;
// How long a line may take from its first byte to its newline, unless the session's line
// timeout (-T) says otherwise.
constexpr std::chrono::milliseconds kRecvLineWindow{60000};
// How long a connect may take; the same bound as a partial line.
constexpr std::chrono::milliseconds kConnectWindow = kRecvLineWindow;

// The host and port of a pool address "HOST:PORT" or "[IPV6]:PORT" (the part of the URL
// after the scheme); none after logging why not: "%s, prase url err!" for a malformed
// address, "'%s' is not a number" or "pool port %s is outside 1-65535" for a bad port.
struct HostPort {
    std::string host;
    uint16_t port;
};
std::optional<HostPort> split_host_port(const char* address);

// Resolves the name (IPv4 or IPv6) and connects without the stratum lock held, so that the threads
// that send or read the pool's state never wait behind a slow name server or a silent host.
bool stratum_connect(struct pool* pool);
// The same with another bound on the connect.
bool stratum_connect_within(struct pool* pool, std::chrono::milliseconds window);
void stratum_disconnect(struct pool* pool);
// Why the pool's last connect failed (refused, timed out, name not resolved, TLS and its
// reason); empty after one that worked.
std::string stratum_connect_error(struct pool* pool);
// The receive window of a session: the line timeout (-T) that also bounds the pool's silence.
std::chrono::milliseconds receive_window();
// The next line without its newline, or none on failure: a line not complete within the
// receive window from its first byte ends the connection as silence does.
std::optional<std::string> stratum_recv_line(struct pool* pool);
// The same with another window for the first byte and for the whole line.
std::optional<std::string> stratum_recv_line_within(struct pool* pool,
                                                    std::chrono::milliseconds window);
// Sends the text and a newline, whole or not at all: when only part of the line went out
// the connection is dropped (a resend would glue the rest of a line to a new one), and the
// session thread connects again. Never waits for the peer nor for a receive in progress.
bool stratum_send_line(struct pool* pool, const char* text);

void keep_sockalive(int fd);
// True when the descriptor becomes readable within the given seconds.
bool socket_full(int fd, int seconds);
bool send_line(int fd, std::string_view text);
// strtol in base 0; logs when the text is not wholly a number or is out of range.
void parse_number(const char* text, long* out);

// How the line reader takes one chunk from a connection, for the plain and the TLS
// transport. Both run with the stratum lock held and never wait.
constexpr ssize_t kReadAgain = -2;
struct ChunkSource {
    // Bytes already waiting inside the transport, which the socket no longer shows.
    bool (*pending)(struct pool*);
    // Bytes read; 0 when the peer closed, -1 on an error, kReadAgain when nothing is there yet.
    ssize_t (*read)(struct pool*, int fd, char* buf, std::size_t n);
};
extern const ChunkSource kPlainChunks;
// The next line, reading chunks from `source` for at most `window` while the buffer holds
// none; logs `failure` (a format with the pool number) when reading fails.
std::optional<std::string> recv_line_from(struct pool* pool, std::chrono::milliseconds window,
                                          const ChunkSource& source, const char* failure);

// The socket and the bytes already buffered, read under the stratum lock.
int stratum_sock(struct pool* pool);
// Counts the pool's connections: a different number means a different connection, also
// when the new socket got the old descriptor number.
uint32_t stratum_connection(struct pool* pool);
std::size_t stratum_buffered(struct pool* pool);
// The text as the protocol log shows it: the pool's password replaced by stars.
std::string protocol_log_text(const struct pool* pool, const char* text);
