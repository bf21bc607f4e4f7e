/*
 * Converts between tone fields and register bytes by walking REGISTER_MAP in both directions, so
 * that one table decides where a field sits.
 */
#include "registers.hpp"

namespace quarvox {

void pack_registers(const ToneParams& tone, RegisterImage& image) {
    // Cleared first, because fields that share a byte are ORed in below.
    for (std::int32_t& value : image.reg) {
        value = 0;
    }
    for (const BitPlace& place : REGISTER_MAP) {
        const std::int32_t value = slot_value(tone, {place.op, place.field});
        image.reg[place.reg] |= (value & FIELD_TABLE[place.field].max) << place.shift;
    }
}

void unpack_registers(const RegisterImage& image, ToneParams& tone) {
    tone = make_tone();
    for (const BitPlace& place : REGISTER_MAP) {
        slot_value(tone, {place.op, place.field}) =
            (image.reg[place.reg] >> place.shift) & FIELD_TABLE[place.field].max;
    }
}

} // namespace quarvox
