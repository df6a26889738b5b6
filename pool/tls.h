// The TLS transport: the plain connection, then a TLS handshake that verifies the pool's
// certificate chain and host name; lines go through the same line buffer as plain ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>

struct pool;

// Environment variable naming a PEM file of trusted certificates used instead of the
// system's trusted store (a test pool's own authority, say).
constexpr char kCaFileVariable[] = "BASALT_CA_FILE";
// How long a handshake may take; the same bound as a connect.
constexpr std::chrono::milliseconds kHandshakeWindow{60000};

// The TLS handshake on the pool's connected socket. The wait for the server runs without
// the stratum lock; the connection is installed only while the socket is still the pool's.
bool ssl_connect(struct pool* pool);
bool ssl_connect_within(struct pool* pool, std::chrono::milliseconds window);
// The plain connect, then the handshake; a failed handshake closes the connection.
bool stratum_connect_ssl(struct pool* pool);
// The plain disconnect, then the TLS connection and context released.
void stratum_disconnect_ssl(struct pool* pool);
std::optional<std::string> stratum_recv_line_ssl(struct pool* pool);
std::optional<std::string> stratum_recv_line_ssl_within(struct pool* pool,
                                                        std::chrono::milliseconds window);
// Sends the text and a newline inside TLS, whole or not at all: a write the socket cannot
// take at once drops the connection, as on the plain transport.
bool stratum_send_line_ssl(struct pool* pool, const char* text);
