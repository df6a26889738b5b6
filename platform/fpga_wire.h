// The wire format between the daemon's FPGA register access and a simulated board.
//
// When the FPGA device path names a Unix-domain stream socket, every register access
// becomes one request on that socket and waits for its reply, so a write has taken
// effect when fpga_write returns, exactly as with the mapped window. Requests name the
// physical word index in the 4608-byte window (the logical-to-physical map is applied by
// the daemon, as on the real board). All fields are little-endian 32-bit words.
//
//   request:  op (1 read, 2 write, 3 test ticket, 4 known answers), word index (0 .. 1151),
//             value (ignored for reads, the test ticket and the known answers)
//   reply:    value read, 0 after a write, the test ticket, or the known answers
//
// The test ticket is a simulated board's own: the leading zero bits its chips search to
// (a real chip's ticket is 32 bits, which no simulator can pay at a real chip's rate). A
// simulator answers it with T, one without a test ticket (or an older one) with 0. There
// is no such request on a real board's window.
//
// The known answers are the other fact only a simulated board has: 1 when its chips send
// only the known answers of the vectors (once per work that covers one, never at a chip's
// nonce rate), so that the board's hash rate cannot be measured; 0 when they search or draw
// their results at a chip's rate, and from an older simulator.
//
// A connection carries one request at a time; each thread of the daemon keeps its own
// connection, so the simulator serves several connections at once.
#pragma once

#include <cstdint>

namespace basalt::fpga_wire {

constexpr uint32_t kOpRead = 1;
constexpr uint32_t kOpWrite = 2;
constexpr uint32_t kOpTestTicket = 3;
constexpr uint32_t kOpKnownAnswers = 4;
constexpr uint32_t kWindowBytes = 4608;
constexpr uint32_t kWindowWords = kWindowBytes / 4;

struct Request {
    uint32_t op;
    uint32_t index;
    uint32_t value;
};
static_assert(sizeof(Request) == 12);

struct Reply {
    uint32_t value;
};
static_assert(sizeof(Reply) == 4);

}  // namespace basalt::fpga_wire
