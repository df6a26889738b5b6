/*
 * Compares the CRC-5 and CRC-16 routines with recorded vectors, then checks two properties on
 * fixed data: bits past the count do not matter, and a CRC-16 can be continued over pieces.
 */
#include "pow/crc.h"

#include <gtest/gtest.h>

#include "vectors.h"

using namespace powtest;

TEST(Crc, EveryVectorOfTheSharedFileMatches) {
    auto root = load_vectors("crc.json");
    ASSERT_TRUE(root);
    json_t* list = json_object_get(root.get(), "vectors");
    ASSERT_GT(json_array_size(list), 0u);
    size_t i;
    json_t* v;
    json_array_foreach(list, i, v) {
        const std::string kind = str(v, "kind");
        SCOPED_TRACE(str(v, "name"));
        if (kind == "crc16") {
            auto in = hex(str(v, "input_hex"));
            const auto init = static_cast<uint16_t>(num(v, "init"));
            EXPECT_EQ(BM_CRC16_WITH_KEY(in.data(), in.size(), init), num(v, "crc"));
            // BM_CRC16 takes no start value and must equal the keyed form started at 0xFFFF, so
            // vectors with another start skip it.
            if (init == 0xFFFF) {
                EXPECT_EQ(BM_CRC16(in.data(), in.size()), num(v, "crc"));
            }
        } else if (kind == "crc5") {
            auto in = hex(str(v, "input_hex"));
            // The count is in bits, so the input may end inside a byte.
            EXPECT_EQ(BM_CRC5(in.data(), static_cast<unsigned>(num(v, "bit_count"))),
                      num(v, "crc"));
        } else {
            auto in = hex(str(v, "crc_input_hex"));
            EXPECT_EQ(BM_CRC5(in.data(), static_cast<unsigned>(num(v, "bit_count"))),
                      num(v, "crc"));
            // The CRC sits in the low 5 bits of the frame's or packet's last byte.
            auto whole = hex(str(v, kind == "crc5_frame" ? "frame_hex" : "packet_hex"));
            EXPECT_EQ(whole.back() & 0x1F, num(v, "crc"));
        }
    }
}

TEST(Crc, Crc5IgnoresBitsPastTheCount) {
    // A register reply's CRC covers only the top 3 bits of its last byte, so the CRC bits
    // themselves must not change the result.
    const uint8_t clean[] = {0x12, 0x34, 0x56, 0x78, 0x09, 0x00, 0x00, 0x00};
    uint8_t dirty[sizeof clean];
    std::copy(std::begin(clean), std::end(clean), dirty);
    // 59 bits are 7 whole bytes plus 3 bits; 0x1F sets just the 5 bits after them.
    dirty[7] = 0x1F;
    EXPECT_EQ(BM_CRC5(clean, 59), BM_CRC5(dirty, 59));
}

TEST(Crc, Crc16ContinuesAcrossPieces) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint16_t first = BM_CRC16(digits, 4);
    // The first piece's CRC is the start value for the second. 0x29B1 is the well-known check
    // value over "123456789" for polynomial 0x1021 and start 0xFFFF.
    EXPECT_EQ(BM_CRC16_WITH_KEY(digits + 4, 5, first), 0x29B1);
    // Entry 1 of a table that works from the most significant bit is the polynomial itself.
    EXPECT_EQ(crc_itu_t_table[1], 0x1021);
}
