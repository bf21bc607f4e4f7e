// The register image: the eight user-tone registers $00..$07 of a
// two-operator FM chip with the YM2413 register layout.
#pragma once

#include "tone.hpp"

#include <cstdint>

namespace quarvox {

inline constexpr int REGISTER_COUNT = 8;

// Index 0..7 stands for registers $00..$07; each entry 0..255.
struct RegisterImage {
    std::int32_t reg[REGISTER_COUNT];
};

// Where one record field sits in the register image.
struct BitPlace {
    int reg; // register index 0..7
    int op;  // MODULATOR or CARRIER
    field::Index field;
    int shift; // position of the field's lowest bit
};

inline constexpr int BIT_PLACE_COUNT = 24;

// The user-tone register map (bit 7 on the left; M modulator, C carrier):
//
//          7     6     5     4     3     2     1     0
//        +-----+-----+-----+-----+-----------------------+
//   $00  | AM  | PM  | EG  | KR  |        ML (M)         |
//   $01  | AM  | PM  | EG  | KR  |        ML (C)         |
//        +-----+-----+-----+-----+-----+-----------------+
//   $02  |  KL (M)   |             TL (M)                |
//        +-----------+-----+-----+-----+-----------------+
//   $03  |  KL (C)   |  -  |WF(C)|WF(M)|     FB (M)      |
//        +-----------+-----+-----+-----+-----------------+
//   $04  |        AR (M)         |        DR (M)         |
//   $05  |        AR (C)         |        DR (C)         |
//   $06  |        SL (M)         |        RR (M)         |
//   $07  |        SL (C)         |        RR (C)         |
//        +-----------------------+-----------------------+
//
// Bit 5 of $03 holds no field and is always 0. The carrier's TL and FB have no
// place. A field's width follows from its range in FIELD_TABLE.
inline constexpr BitPlace REGISTER_MAP[BIT_PLACE_COUNT] = {
    {0, MODULATOR, field::AM, 7}, // $00.7    tremolo
    {0, MODULATOR, field::PM, 6}, // $00.6    vibrato
    {0, MODULATOR, field::EG, 5}, // $00.5    sustained envelope
    {0, MODULATOR, field::KR, 4}, // $00.4    key scale rate
    {0, MODULATOR, field::ML, 0}, // $00.3-0  frequency multiple
    {1, CARRIER, field::AM, 7},   // $01.7    tremolo
    {1, CARRIER, field::PM, 6},   // $01.6    vibrato
    {1, CARRIER, field::EG, 5},   // $01.5    sustained envelope
    {1, CARRIER, field::KR, 4},   // $01.4    key scale rate
    {1, CARRIER, field::ML, 0},   // $01.3-0  frequency multiple
    {2, MODULATOR, field::KL, 6}, // $02.7-6  key scale level
    {2, MODULATOR, field::TL, 0}, // $02.5-0  total level
    {3, CARRIER, field::KL, 6},   // $03.7-6  key scale level
    {3, CARRIER, field::WF, 4},   // $03.4    half-wave (carrier)
    {3, MODULATOR, field::WF, 3}, // $03.3    half-wave (modulator)
    {3, MODULATOR, field::FB, 0}, // $03.2-0  feedback
    {4, MODULATOR, field::AR, 4}, // $04.7-4  attack rate
    {4, MODULATOR, field::DR, 0}, // $04.3-0  decay rate
    {5, CARRIER, field::AR, 4},   // $05.7-4  attack rate
    {5, CARRIER, field::DR, 0},   // $05.3-0  decay rate
    {6, MODULATOR, field::SL, 4}, // $06.7-4  sustain level
    {6, MODULATOR, field::RR, 0}, // $06.3-0  release rate
    {7, CARRIER, field::SL, 4},   // $07.7-4  sustain level
    {7, CARRIER, field::RR, 0},   // $07.3-0  release rate
};

// Packs a fully read record into the eight register bytes. Cannot fail; each
// field is masked to its width, so every entry is 0..255.
void pack_registers(const ToneParams& tone, RegisterImage& image);

// The inverse: the fields of a fully read record from eight register bytes.
// Bit 5 of $03, which holds no field, is not looked at; the carrier's TL and
// FB are PARAM_UNSET, as after a read.
void unpack_registers(const RegisterImage& image, ToneParams& tone);

} // namespace quarvox
