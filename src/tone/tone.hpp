// The tone record: the parameters of one user tone of a two-operator FM chip
// with the YM2413 register layout, and the table of valid field ranges.
#pragma once

#include <cstdint>

namespace quarvox {

// Marks a field that holds no value yet; also what the reader stores where no
// number stood.
inline constexpr std::int32_t PARAM_UNSET = -1;

// One operator's parameters, in memory order. TL and FB mean something only
// in the modulator's record; the carrier's stay PARAM_UNSET.
struct OperatorParams {
    std::int32_t TL; // total level (modulator attenuation)   0..63
    std::int32_t FB; // feedback (modulator)                  0..7
    std::int32_t ML; // frequency multiple                    0..15
    std::int32_t KL; // key scale level                       0..3
    std::int32_t AR; // attack rate                           0..15
    std::int32_t DR; // decay rate                            0..15
    std::int32_t SL; // sustain level                         0..15
    std::int32_t RR; // release rate                          0..15
    std::int32_t AM; // amplitude modulation (tremolo) on     0..1
    std::int32_t PM; // pitch modulation (vibrato) on         0..1
    std::int32_t EG; // envelope: 1 sustained, 0 percussive   0..1
    std::int32_t KR; // key scale rate                        0..1
    std::int32_t WF; // waveform: 0 sine, 1 half-wave rectified 0..1
};

inline constexpr int MODULATOR = 0;
inline constexpr int CARRIER = 1;

// op[MODULATOR] and op[CARRIER].
struct ToneParams {
    OperatorParams op[2];
};

// A record field and its range; every field's smallest valid value is 0.
struct FieldInfo {
    const char* name;
    std::int32_t OperatorParams::*member;
    std::int32_t max;
};

// Indexes into FIELD_TABLE, in memory order.
namespace field {
enum Index : int { TL, FB, ML, KL, AR, DR, SL, RR, AM, PM, EG, KR, WF };
} // namespace field

inline constexpr int FIELD_COUNT = 13;

// The range table, in memory order. The largest values are the widths of the
// register fields that hold them (max + 1 is always a power of two).
inline constexpr FieldInfo FIELD_TABLE[FIELD_COUNT] = {
    {"TL", &OperatorParams::TL, 63}, {"FB", &OperatorParams::FB, 7},
    {"ML", &OperatorParams::ML, 15}, {"KL", &OperatorParams::KL, 3},
    {"AR", &OperatorParams::AR, 15}, {"DR", &OperatorParams::DR, 15},
    {"SL", &OperatorParams::SL, 15}, {"RR", &OperatorParams::RR, 15},
    {"AM", &OperatorParams::AM, 1},  {"PM", &OperatorParams::PM, 1},
    {"EG", &OperatorParams::EG, 1},  {"KR", &OperatorParams::KR, 1},
    {"WF", &OperatorParams::WF, 1},
};

// One value of the tone text file: which operator, which field.
struct ValueSlot {
    int op;
    field::Index field;
};

inline constexpr int VALUE_COUNT = 24;

// The order of the 24 values in the tone text file: the modulator's TL and FB,
// then eleven fields for the modulator and the same eleven for the carrier.
// The error report writes them back in this order.
inline constexpr ValueSlot READ_ORDER[VALUE_COUNT] = {
    {MODULATOR, field::TL}, {MODULATOR, field::FB},

    {MODULATOR, field::AR}, {MODULATOR, field::DR}, {MODULATOR, field::SL}, {MODULATOR, field::RR},
    {MODULATOR, field::KL}, {MODULATOR, field::ML}, {MODULATOR, field::AM}, {MODULATOR, field::PM},
    {MODULATOR, field::EG}, {MODULATOR, field::KR}, {MODULATOR, field::WF},

    {CARRIER, field::AR},   {CARRIER, field::DR},   {CARRIER, field::SL},   {CARRIER, field::RR},
    {CARRIER, field::KL},   {CARRIER, field::ML},   {CARRIER, field::AM},   {CARRIER, field::PM},
    {CARRIER, field::EG},   {CARRIER, field::KR},   {CARRIER, field::WF},
};

// Number of values on each line of the tone layout: TL FB, then one operator
// line each.
inline constexpr int HEADER_VALUES = 2;
inline constexpr int OPERATOR_VALUES = 11;

// A fresh record: every field of both operators PARAM_UNSET.
constexpr ToneParams make_tone() {
    constexpr OperatorParams unset = {
        PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET,
        PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET, PARAM_UNSET};
    return ToneParams{{unset, unset}};
}

// The field of `tone` that a slot names.
inline std::int32_t& slot_value(ToneParams& tone, ValueSlot slot) {
    return tone.op[slot.op].*FIELD_TABLE[slot.field].member;
}
inline std::int32_t slot_value(const ToneParams& tone, ValueSlot slot) {
    return tone.op[slot.op].*FIELD_TABLE[slot.field].member;
}

} // namespace quarvox
