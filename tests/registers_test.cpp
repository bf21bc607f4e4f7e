/*
 * Checks that the fields of a tone record reach the right bits of the chip's register bytes. Table
 * cases build a record, pack it and compare all the bytes, mostly with a single field set so that
 * a misplaced bit stands out against zeros. The last test starts from text instead: it writes a
 * tone file with one nonzero number, reads it, packs the record and compares the result with bytes
 * listed in the test, which ties the reading order to the register layout.
 */
#include "reader.hpp"
#include "registers.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace quarvox::test {
namespace {

using Bytes = std::array<std::int32_t, REGISTER_COUNT>;

// A record with every field the chip uses set to `value`; the carrier's TL and
// FB stay unset, as after a read.
ToneParams uniform(std::int32_t value) {
    ToneParams tone = make_tone();
    for (const ValueSlot& slot : READ_ORDER) {
        slot_value(tone, slot) = value;
    }
    return tone;
}

// Takes no arguments, so that its name can stand directly as the `tone` of a PackCase.
ToneParams worked() {
    return tone_of(WORKED);
}

Bytes pack(const ToneParams& tone) {
    RegisterImage image;
    // 0x5a5a reaches above the low eight bits, so packing that ORed into the old content, or
    // replaced just the low byte, would leave a wrong value in register 0.
    image.reg[0] = 0x5a5a; // leftovers must not survive packing
    pack_registers(tone, image);
    Bytes bytes;
    // The copy into a std::array lets EXPECT_EQ compare and print all the registers at once.
    std::copy(std::begin(image.reg), std::end(image.reg), bytes.begin());
    return bytes;
}

struct PackCase {
    const char* name;
    // Called inside the test, so the record is built when the case runs and not when the list of
    // cases is put together.
    std::function<ToneParams()> tone;
    Bytes bytes;
};

std::ostream& operator<<(std::ostream& os, const PackCase& c) {
    return os << c.name;
}

class PackRegisters : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackRegisters, PlacesEachFieldInItsBits) {
    EXPECT_EQ(pack(GetParam().tone()), GetParam().bytes);
}

// Every field zero but one.
std::function<ToneParams()> only(int op, field::Index f, std::int32_t value) {
    // The capture copies `op`, `f` and `value`, because the function is called after only() has
    // returned and references to its parameters would dangle.
    return [=] {
        ToneParams tone = uniform(0);
        // The member pointer from FIELD_TABLE picks the field and `op` the operator, so one helper
        // covers both operators.
        tone.op[op].*FIELD_TABLE[f].member = value;
        return tone;
    };
}

std::function<ToneParams()> all_max() {
    return [] {
        ToneParams tone = make_tone();
        for (const ValueSlot& slot : READ_ORDER) {
            slot_value(tone, slot) = FIELD_TABLE[slot.field].max;
        }
        return tone;
    };
}

