#include "rip.hpp"

#include "cli.hpp"
#include "registers.hpp"
#include "tone_text.hpp"

#include <cstring>

namespace quarvox {

namespace {

constexpr int KEY_BIT = 0x10;
constexpr int RHYTHM_BIT = 0x20;

std::uint64_t key_of(const std::uint8_t* bytes) {
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) {
        key |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return key;
}

// Decides the notes keyed on since the time last advanced.
void decide_notes(Ripper& r) {
    for (int c = 0; c < 2; ++c) {
        ChipRegisters& chip = r.chip[c];
        const bool rhythm = (chip.reg[0x0E] & RHYTHM_BIT) != 0;
        for (int ch = 0; ch < YM2413_CHANNELS; ++ch) {
            if (!chip.pending[ch]) {
                continue;
            }
            chip.pending[ch] = false;
            ++r.key_ons;
            if ((chip.reg[0x30 + ch] >> 4) != 0 || (rhythm && ch >= 6)) {
                continue; // a built-in instrument or a rhythm channel
            }
            ++r.user_key_ons;
            std::uint8_t bytes[8];
            std::memcpy(bytes, chip.reg, 8);
            bytes[3] &= 0xDF; // bit 5 of $03 holds no field
            const auto [it, added] = r.index.try_emplace(key_of(bytes), r.tones.size());
            if (added) {
                RippedTone tone{};
                std::memcpy(tone.bytes, bytes, 8);
                tone.first_sample = r.time;
                r.tones.push_back(tone);
            }
            RippedTone& tone = r.tones[it->second];
            ++tone.key_ons;
            tone.channels = static_cast<std::uint16_t>(tone.channels | (1u << ch));
            tone.chips = static_cast<std::uint8_t>(tone.chips | (1u << c));
        }
    }
    r.any_pending = false;
}

} // namespace

void ripper_reset(Ripper& ripper) {
    std::memset(ripper.chip, 0, sizeof ripper.chip);
    ripper.any_pending = false;
    ripper.time = 0;
    ripper.key_ons = 0;
    ripper.user_key_ons = 0;
    ripper.tones.clear();
    ripper.index.clear();
}

void ripper_take(Ripper& r, const VgmEvent& event) {
    if (event.kind == VgmEventKind::wait) {
        if (r.any_pending) {
            decide_notes(r);
        }
        r.time += event.samples;
        return;
    }
    ChipRegisters& chip = r.chip[event.chip & 1];
    const int reg = event.reg & 0x3F;
    if (reg >= 0x20 && reg < 0x20 + YM2413_CHANNELS) {
        const int ch = reg - 0x20;
        if ((event.value & KEY_BIT) != 0 && (chip.reg[reg] & KEY_BIT) == 0) {
            chip.pending[ch] = true;
            r.any_pending = true;
        }
    }
    chip.reg[reg] = event.value;
}

void ripper_finish(Ripper& r) {
    if (r.any_pending) {
        decide_notes(r);
    }
}

std::vector<RippedTone> merge_levels(const std::vector<RippedTone>& tones) {
    std::vector<RippedTone> merged;
    std::vector<std::size_t> best; // for each merged tone, the entry whose level it keeps
    std::unordered_map<std::uint64_t, std::size_t> groups;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const RippedTone& t = tones[i];
        std::uint8_t masked[8];
        std::memcpy(masked, t.bytes, 8);
        masked[2] &= 0xC0;
        const auto [it, added] = groups.try_emplace(key_of(masked), merged.size());
        if (added) {
            merged.push_back(t);
            best.push_back(i);
            continue;
        }
        RippedTone& m = merged[it->second];
        m.key_ons += t.key_ons;
        m.first_sample = std::min(m.first_sample, t.first_sample);
        m.channels = static_cast<std::uint16_t>(m.channels | t.channels);
        m.chips = static_cast<std::uint8_t>(m.chips | t.chips);
        if (t.key_ons > tones[best[it->second]].key_ons) {
            best[it->second] = i;
            m.bytes[2] = t.bytes[2];
        }
    }
    return merged;
}

void write_ripped_tone(std::FILE* out, const RippedTone& tone, RipFormat format,
                       const std::string& source, std::size_t number, bool two_chips) {
    std::fprintf(out, "; %s, user tone %02zu\n", source.c_str(), number);
    if (two_chips) {
        std::fputs(tone.chips == 3   ? "; chips: 1 and 2\n"
                   : tone.chips == 2 ? "; chip: 2\n"
                                     : "; chip: 1\n",
                   out);
    }
    const std::uint64_t ms = tone.first_sample * 1000 / VGM_SAMPLE_RATE;
    std::fprintf(out, "; key-ons: %llu, the first at %llu:%02llu.%03llu\n",
                 static_cast<unsigned long long>(tone.key_ons),
                 static_cast<unsigned long long>(ms / 60000),
                 static_cast<unsigned long long>(ms / 1000 % 60),
                 static_cast<unsigned long long>(ms % 1000));
    std::fputs("; channels:", out);
    for (int ch = 0; ch < YM2413_CHANNELS; ++ch) {
        if ((tone.channels & (1u << ch)) != 0) {
            std::fprintf(out, " %d", ch);
        }
    }
    std::fputc('\n', out);

    RegisterImage image;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        image.reg[i] = tone.bytes[i];
    }
    switch (format) {
    case RipFormat::text: {
        ToneParams params;
        unpack_registers(image, params);
        print_tone_text(out, params);
        break;
    }
    case RipFormat::list:
        print_register_list(out, image);
        break;
    case RipFormat::y:
        print_y_commands(out, image);
        break;
    }
}

} // namespace quarvox
