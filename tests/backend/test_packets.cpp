/*
 * Runs work packets and chip results through the ckb, vbk, grin29, ae and beam templates and
 * checks the bytes sent and the fields decoded. Building a work packet stores the job's fields in
 * the slot numbered by the work counter wc and moves the counter on. A result carries its wc, and
 * decoding takes the job's fields back from that slot, so a test either builds a packet first or
 * fills the slot by hand. Each test makes its own Chain, so slots and counters do not pass from
 * one to the next.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backend/ae.h"
#include "backend/beam.h"
#include "backend/ckb.h"
#include "backend/grin29.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vbk.h"
#include "pow/ckb.h"
#include "pow/crc.h"

namespace {

// A runtime with its slot table and per-chip memory, without queues or threads.
struct Chain {
    // Owns the runtime until the destructor. The slot table must exist before any packet is built
    // or decoded, and the trailing () zeroes the per-chip memory, which has room for two units per
    // chip.
    explicit Chain(const BackendTemplate& t) : rt(runtime_from_template(t)) {
        rt->global_idx_init(rt);
        rt->chip_words.reset(new uint8_t[size_t(rt->chip_num) * 2 * rt->unit_size]());
    }
    ~Chain() { delete rt; }
    BackendRuntime* rt;
};

std::vector<uint8_t> short_result(uint8_t b2, const uint8_t nonce[4], uint8_t diff, uint8_t wc) {
    std::vector<uint8_t> p = {0xAA,     0x55,     b2,   nonce[0], nonce[1],
                              nonce[2], nonce[3], diff, wc,       0x80};
    // Byte 9 already holds 0x80, and its top three bits are among the 59 the CRC covers, so the
    // mark must be set first. A register reply made by chip_reply leaves those bits clear.
    p[9] |= BM_CRC5(p.data() + 2, 59) & 0x1F;
    return p;
}

// One grin29/ae result packet of 250 bytes: L = 6 (or 10 in packet 1) + data length.
std::vector<uint8_t> cycle_packet(uint8_t wc, uint8_t total, uint8_t number, uint32_t header_word,
                                  const std::vector<uint8_t>& data) {
    // Always the full packet length; whatever follows the CRC stays zero.
    std::vector<uint8_t> p(kCycleResultLen, 0);
    p[0] = 0xAA;
    p[1] = 0x55;
    size_t at = 6;
    // Only packet 1 carries the header word, so its data start four bytes later than in the
    // others.
    if (number == 1) {
        for (int i = 0; i < 4; ++i) p[6 + i] = uint8_t(header_word >> (24 - 8 * i));
        at = 10;
    }
    if (!data.empty()) std::memcpy(p.data() + at, data.data(), data.size());
    // The length counts from the start of the packet, so it is also the offset of the CRC: four
    // data bytes in packet 1 give 14, with the CRC in bytes 14 and 15 over bytes 2 to 13.
    const size_t len = at + data.size();
    p[2] = uint8_t(len);
    p[3] = wc;
    p[4] = total;
    p[5] = number;
    const uint16_t crc = BM_CRC16(p.data() + 2, len - 2);
    p[len] = uint8_t(crc >> 8);
    p[len + 1] = uint8_t(crc);
    return p;
}

// What one packet_2_nonce call returned together with its outputs. Chip and pool start at -1, so a
// call that leaves them unset can be told from one that found chip 0.
struct Decoded {
    int result;
    uint8_t valid = 0;
    uint8_t identity[16] = {};
    int chip = -1;
    int pool = -1;
};

Decoded decode(BackendRuntime* rt, const std::vector<uint8_t>& p, void* answer) {
    Decoded d{};
    d.result = rt->packet_2_nonce(rt, p.data(), answer, &d.valid, d.identity, &d.chip, &d.pool);
    return d;
}

TEST(CkbPacket, WorkPacketCarriesWcInputAndCrc) {
    Chain c(backend_template_ckb);
    // A counter other than zero shows that the packet and the slot both follow it.
    slots_of<CkbSlots>(c.rt)->wc = 5;
    CkbWork w{};
    w.pool_no = 3;
    std::strcpy(w.job_id, "job-7");
    std::memset(w.header, 0x11, 48);
    w.expected_diff = 40;
    uint8_t packet[kCkbWorkPacketLen] = {};
    ASSERT_EQ(c.rt->work_2_packet(c.rt, &w, packet), 0);
    std::vector<uint8_t> want = {0x55, 0xAA, 0x20, 0x05};
    want.insert(want.end(), 48, 0x11);
    // The CRC bytes are written out instead of computed with BM_CRC16, so a change in that routine
    // would show here.
    want.push_back(0x8B);
    want.push_back(0x51);
    EXPECT_EQ(std::vector<uint8_t>(packet, packet + kCkbWorkPacketLen), want);
    const CkbSlots* s = slots_of<CkbSlots>(c.rt);
    // The packet went out with 5, and the counter already names the slot for the next one.
    EXPECT_EQ(s->wc, 6);
    EXPECT_EQ(s->pool_no[5], 3);
    EXPECT_STREQ(s->job_id[5], "job-7");
    EXPECT_EQ(s->expected_diff[5], 40u);
}

TEST(CkbPacket, ResultDecodesChipNonceAndSlotFields) {
    Chain c(backend_template_ckb);
    // The chip index is the first nonce byte divided by this step: 0x5A is 90, and 90 / 9 = 10.
    c.rt->addr_step.store(9);
    CkbSlots* s = slots_of<CkbSlots>(c.rt);
    s->pool_no[7] = 2;
    std::strcpy(s->job_id[7], "abc");
    for (int i = 0; i < 48; ++i) s->input[7][i] = uint8_t(i);
    const uint8_t n[4] = {0x12, 0x34, 0x56, 0x7F};
    auto p = short_result(0x5A, n, 33, 7);  // nonce bytes: 5A 12 34 56 7F
    CkbAnswer a{};
    Decoded d = decode(c.rt, p, &a);
    ASSERT_EQ(d.result, kPacketNonce);
    EXPECT_EQ(d.chip, 10);
    EXPECT_EQ(d.pool, 2);
    // The unary plus hands EXPECT_EQ a promoted copy, so no reference is bound to the field itself
    // and a byte prints as a number.
    EXPECT_EQ(+a.chip, 10u);
    EXPECT_EQ(+a.reply_byte, 0x7Fu & 0x1F);
    EXPECT_STREQ(a.job_id, "abc");
    // The full nonce is joined from two sources: bytes 32 to 42 of the slot's input, then the five
    // bytes the chip sent.
    const uint8_t want_nonce[16] = {32, 33, 34, 35,   36,   37,   38,   39,
                                    40, 41, 42, 0x5A, 0x12, 0x34, 0x56, 0x7F};
    EXPECT_EQ(std::memcmp(a.nonce, want_nonce, 16), 0);
    EXPECT_EQ(+a.diff, 33);
    EXPECT_EQ(+a.wc, 7);
    EXPECT_EQ(d.valid, 1);
    // For ckb the whole nonce serves as the identity.
    EXPECT_EQ(std::memcmp(d.identity, want_nonce, 16), 0);
}

// The chain's check keeps each slot's Eaglesong midstate: a slot reused by newer work must
// be checked against the newer pow hash, and the old one again when it comes back.
TEST(CkbCheck, SlotMidstateFollowsTheSlotsPowHash) {
    json_t* root = json_load_file(BASALT_VECTORS_DIR "/ckb_pow.json", 0, nullptr);
    ASSERT_TRUE(root);
    json_t* v = json_array_get(json_object_get(root, "vectors"), 0);
    auto bytes = [&](const char* key) {
        std::vector<uint8_t> out;
        const char* h = json_string_value(json_object_get(v, key));
        for (size_t i = 0; h && h[i] && h[i + 1]; i += 2)
            out.push_back(uint8_t(std::stoul(std::string(h + i, 2), nullptr, 16)));
        return out;
    };
    const auto input = bytes("eaglesong_input_hex");
    const auto nonce = bytes("nonce_field_hex");
    const auto zeros = uint8_t(json_integer_value(json_object_get(v, "leading_zero_bits")));
    // The vectors were copied above, because v and its strings belong to root and go away with it.
    json_decref(root);

    Chain c(backend_template_ckb);
    CkbSlots* s = slots_of<CkbSlots>(c.rt);
    std::memcpy(s->input[9], input.data(), 48);
    // An all-ones target lets any hash through, so the outcome here rests on the zero bits and not
    // on the target.
    std::memset(s->target[9], 0xFF, 32);
    s->expected_diff[9] = 32;
    CkbAnswer a{};
    a.wc = 9;
    a.diff = zeros;
    std::memcpy(a.nonce, nonce.data(), 16);
    EXPECT_EQ(c.rt->check_nonce(c.rt, &a), CHECK_SHARE);
    EXPECT_EQ(c.rt->check_nonce(c.rt, &a), CHECK_SHARE) << "from the kept midstate";

    // Changing one input bit changes the pow hash. A midstate left from the older work would still
    // give CHECK_SHARE below.
    s->input[9][0] ^= 1;  // newer work in the slot
    // The core check works from the slot's input without a kept midstate, so it serves as the
    // reference.
    EXPECT_EQ(c.rt->check_nonce(c.rt, &a),
              check_nonce_ckb_core(s->input[9], a.nonce, a.diff, 32, s->target[9]));
    EXPECT_EQ(c.rt->check_nonce(c.rt, &a), CHECK_HW_ERROR);

    // Flipping the same bit again restores the first work, which must be accepted once more.
    s->input[9][0] ^= 1;
    EXPECT_EQ(c.rt->check_nonce(c.rt, &a), CHECK_SHARE);
    // Another slot holding the same work agrees.
    std::memcpy(s->input[10], s->input[9], 48);
    std::memset(s->target[10], 0xFF, 32);
    a.wc = 10;
    EXPECT_EQ(c.rt->check_nonce(c.rt, &a), CHECK_SHARE);
}

TEST(CkbPacket, RegisterRepliesBadCrcAndStrayChipIndexes) {
    Chain c(backend_template_ckb);
    c.rt->addr_step.store(9);
    CkbAnswer a{};
    // Byte 9 lacks the 0x80 mark, so this is a register reply and not a nonce.
    std::vector<uint8_t> reg = {0xAA, 0x55, 0, 0, 0, 0, 0, 0, 0, 0x1F};
    EXPECT_EQ(decode(c.rt, reg, &a).result, kPacketRegReply);

    const uint8_t n[4] = {1, 2, 3, 4};
    auto bad = short_result(0x00, n, 32, 0);
    bad[9] ^= 0x01;
    EXPECT_EQ(decode(c.rt, bad, &a).result, kPacketCrcError);

    // 0xF3 / 9 = 27: no such chip, a random one below 27 stands in. The same holds before
    // the set-up, when the address step is still -1.
    for (int step : {9, -1}) {
        c.rt->addr_step.store(step);
        for (int i = 0; i < 50; ++i) {
            Decoded d = decode(c.rt, short_result(0xF3, n, 32, 0), &a);
            ASSERT_EQ(d.result, kPacketNonce);
            EXPECT_GE(d.chip, 0);
            EXPECT_LT(d.chip, 27);
        }
    }
}

TEST(VbkPacket, WorkAndResultRoundTrip) {
    Chain c(backend_template_vbk);
    c.rt->addr_step.store(64);
    VbkWork w{};
    w.pool_no = 1;
    w.job_no = 77;
    for (int i = 0; i < 64; ++i) w.header[i] = uint8_t(i);
    w.timestamp = 0xAABBCCDD;
    uint8_t packet[kVbkWorkPacketLen] = {};
    c.rt->work_2_packet(c.rt, &w, packet);
    // 0x40 is 64, the length of the header that follows the wc in byte 4.
    EXPECT_EQ(packet[3], 0x40);
    EXPECT_EQ(packet[4], 0);
    EXPECT_EQ(packet[5 + 63], 63);
    // The CRC covers bytes 2 to 68: command, length, wc and the 64 header bytes.
    EXPECT_EQ(BM_CRC16(packet + 2, 67), uint16_t(packet[69] << 8 | packet[70]));

    const uint8_t n[4] = {0x81, 0x02, 0x03, 0x04};
    // For vbk it is 0x08 in byte 2 that makes this a nonce. The chip comes from the first nonce
    // byte: 0x81 is 129, and 129 / 64 gives 2.
    auto p = short_result(0x08, n, 35, 0);
    VbkAnswer a{};
    Decoded d = decode(c.rt, p, &a);
    ASSERT_EQ(d.result, kPacketNonce);
    EXPECT_EQ(+a.nonce, 0x81020304u);
    EXPECT_EQ(d.chip, 2);
    EXPECT_EQ(+a.job_no, 77u);
    // Not in the result packet: it comes from slot 0, filled when the work was built.
    EXPECT_EQ(+a.timestamp, 0xAABBCCDDu);
    // Header byte i was set to i, so 36 shows that the merkle root is taken from offset 36.
    EXPECT_EQ(+a.merkle_root[0], 36);
    EXPECT_EQ(+a.diff, 35);

    auto reg = short_result(0x07, n, 35, 0);  // byte 2 not 8: a register reply
    EXPECT_EQ(decode(c.rt, reg, &a).result, kPacketRegReply);
}

TEST(Grin29Packet, WorkPacketLayout) {
    Chain c(backend_template_grin29);
    Grin29Work w{};
    w.pool_no = 1;
    w.job_no = 99;
    std::memset(w.header, 0x22, sizeof w.header);
    w.nonce_low = 0;
    w.nonce_high = 0x01020304;
    w.target = 0x1122334455667788ull;
    std::vector<uint8_t> packet(kGrin29WorkPacketLen);
    c.rt->work_2_packet(c.rt, &w, packet.data());
    // 0xF6 is 246: 238 header bytes in 5 to 242 and the 8-byte start nonce after them.
    EXPECT_EQ(packet[3], 0xF6);
    EXPECT_EQ(packet[4], 0);
    EXPECT_EQ(packet[5], 0x22);
    EXPECT_EQ(packet[242], 0x22);
    // The high word goes first, each word high byte first.
    const std::vector<uint8_t> start = {1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 243, packet.begin() + 251), start);
    EXPECT_EQ(BM_CRC16(packet.data() + 2, 249), uint16_t(packet[251] << 8 | packet[252]));
    const Grin29Slots* s = slots_of<Grin29Slots>(c.rt);
    EXPECT_EQ(s->nonce[0], 0x0102030400000000ull);
    EXPECT_EQ(s->target[0], 0x1122334455667788ull);
}

TEST(Grin29Packet, SolutionInThreePacketsAssembles) {
    Chain c(backend_template_grin29);
    c.rt->addr_step.store(64);
    Grin29Slots* s = slots_of<Grin29Slots>(c.rt);
    s->nonce[3] = 0x0102030400000000ull;
    s->job_no[3] = 5;
    std::vector<uint8_t> d1(8), d2(12), d3(4);
    for (size_t i = 0; i < 8; ++i) d1[i] = uint8_t(i);
    for (size_t i = 0; i < 12; ++i) d2[i] = uint8_t(8 + i);
    for (size_t i = 0; i < 4; ++i) d3[i] = uint8_t(20 + i);
    Grin29Answer a{};
    // The header word takes the low half of the slot's nonce, giving 0x0102030480000001, and its
    // top byte names the chip: 0x80 is 128, and 128 / 64 = 2.
    EXPECT_EQ(decode(c.rt, cycle_packet(3, 3, 1, 0x80000001, d1), &a).result, kPacketPartial);
    EXPECT_EQ(decode(c.rt, cycle_packet(3, 3, 2, 0, d2), &a).result, kPacketPartial);
    Decoded d = decode(c.rt, cycle_packet(3, 3, 3, 0, d3), &a);
    ASSERT_EQ(d.result, kPacketNonce);
    EXPECT_EQ(+a.sol_len, 24);
    EXPECT_EQ(+a.nonce, 0x0102030480000001ull);
    EXPECT_EQ(+a.header_bit, 1u);
    EXPECT_EQ(d.chip, 2);
    EXPECT_EQ(+a.job_no, 5);
    EXPECT_EQ(+a.wc, 3);
    uint32_t e0, e5;
    // Copying bytes by offset avoids reading through a uint32_t pointer that may not be aligned.
    std::memcpy(&e0, reinterpret_cast<uint8_t*>(&a) + offsetof(Grin29Answer, edges), 4);
    std::memcpy(&e5, reinterpret_cast<uint8_t*>(&a) + offsetof(Grin29Answer, edges) + 20, 4);
    EXPECT_EQ(e0, 0x00010203u);
    // The sixth edge is the whole of packet 3, bytes 20 to 23, turned from high byte first into a
    // host word.
    EXPECT_EQ(e5, 0x14151617u);
    EXPECT_EQ(d.valid, 0);
    // The slot is ready for the next solution.
    EXPECT_EQ(s->sol_len[3], 0);
    EXPECT_EQ(s->nonce[3], 0x0102030400000000ull);
}

TEST(Grin29Packet, BadLengthsAndCountsNeverOverrun) {
    Chain c(backend_template_grin29);
    Grin29Answer a{};
    auto reg = cycle_packet(0, 1, 1, 0, {});
    // A length of 9 is one short of the 10 that a first packet needs, and it is taken as a
    // register reply.
    reg[2] = 9;
    EXPECT_EQ(decode(c.rt, reg, &a).result, kPacketRegReply);

    auto beyond = cycle_packet(0, 1, 1, 0, {});
    // The CRC would fill bytes 249 and 250, and the last byte of the packet is 249.
    beyond[2] = 249;  // the CRC would sit past the packet
    EXPECT_EQ(decode(c.rt, beyond, &a).result, kPacketMalformed);

    // grin29 has 128 slots, so wc 200 names none of them. The next line claims to be packet 3 of
    // 2.
    EXPECT_EQ(decode(c.rt, cycle_packet(200, 1, 1, 0, {1, 2, 3, 4}), &a).result, kPacketMalformed);
    EXPECT_EQ(decode(c.rt, cycle_packet(0, 2, 3, 0, {1, 2, 3, 4}), &a).result, kPacketMalformed);

    auto bad_crc = cycle_packet(0, 1, 1, 0, {1, 2, 3, 4});
    // Byte 12 is solution data, so the length and counts still hold and only the CRC can tell.
    bad_crc[12] ^= 1;
    EXPECT_EQ(decode(c.rt, bad_crc, &a).result, kPacketCrcError);

    // Four packets of 236 data bytes pass the 720-byte buffer: the solution is dropped.
    std::vector<uint8_t> data(236, 0x5A);
    EXPECT_EQ(decode(c.rt, cycle_packet(1, 5, 1, 0, std::vector<uint8_t>(232, 1)), &a).result,
              kPacketPartial);
    EXPECT_EQ(decode(c.rt, cycle_packet(1, 5, 2, 0, data), &a).result, kPacketPartial);
    EXPECT_EQ(decode(c.rt, cycle_packet(1, 5, 3, 0, data), &a).result, kPacketPartial);
    // 232 + 236 + 236 = 704 bytes fit in the buffer; another 236 would make 940.
    EXPECT_EQ(decode(c.rt, cycle_packet(1, 5, 4, 0, data), &a).result, kPacketMalformed);
    EXPECT_EQ(slots_of<Grin29Slots>(c.rt)->sol_len[1], 0);

    // A solution whose last packet never came is dropped when the next one starts.
    EXPECT_EQ(decode(c.rt, cycle_packet(2, 2, 1, 0, {9, 9, 9, 9}), &a).result, kPacketPartial);
    // Packet number 1 starts the slot afresh: the length is 4, not 8 with the leftover data in
    // front.
    EXPECT_EQ(decode(c.rt, cycle_packet(2, 1, 1, 0, {1, 2, 3, 4}), &a).result, kPacketNonce);
    EXPECT_EQ(+a.sol_len, 4);
}

TEST(AePacket, WorkPacketCarriesBase64HeaderAndNonceField) {
    Chain c(backend_template_ae);
    AeWork w{};
    for (int i = 0; i < 8; ++i) w.header[32 + i] = uint8_t(0xA0 + i);
    w.target_high = 0x00000FFF;
    w.target_low = 0xFFFFFFFF;
    // For ae this mode selects command 0x30.
    c.rt->cmd_mode.store(1);
    uint8_t packet[kAeWorkPacketLen] = {};
    c.rt->work_2_packet(c.rt, &w, packet);
    EXPECT_EQ(packet[2], 0x30);
    // 0x50 is 80: 44 characters of base64, 8 nonce bytes and 28 zeros.
    EXPECT_EQ(packet[3], 0x50);
    // The first 32 header bytes are zero, and 32 zero bytes in base64 are 43 times 'A' and one
    // padding sign.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packet + 5), 44), std::string(43, 'A') + "=");
    EXPECT_EQ(packet[49], 0xA0);
    EXPECT_EQ(packet[56], 0xA7);
    for (int i = 57; i < 85; ++i) EXPECT_EQ(packet[i], 0) << i;
    // The CRC covers bytes 2 to 84, which is the command, length, wc and the 80-byte body.
    EXPECT_EQ(BM_CRC16(packet + 2, 83), uint16_t(packet[85] << 8 | packet[86]));
    const AeSlots* s = slots_of<AeSlots>(c.rt);
    EXPECT_EQ(s->target[0], 0x00000FFFFFFFFFFFull);
    EXPECT_EQ(std::memcmp(s->body[0], packet + 5, 80), 0);
}

TEST(AePacket, OnePacketSolutionKeepsTheHeaderWord) {
    Chain c(backend_template_ae);
    c.rt->addr_step.store(64);
    std::strcpy(slots_of<AeSlots>(c.rt)->job_id[9], "ae-job");
    AeAnswer a{};
    Decoded d = decode(c.rt, cycle_packet(9, 1, 1, 0xC0000010, {0, 0, 0, 42}), &a);
    ASSERT_EQ(d.result, kPacketNonce);
    // For ae the header word is the nonce as it stands, with no high half from the slot. Its top
    // byte again gives the chip: 0xC0 is 192, and 192 / 64 = 3.
    EXPECT_EQ(+a.nonce, 0xC0000010u);
    EXPECT_EQ(+a.chip, 3u);
    EXPECT_EQ(+a.header_bit, 0u);
    EXPECT_STREQ(a.job_id, "ae-job");
    EXPECT_EQ(+a.sol_len, 4);
}

TEST(BeamPacket, WorkAndSolution) {
    Chain c(backend_template_beam);
    BeamWork w{};
    w.pool_no = 4;
    w.job_no = 1234;
    std::memset(w.input, 0x33, 32);
    std::memset(w.tail, 0x44, 8);
    c.rt->cmd_mode.store(1);  // beam always sends 0x20
    uint8_t packet[kBeamWorkPacketLen] = {};
    // wc 255 has a slot of its own.
    slots_of<BeamSlots>(c.rt)->wc = 255;
    c.rt->work_2_packet(c.rt, &w, packet);
    EXPECT_EQ(packet[2], 0x20);
    // 0x28 is 40: the 32 input bytes and the eight after them.
    EXPECT_EQ(packet[3], 0x28);
    EXPECT_EQ(packet[4], 255);
    EXPECT_EQ(packet[36], 0x33);
    // The tail was set to 0x44, but these bytes go out as zeros.
    for (int i = 37; i < 45; ++i) EXPECT_EQ(packet[i], 0);
    // After slot 255 the counter starts again at 0.
    EXPECT_EQ(slots_of<BeamSlots>(c.rt)->wc, 0);

    std::vector<uint8_t> p(kBeamResultLen, 0);
    p[0] = 0xAA;
    p[1] = 0x55;
    // 0x75 is 117, the offset of the CRC, which covers the 115 bytes from 2 to 116.
    p[2] = 0x75;
    for (int i = 0; i < 8; ++i) p[3 + i] = uint8_t(i + 1);
    p[11] = 0x99;
    p[12] = 255;
    for (int i = 13; i < 117; ++i) p[i] = uint8_t(i);
    const uint16_t crc = BM_CRC16(p.data() + 2, 115);
    p[117] = uint8_t(crc >> 8);
    p[118] = uint8_t(crc);
    BeamAnswer a{};
    Decoded d = decode(c.rt, p, &a);
    ASSERT_EQ(d.result, kPacketNonce);
    EXPECT_EQ(+a.pool_no, 4);
    EXPECT_EQ(+a.job_no, 1234);
    EXPECT_EQ(+a.nonce[0], 1);
    EXPECT_EQ(+a.extra, 0x99);
    EXPECT_EQ(+a.solution[0], 13);
    p[2] = 0xF0;  // L beyond the packet
    // The length no longer fits the packet, and beam reports that as a CRC error where grin29
    // reports a malformed packet.
    EXPECT_EQ(decode(c.rt, p, &a).result, kPacketCrcError);
}

TEST(WorkCounter, WrapsAtTheSlotCount) {
    struct Case {
        const BackendTemplate* t;
        int last;
        uint8_t (*wc)(BackendRuntime*);
    };
    const Case cases[] = {
        {&backend_template_ckb, 255, [](BackendRuntime* r) { return slots_of<CkbSlots>(r)->wc; }},
        {&backend_template_vbk, 255, [](BackendRuntime* r) { return slots_of<VbkSlots>(r)->wc; }},
        {&backend_template_grin29, 127,
         [](BackendRuntime* r) { return slots_of<Grin29Slots>(r)->wc; }},
        {&backend_template_ae, 127, [](BackendRuntime* r) { return slots_of<AeSlots>(r)->wc; }},
    };
    // Starting from 0, `last` packets bring the counter to the last slot. One more packet must
    // still carry that number and then wrap the counter to 0, or the slot table would be overrun.
    for (const Case& k : cases) {
        Chain c(*k.t);
        std::vector<uint8_t> work(c.rt->work_size, 0);
        std::vector<uint8_t> packet(kPacketBufferSize, 0);
        for (int i = 0; i < k.last; ++i) c.rt->work_2_packet(c.rt, work.data(), packet.data());
        EXPECT_EQ(k.wc(c.rt), k.last) << c.rt->algo_name;
        c.rt->work_2_packet(c.rt, work.data(), packet.data());
        // ckb packets have the wc in byte 3, the other three in byte 4 after a length byte.
        EXPECT_EQ(packet[k.t == &backend_template_ckb ? 3 : 4], k.last) << c.rt->algo_name;
        EXPECT_EQ(k.wc(c.rt), 0) << c.rt->algo_name;
    }
}

TEST(RepeatNonce, TwoNewestIdentitiesPerChipAreRemembered) {
    Chain c(backend_template_ckb);
    uint8_t a[16] = {1}, b[16] = {2}, d[16] = {3};
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 4, a), 0);
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 4, a), kRepeatNonce);
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 5, a), 0);  // another chip
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 4, b), 0);
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 4, a), kRepeatNonce);  // the one before last
    // The repeat just seen did not make a the newest: the memory still held b, then a. Storing d
    // leaves d and b, so a counts as new on the next line.
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 4, d), 0);             // pushes a out
    EXPECT_EQ(platform_check_repeat_nonce(c.rt, 4, a), 0);
}

}  // namespace