// In register 0 of the worked example, PM 1 gives 0x40, EG 1 gives 0x20 and ML 1 gives 0x01,
// together 0x61. With all fields at their limits, register 3 gets 0xC0 from the carrier's KL, 0x10
// and 0x08 from the two WF bits and 0x07 from FB, together 0xDF; bit 5 belongs to no field.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackRegisters,
    ::testing::Values(
        PackCase{"WorkedExample", worked, {0x61, 0x32, 0x60, 0x15, 0xF0, 0xC3, 0x47, 0x25}},
        PackCase{"AllZero", [] { return uniform(0); }, {0, 0, 0, 0, 0, 0, 0, 0}},
        PackCase{"AllAtLimitLeavesBit5Of03Clear", all_max(),
                 {0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF}},
        PackCase{"ModulatorAm", only(MODULATOR, field::AM, 1), {0x80, 0, 0, 0, 0, 0, 0, 0}},
        PackCase{"CarrierPm", only(CARRIER, field::PM, 1), {0, 0x40, 0, 0, 0, 0, 0, 0}},
        PackCase{"CarrierEg", only(CARRIER, field::EG, 1), {0, 0x20, 0, 0, 0, 0, 0, 0}},
        PackCase{"ModulatorKr", only(MODULATOR, field::KR, 1), {0x10, 0, 0, 0, 0, 0, 0, 0}},
        PackCase{"CarrierMl", only(CARRIER, field::ML, 9), {0, 0x09, 0, 0, 0, 0, 0, 0}},
        PackCase{"ModulatorKl", only(MODULATOR, field::KL, 2), {0, 0, 0x80, 0, 0, 0, 0, 0}},
        PackCase{"ModulatorTl", only(MODULATOR, field::TL, 45), {0, 0, 0x2D, 0, 0, 0, 0, 0}},
        PackCase{"CarrierKl", only(CARRIER, field::KL, 3), {0, 0, 0, 0xC0, 0, 0, 0, 0}},
        PackCase{"CarrierWf", only(CARRIER, field::WF, 1), {0, 0, 0, 0x10, 0, 0, 0, 0}},
        PackCase{"ModulatorWf", only(MODULATOR, field::WF, 1), {0, 0, 0, 0x08, 0, 0, 0, 0}},
        PackCase{"ModulatorFb", only(MODULATOR, field::FB, 6), {0, 0, 0, 0x06, 0, 0, 0, 0}},
        PackCase{"ModulatorAr", only(MODULATOR, field::AR, 12), {0, 0, 0, 0, 0xC0, 0, 0, 0}},
        PackCase{"CarrierDr", only(CARRIER, field::DR, 3), {0, 0, 0, 0, 0, 0x03, 0, 0}},
        PackCase{"ModulatorSl", only(MODULATOR, field::SL, 5), {0, 0, 0, 0, 0, 0, 0x50, 0}},
        PackCase{"CarrierRr", only(CARRIER, field::RR, 14), {0, 0, 0, 0, 0, 0, 0, 0x0E}},
        // The carrier has no TL or FB on the chip, whatever its record holds.
        PackCase{"CarrierTlAndFbIgnored",
                 [] {
                     ToneParams tone = uniform(0);
                     tone.op[CARRIER].TL = 63;
                     tone.op[CARRIER].FB = 7;
                     return tone;
                 },
                 {0, 0, 0, 0, 0, 0, 0, 0}}),
    CaseName{});

} // namespace
} // namespace quarvox::test

namespace quarvox::test {
namespace {

// Each of the 24 positions of a tone file, set to its largest value with every
// other value 0, lands in its own register bits. The expected bytes are
// worked out by hand from the register map, not from the reading order.
TEST(ToneFileToRegisters, EachPositionLandsInItsOwnBits) {
    struct Position {
        const char* field; // what the file's position i holds
        int value;
        int reg;
        int byte;
    };
    // Row i describes number i of the file, so the rows must stay in file order. Fields with the
    // same limit differ in their place: M AR and M DR both take 15 but land in 0xF0 and 0x0F of
    // register 4, so swapping them in the reading order would fail here.
    const Position positions[VALUE_COUNT] = {
        {"TL", 63, 2, 0x3F},   {"FB", 7, 3, 0x07},    {"M AR", 15, 4, 0xF0}, {"M DR", 15, 4, 0x0F},
        {"M SL", 15, 6, 0xF0}, {"M RR", 15, 6, 0x0F}, {"M KL", 3, 2, 0xC0},  {"M ML", 15, 0, 0x0F},
        {"M AM", 1, 0, 0x80},  {"M PM", 1, 0, 0x40},  {"M EG", 1, 0, 0x20},  {"M KR", 1, 0, 0x10},
        {"M WF", 1, 3, 0x08},  {"C AR", 15, 5, 0xF0}, {"C DR", 15, 5, 0x0F}, {"C SL", 15, 7, 0xF0},
        {"C RR", 15, 7, 0x0F}, {"C KL", 3, 3, 0xC0},  {"C ML", 15, 1, 0x0F}, {"C AM", 1, 1, 0x80},
        {"C PM", 1, 1, 0x40},  {"C EG", 1, 1, 0x20},  {"C KR", 1, 1, 0x10},  {"C WF", 1, 3, 0x10},
    };
    TempDir dir;
    for (int i = 0; i < VALUE_COUNT; ++i) {
        const Position& p = positions[i];
        std::string text;
        for (int k = 0; k < VALUE_COUNT; ++k) {
            // For i = 1 the text begins "0 7 0 0". The last number has a space behind it as well.
            text += k == i ? std::to_string(p.value) + " " : "0 ";
        }
        ToneParams tone = make_tone();
        ASSERT_EQ(read_tone_file(dir.write("tone.txt", text).c_str(), tone), 0) << p.field;
        // The braces set all the bytes to zero, so a stray bit in another register fails the
        // comparison too.
        Bytes expected{};
        expected[static_cast<std::size_t>(p.reg)] = p.byte;
        EXPECT_EQ(pack(tone), expected) << "position " << i << ", " << p.field;
    }
}

} // namespace
} // namespace quarvox::test
