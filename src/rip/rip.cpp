/*
 * Sorts YM2413 key-ons into a list of distinct user tones and prints them. ripper_scan feeds a log
 * through a RipSink, which marks keyed channels as pending; ripper_decide then reads the
 * registers, classifies those notes and files each tone under its eight bytes, with both chips
 * sharing one list. A ripper goes through ripper_reset, then ripper_scan. merge_levels and
 * write_ripped_tone work on the finished list.
 */
#include "rip.hpp"

#include "cli.hpp"
#include "registers.hpp"
#include "tone_text.hpp"

#include <bit>
#include <cstring>

namespace quarvox {

namespace {

constexpr int RHYTHM_BIT = 0x20;

// Byte i goes to bits 8i to 8i+7, so different tones get different keys. Only merge_levels uses
// these keys; ripper_decide copies the bytes straight into an integer, and the two kinds never
// meet in one map.
std::uint64_t key_of(const std::uint8_t* bytes) {
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) {
        key |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return key;
}

// The number of bits set in a channel mask, usually one.
unsigned bit_count(unsigned mask) {
    unsigned n = 0;
    for (; mask != 0; mask &= mask - 1) {
        ++n;
    }
    return n;
}

// The place in `tones` of the tone whose eight bytes, in memory order, are
// `key`; added when new.
std::size_t tone_index(Ripper& r, std::uint64_t key) {
    // The check for an empty list matters: last_key starts at 0, which is also the key of a tone
    // of eight zero bytes, and last_index would then point at nothing.
    if (!r.tones.empty() && key == r.last_key) {
        return r.last_index; // most notes play the tone the last one did
    }
    const auto [it, added] = r.index.try_emplace(key, r.tones.size());
    if (added) {
        RippedTone tone{};
        std::memcpy(tone.bytes, &key, 8);
        // The clock still stands at the key-on here, because RipSink::wait has the notes decided
        // before it adds the samples.
        tone.first_sample = r.time;
        r.tones.push_back(tone);
    }
    r.last_key = key;
    r.last_index = it->second;
    return it->second;
}

} // namespace

void ripper_decide(Ripper& r) {
    for (unsigned c = 0; c < 2; ++c) {
        ChipRegisters& chip = r.chip[c];
        const unsigned pending = chip.pending;
        if (pending == 0) {
            continue;
        }
        // Cleared before anything else, so a note is counted once and a second call without new
        // key-ons does nothing.
        chip.pending = 0;
        // The channels on instrument 0; in rhythm mode not 6 to 8.
        unsigned user = 0;
        unsigned notes = 0;
        unsigned keyed = 0;
        for (unsigned left = pending; left != 0; left &= left - 1) {
            const int ch = std::countr_zero(left);
            // Below 0x10 the instrument nibble is 0, whatever the low nibble holds: 0x0F is the
            // user tone, 0x10 is not.
            const unsigned on_user_tone = chip.reg[0x30 + ch] < 0x10 ? 1 : 0;
            user |= on_user_tone << ch;
            notes += on_user_tone;
            ++keyed;
        }
        // 0x1C0 is channels 6 to 8. With user = 0x141 (channels 0, 6 and 8), notes drops from 3 to
        // 1 and user becomes 0x01. The notes taken out still count in r.key_ons.
        if ((chip.reg[0x0E] & RHYTHM_BIT) != 0 && (user & 0x1C0) != 0) {
            notes -= bit_count(user & 0x1C0);
            user &= 0x3F;
        }
        r.key_ons += keyed;
        if (user == 0) {
            continue;
        }
        r.user_key_ons += notes;
        // The tone: $00..$07, without bit 5 of $03, which holds no field.
        std::uint8_t bytes[8];
        std::memcpy(bytes, chip.reg, 8);
        bytes[3] &= 0xDF;
        std::uint64_t key;
        std::memcpy(&key, bytes, 8);
        // The reference holds only until the next new tone, since push_back may move the list.
        RippedTone& tone = r.tones[tone_index(r, key)];
        tone.key_ons += notes;
        tone.channels = static_cast<std::uint16_t>(tone.channels | user);
        tone.chips = static_cast<std::uint8_t>(tone.chips | (1u << c));
    }
}

void ripper_reset(Ripper& ripper) {
    std::memset(ripper.chip, 0, sizeof ripper.chip);
    ripper.last_key = 0;
    ripper.last_index = 0;
    ripper.time = 0;
    ripper.key_ons = 0;
    ripper.user_key_ons = 0;
    ripper.tones.clear();
    ripper.index.clear();
}

void ripper_finish(Ripper& r) {
    ripper_decide(r);
}

int ripper_scan(Ripper& ripper, VgmReader& reader, VgmError& error) {
    RipSink sink{&ripper, ripper.time};
    const int status = vgm_scan(reader, sink, error);
    // Needed on failure too: the notes still pending are left to the caller, whose ripper_finish
    // stamps new tones with this time.
    sink.flush();
    if (status != 0) {
        return -1;
    }
    ripper_finish(ripper);
    return 0;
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
        // Compares single entries, not the merged sum: with 5, 3 and 6 key-ons, the third is held
        // against 5, not 8, and its level wins. The strict comparison keeps the earlier level on a
        // tie.
        if (t.key_ons > tones[best[it->second]].key_ons) {
            best[it->second] = i;
            m.bytes[2] = t.bytes[2];
        }
    }
    return merged;
}

void write_ripped_tone(std::FILE* out, const RippedTone& tone, RipFormat format,
                       const std::string& source, std::size_t number, bool two_chips) {
    std::fputs("; ", out);
    put_comment_text(out, source.data(), source.size()); // a name may hold a line feed
    std::fprintf(out, ", user tone %02zu\n", number);
    if (two_chips) {
        std::fputs(tone.chips == 3   ? "; chips: 1 and 2\n"
                   : tone.chips == 2 ? "; chip: 2\n"
                                     : "; chip: 1\n",
                   out);
    }
    // Whole milliseconds, rounded down; 61005 prints as 1:01.005.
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
