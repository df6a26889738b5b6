// Random chip output through the splitter and every chip type's result decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/ae.h"
#include "backend/beam.h"
#include "backend/chip_cmd.h"
#include "backend/ckb.h"
#include "backend/grin29.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vbk.h"

namespace {

// Runs the same bytes through five chip types, each with a runtime built from its template, a
// splitter cut to that template's packet length and output buffers sized by it. The splitter hands
// result packets to the runtime's decoder and register replies to the reply check. Decoded values
// are dropped. The decoders are static, so runtime and splitter state carries over from one input
// to the next.
struct Decoder {
    explicit Decoder(const BackendTemplate& t)
        : rt(runtime_from_template(t)), split(t.nonce_packet_len) {
        rt->global_idx_init(rt);
        // Four chips give a step of 64; a single chip gets -1 rather than 256.
        rt->addr_step.store(t.chip_num > 1 ? 256 / t.chip_num : -1);
        answer.resize(rt->answer_size);
        identity.resize(rt->unit_size);
    }
    BackendRuntime* rt;
    PacketSplitter split;
    std::vector<uint8_t> answer, identity;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Decoder decoders[] = {Decoder(backend_template_ckb), Decoder(backend_template_grin29),
                                 Decoder(backend_template_vbk), Decoder(backend_template_beam),
                                 Decoder(backend_template_ae)};
    // The first byte chooses whether a register read waits, and for which reply.
    ReplyWatch watch;
    if (size > 0) {
        // This byte is also fed as data below. For example 0x2B has bits 0 and 1 set and bit 2
        // clear, so it waits for an 11-byte reply from register 5.
        const uint8_t w = data[0];
        if (w & 1)
            watch = {.len = uint8_t(w & 2 ? 11 : 10), .reg = w & 4 ? kAnyRegister : (w >> 3)};
    }
    for (Decoder& d : decoders) {
        d.split.set_watch(watch);
        d.split.feed(
            data, size,
            [&](const uint8_t* packet) {
                uint8_t valid = 0;
                int chip = 0, pool = 0;
                d.rt->packet_2_nonce(d.rt, packet, d.answer.data(), &valid, d.identity.data(),
                                     &chip, &pool);
            },
            [&](const uint8_t* reply) { check_chip_reply(reply); });
    }
    return 0;
}
