/*
 * Checks encode_command against a table of exact wire frames and checks the helpers it uses,
 * scale_speed, parameter_bytes_read and tour_block_bytes. Each case presets the start and address
 * bytes as the caller does, fills the rest of the buffer with a marker, encodes, and compares the
 * returned length's worth of bytes as hex text. The delivery mode is checked too. Bytes past the
 * returned length must keep the marker. Codes without a frame must report no delivery and leave
 * the whole buffer untouched.
 */
#include "driver/command_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vesk::driver {
namespace {

using Bytes = std::vector<uint8_t>;

// Formats bytes as upper-case hex pairs separated by single spaces, so a failure shows the frame
// in the same form as the expected strings; count zero gives an empty string.
std::string to_hex(const uint8_t* bytes, std::size_t count) {
    std::string out;
    // Room for a space, two digits and the terminator, the longest cell the format below writes.
    char cell[4];
    for (std::size_t i = 0; i < count; ++i) {
        (void)std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += cell;
    }
    return out;
}

struct FrameCase {
    const char* name;
    uint32_t code;
    uint8_t address;
    uint16_t speedWord;
    uint8_t parameter;
    Delivery delivery;
    const char* expected;
};

// Packs the first speed into the low byte and the second into the high byte, so speeds(50, 100) is
// 0x6432 and speeds(78, 78) is 0x4E4E.
constexpr uint16_t speeds(uint8_t first, uint8_t second) {
    return static_cast<uint16_t>(first | (second << 8));
}

// Every frame the protocol defines, with the address 0x01 and both speeds 78 unless a case
// says otherwise.
const FrameCase kFrames[] = {
    {"up", 1, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 04 00 08 02 01 0E C6 C6 9D"},
    {"down", 2, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 08 00 0C 02 01 0E C6 C6 9D"},
    {"left", 3, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 02 00 06 02 01 0E C6 C6 9D"},
    {"right", 4, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 01 00 05 02 01 0E C6 C6 9D"},
    {"up_left", 5, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 06 00 0A 02 01 0E C6 C6 9D"},
    {"up_right", 6, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 05 00 09 02 01 0E C6 C6 9D"},
    {"down_left", 7, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 0A 00 0E 02 01 0E C6 C6 9D"},
    {"down_right", 8, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 09 00 0D 02 01 0E C6 C6 9D"},
    {"one_shot", 9, 0x01, 0x4E4E, 0, Delivery::Direct, "02 01 0F 03 00 15 02 01 0E C6 C6 9D"},
    {"zoom_in", 10, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 00 01 05 02 01 0E C6 C6 9D"},
    {"zoom_out", 11, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 00 02 06 02 01 0E C6 C6 9D"},
    {"focus_near", 12, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 80 00 84 02 01 0E C6 C6 9D"},
    {"focus_far", 13, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 40 00 44 02 01 0E C6 C6 9D"},
    {"iris_open", 14, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 10 00 14 02 01 0E C6 C6 9D"},
    {"iris_close", 15, 0x01, 0x4E4E, 0, Delivery::Armed, "02 01 01 20 00 24 02 01 0E C6 C6 9D"},
    {"stop", 16, 0x01, 0x4E4E, 0, Delivery::Stop, "02 01 01 00 00 04 02 01 0E 00 00 11"},
    {"preset_7", 25, 0x01, 0x4E4E, 0x07, Delivery::Both, "02 01 02 07 0C 02 01 0E 80 60 F1"},
    {"preset_ignores_speed", 25, 0x01, 0, 0x07, Delivery::Both, "02 01 02 07 0C 02 01 0E 80 60 F1"},
    {"auxiliary_7", 26, 0x01, 0x4E4E, 0x07, Delivery::Both, "02 01 05 07 0F"},
    {"reset_ignores_parameter", 27, 0x01, 0x4E4E, 0x33, Delivery::Both, "02 01 08 00 0B"},
    {"checksum_wraps", 12, 0xFE, speeds(50, 100), 0, Delivery::Armed, "02 FE 01 80 00 81 02 FE 0E 7F FF 8C"},
    {"speed_above_100", 5, 0x20, speeds(101, 100), 0, Delivery::Armed, "02 20 01 06 00 29 02 20 0E 01 FF 30"},
    {"speed_word_0", 8, 0x20, 0, 0, Delivery::Armed, "02 20 01 09 00 2C 02 20 0E 00 00 30"},
    {"preset_0_at_0F", 25, 0x0F, 0x4E4E, 0x00, Delivery::Both, "02 0F 02 00 13 02 0F 0E 80 60 FF"},
    {"preset_FF_at_05", 25, 0x05, 0x4E4E, 0xFF, Delivery::Both, "02 05 02 FF 08 02 05 0E 80 60 F5"},
    {"address_1FF_low_byte", 10, 0xFF, speeds(50, 50), 0, Delivery::Armed, "02 FF 01 00 01 03 02 FF 0E 7F 7F 0D"},
};

class FrameTable : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, BuildsTheExactBytes) {
    const FrameCase& c = GetParam();
    uint8_t frame[kFrameBufferSize];
    // A marker value that encode_command is not expected to write, so any write past the returned
    // length shows up in the loop below.
    std::fill(std::begin(frame), std::end(frame), 0xEE);
    // The caller owns bytes 0 and 1; the encoder reads them but the table cases need them set as a
    // real caller would.
    frame[0] = kStartByte;
    frame[1] = c.address;
    const EncodedCommand encoded = encode_command(c.code, c.address, c.speedWord, c.parameter, frame);
    EXPECT_EQ(encoded.delivery, c.delivery);
    EXPECT_EQ(to_hex(frame, encoded.length), c.expected);
    for (std::size_t i = encoded.length; i < kFrameBufferSize; ++i)
        EXPECT_EQ(frame[i], 0xEE) << "byte " << i << " past the frame was written";
}

// Uses each row's name as the test's suffix, so every name must be a valid test-name identifier
// and unique within the table.
INSTANTIATE_TEST_SUITE_P(AllFrames, FrameTable, testing::ValuesIn(kFrames),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FrameEncoder, TakesStartAndAddressBytesAsTheyStand) {
    // Bytes 0 and 1 belong to SetAddress; the first checksum covers whatever they hold, and the
    // second frame carries the address byte it is given. Distinct values tell the two apart.
    struct Case {
        uint32_t code;
        const char* expected;
    };
    for (const Case c : {Case{1, "02 11 01 04 00 18 02 22 0E C6 C6 BE"},
                         Case{25, "02 11 02 07 1C 02 22 0E 80 60 12"}}) {
        // Only the first two bytes are given; aggregate initialisation zeroes the rest of the
        // buffer.
        uint8_t frame[kFrameBufferSize] = {0x02, 0x11};
        // The address argument differs from frame[1], so the expected bytes show which frame read
        // which value.
        const EncodedCommand encoded = encode_command(c.code, 0x22, 0x4E4E, 0x07, frame);
        EXPECT_EQ(to_hex(frame, encoded.length), c.expected) << "code " << c.code;
    }
}

TEST(FrameEncoder, CodesWithoutFramesLeaveTheBufferAlone) {
    // Covers zero, gaps between defined codes, codes just past the table, codes near 160 and the
    // largest value.
    for (uint32_t code : {0u, 17u, 24u, 28u, 159u, 160u, 161u, 162u, 163u, 0xFFFFFFFFu}) {
        uint8_t frame[kFrameBufferSize];
        // A marker; every byte must still hold it after the call.
        std::fill(std::begin(frame), std::end(frame), 0xAB);
        const EncodedCommand encoded = encode_command(code, 1, 0x4E4E, 7, frame);
        EXPECT_EQ(encoded.delivery, Delivery::None) << code;
        EXPECT_EQ(encoded.length, 0u) << code;
        for (uint8_t byte : frame) EXPECT_EQ(byte, 0xAB) << code;
    }
}

TEST(SpeedScaling, TruncatesAndKeepsTheLowByte) {
    // Pairs of percent and wire byte: for example, 78 gives 78 × 255 × 0.01 = 198.9, truncated to
    // 198 (0xC6), and 101 gives 257.55, truncated to 257, which keeps only its low byte 0x01.
    const std::pair<uint8_t, uint8_t> table[] = {{0, 0x00},   {1, 0x02},   {50, 0x7F},  {78, 0xC6},
                                                 {100, 0xFF}, {101, 0x01}, {200, 0xFE}, {255, 0x8A}};
    for (auto [percent, wire] : table) EXPECT_EQ(scale_speed(percent), wire) << int(percent);
}

TEST(SpeedScaling, MatchesTheDoublePrecisionFormEverywhere) {
    for (int v = 0; v <= 255; ++v) {
        // The reference form: multiply in double precision, truncate to an integer, keep the low
        // eight bits; every input from 0 to 255 must agree with it.
        const auto viaDouble = static_cast<uint8_t>(static_cast<uint32_t>(v * 255 * 0.01) & 0xFF);
        EXPECT_EQ(scale_speed(static_cast<uint8_t>(v)), viaDouble) << v;
    }
}

TEST(ParameterBytes, OnlyPresetAuxiliarySpeedAndTourReadTheBlock) {
    EXPECT_EQ(parameter_bytes_read(25), 1u);
    EXPECT_EQ(parameter_bytes_read(26), 1u);
    EXPECT_EQ(parameter_bytes_read(160), 2u);
    EXPECT_EQ(parameter_bytes_read(161), 1u);
    // Direction, one-shot, stop, reset, code 162 and zero read no parameter bytes.
    for (uint32_t code : {1u, 8u, 9u, 16u, 27u, 162u, 0u}) EXPECT_EQ(parameter_bytes_read(code), 0u);
    EXPECT_EQ(tour_block_bytes(255), 1021u);
}

}  // namespace
}  // namespace vesk::driver
