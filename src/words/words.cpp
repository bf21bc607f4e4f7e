/*
 * Turns text into checked values (whole numbers, notes, gains, durations, lists of notes or parts)
 * and converts between MIDI notes, frequencies and the chip's pairs of F-number and block. A note
 * list is cut into steps at commas and into words at plus signs; a word is tried as a drum first,
 * then as a note that goes through midi_pitch and frequency_pitch, and the finished step is handed
 * to the caller's callback. Failures come back as a nonzero status, mostly with a reason or
 * message to show. Nothing is remembered between calls but the constant table of part words.
 */
#include "words.hpp"

#include <algorithm>
#include <array>

#include <cstdlib>

#include <cerrno>

#include <cmath>
#include <cstdio>

namespace quarvox {

namespace {

// 128 bits for the exact arithmetic of parse_duration. The type is a compiler extension, and
// __extension__ keeps pedantic builds from warning about it.
__extension__ typedef unsigned __int128 Wide;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A run of digits worth at most `limit`; false when empty or larger.
bool digits_value(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    // From here on value is overwritten even when the run is refused later, so callers pass a
    // local and copy it out on success.
    value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so a long run stops before it can wrap 64 bits. This holds for
        // limits up to about 1.8e18, where limit * 10 + 9 still fits.
        if (value > limit) {
            return false;
        }
    }
    return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

// Reads a whole number from lo to hi and sets value only on success. A sign is not a digit, so
// "-5" and "+5" are both refused as not a whole number. Neither bound may be negative, since they
// are compared as unsigned.
int parse_integer(std::string_view text, int lo, int hi, int& value, const char*& reason) {
    std::uint64_t v = 0;
    // The cap of 2^30 keeps v within an int whatever hi is. digits_value fails alike for bad
    // characters and for large numbers, so the loop below looks at the characters again to pick
    // the reason.
    if (text.empty() || !digits_value(text, 1u << 30, v)) {
        bool digits = !text.empty();
        for (char c : text) {
            digits = digits && is_digit(c);
        }
        reason = digits ? "out of range" : "not a whole number";
        return -1;
    }
    if (v < static_cast<std::uint64_t>(lo) || v > static_cast<std::uint64_t>(hi)) {
        reason = "out of range";
        return -1;
    }
    value = static_cast<int>(v);
    return 0;
}

// Reads either a MIDI number ("69") or a letter, accidental and octave ("A4"); a leading digit
// decides for the number. midi is set only on success.
int parse_note(std::string_view text, int& midi, const char*& reason) {
    if (!text.empty() && is_digit(text[0])) {
        std::uint64_t v = 0;
        if (!digits_value(text, 1000, v) || v > 127) {
            reason = "a MIDI note number is 0 to 127";
            return -1;
        }
        midi = static_cast<int>(v);
        return 0;
    }
    // C D E F G A B as semitones above C.
    static constexpr int SEMITONE[7] = {9, 11, 0, 2, 4, 5, 7}; // A..G
    const char letter = text.empty() ? '\0' : text[0];
    // -1 stands for no note letter, an empty text included. Both cases are taken, so in "bb2" the
    // first b is the note and the second the flat.
    const int index = letter >= 'A' && letter <= 'G'   ? letter - 'A'
                      : letter >= 'a' && letter <= 'g' ? letter - 'a'
                                                       : -1;
    if (index < 0) {
        reason = "a note is a letter A to G, an optional # or b, and an octave (A4, C#3, Bb2)";
        return -1;
    }
    // An accidental may carry the semitone out of 0 to 11, and the sum below moves it into the
    // next octave: Cb4 is 60 - 1 = 59, the same as B3.
    int semitone = SEMITONE[index];
    std::size_t pos = 1;
    if (pos < text.size() && (text[pos] == '#' || text[pos] == 'b')) {
        semitone += text[pos] == '#' ? 1 : -1;
        ++pos;
    }
    const bool negative = pos < text.size() && text[pos] == '-';
    if (negative) {
        ++pos;
    }
    std::uint64_t octave = 0;
    if (!digits_value(text.substr(pos), 100, octave)) {
        reason = "a note is a letter A to G, an optional # or b, and an octave (A4, C#3, Bb2)";
        return -1;
    }
    // Octave -1 starts at MIDI 0, hence the + 1: A4 is 12 * (4 + 1) + 9 = 69. The range is tested
    // on the result, not the octave, so G9 (127) passes while G#9 (128) and Cb-1 (-1) do not.
    const int value =
        12 * ((negative ? -static_cast<int>(octave) : static_cast<int>(octave)) + 1) + semitone;
    if (value < 0 || value > 127) {
        reason = "outside the MIDI range C-1 to G9";
        return -1;
    }
    midi = value;
    return 0;
}

// Equal temperament around A4, MIDI 69, at 440 Hz. Fails as frequency_pitch does, when the note is
// too high for the chip.
int midi_pitch(int midi, NotePitch& pitch) {
    return frequency_pitch(440.0 * std::pow(2.0, (midi - 69) / 12.0), pitch);
}

// Finds the F-number and block nearest to f hertz. Blocks are tried from the lowest, and the first
// whose F-number fits in 9 bits wins, which gives the finest steps. For 440 Hz, block 3 would need
// 580, so the result is F-number 290 in block 4. Returns -1, with pitch untouched, when even block
// 7 needs more than 511.
int frequency_pitch(double f, NotePitch& pitch) {
    for (int b = 0; b < 8; ++b) {
        const double fnum =
            std::floor(f * std::ldexp(1.0, 19 - b) * 72.0 / SYNTH_MASTER_CLOCK + 0.5);
        if (fnum <= 511) {
            pitch = NotePitch{static_cast<int>(fnum), b};
            return 0;
        }
    }
    return -1;
}

// The inverse of frequency_pitch, giving the frequency really played after rounding: F-number 290
// in block 4 is about 439.99 Hz, not 440.
double pitch_frequency(const NotePitch& pitch) {
    return pitch.fnum * SYNTH_MASTER_CLOCK / 72.0 / std::ldexp(1.0, 19 - pitch.block);
}

// Walks down from 127 to the first note that midi_pitch accepts, so the answer follows the clock
// and the limits in frequency_pitch. With a clock of 3579545 Hz it is 114, F#8: 115 would need
// F-number 517 in block 7.
int highest_playable_midi() {
    int midi = 127;
    NotePitch pitch{};
    while (midi > 0 && midi_pitch(midi, pitch) != 0) {
        --midi;
    }
    return midi;
}

// Writes the name with sharps only, so a Bb2 that was read comes out as A#2. The longest name,
// "C#-1", takes 5 bytes with its terminator; a smaller buffer gets it cut short.
void note_name(int midi, char* out, std::size_t size) {
    static constexpr const char* NAMES[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                              "F#", "G",  "G#", "A",  "A#", "B"};
    const int m = std::clamp(midi, 0, 127); // octaves -1 to 9
    std::snprintf(out, size, "%s%d", NAMES[m % 12], m / 12 - 1);
}

// Unlike the parsers of string views, this needs a terminated string, because strtod reads up to
// the terminator.
int parse_gain(const char* text, double& db, const char*& reason) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // In order: nothing read, something left over, out of a double's range, then "inf" and "nan",
    // which strtod accepts as numbers, and last the limits.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < -60.0 ||
        value > 40.0) {
        reason = "decibels from -60 to +40";
        return -1;
    }
    db = value;
    return 0;
}

// Reads a duration into chip samples, rounded to the nearest; limit is in samples too. A clock is
// reduced to whole seconds in before plus a last part, which then goes the same way as plain
// seconds. frames is set only on success.
int parse_duration(std::string_view text, std::uint64_t& frames, const char*& reason,
                   std::uint64_t limit) {
    const char* const too_long =
        limit > MAX_DURATION_FRAMES ? "longer than 24 hours" : "longer than an hour";
    // A clock, M:SS or H:MM:SS, each with a fraction of a second: the hours
    // and minutes as whole seconds before the last part.
    std::uint64_t before = 0;
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        std::string_view rest = text;
        int parts = 0;
        // Takes the parts that end in a colon. Only minutes that follow hours are held to 59, so
        // "90:00" is ninety minutes. For "1:02:03.5", before goes 1, then 62, and 3720 after the
        // multiplication below the loop.
        for (std::size_t c; (c = rest.find(':')) != std::string_view::npos; ++parts) {
            const std::string_view part = rest.substr(0, c);
            std::uint64_t v = 0;
            if (parts >= 2 || part.empty() || part.size() > 4 || !digits_value(part, 9999, v) ||
                (parts == 1 && v > 59)) {
                reason = "a clock is M:SS or H:MM:SS, with a fraction of a second if need be";
                return -1;
            }
            before = before * 60 + v;
            rest.remove_prefix(c + 1);
        }
        const std::string_view seconds = rest.substr(0, rest.find('.'));
        std::uint64_t sv = 0;
        // Two digits exactly, so "1:5" is refused rather than taken for 1:05 or 1:50. A unit after
        // a clock fails here as well, as "30s" is three characters.
        if (seconds.size() != 2 || !digits_value(seconds, 59, sv)) {
            reason = "a clock is M:SS or H:MM:SS, with a fraction of a second if need be";
            return -1;
        }
        before *= 60;
        // Only the seconds and their fraction are left to parse; colon still tells below that this
        // was a clock.
        text = rest;
    }
    // The unit: seconds (none, or "s"), milliseconds or samples.
    std::uint64_t scale = 1; // divisor of seconds
    bool samples = false;
    if (colon != std::string_view::npos) {
        // a clock's seconds have no unit
    } else if (ends_with(text, "smp")) {
        samples = true;
        text.remove_suffix(3);
    } else if (ends_with(text, "ms")) {
        // "ms" has to be tested before "s", which it also ends with.
        scale = 1000;
        text.remove_suffix(2);
    } else if (ends_with(text, "s")) {
        text.remove_suffix(1);
    }
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const char* const form =
        "a duration is seconds (1.5, 1.5s), milliseconds (250ms) or samples (12000smp)";
    if (samples && dot != std::string_view::npos) {
        reason = "a count of samples is a whole number";
        return -1;
    }
    // ".5" is allowed but "5." is not. At most 9 fraction digits keep f, ten_k and the denominator
    // (up to 2 * 72 * 1000 * 10^9) well within 64 bits.
    if ((whole.empty() && fraction.empty()) || fraction.size() > 9 ||
        (dot != std::string_view::npos && fraction.empty())) {
        reason = form;
        return -1;
    }
    std::uint64_t w = 0;
    std::uint64_t f = 0;
    // For seconds and milliseconds the limit on the whole part is only a coarse one, as each is
    // worth many samples; the exact test comes after the conversion.
    if ((!whole.empty() && !digits_value(whole, limit, w)) ||
        (!fraction.empty() && !digits_value(fraction, 999999999, f))) {
        bool digits = true;
        for (char c : whole) {
            digits = digits && is_digit(c);
        }
        for (char c : fraction) {
            digits = digits && is_digit(c);
        }
        // A fraction of up to 9 digits can't be too large, so when all are digits it was the whole
        // part that passed the limit.
        reason = digits ? too_long : form;
        return -1;
    }
    w += before;
    if (samples) {
        frames = w;
    } else {
        // (w + f / 10^k) / scale seconds, times 3579545 / 72 samples a second,
        // rounded to the nearest sample, in exact integers.
        std::uint64_t denominator = 72 * scale;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            denominator *= 10;
        }
        std::uint64_t ten_k = 1;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            ten_k *= 10;
        }
        // "1.5" gives w = 1, f = 5 and ten_k = 10, so 15 * 3579545 over 720, which is 74573.85 and
        // rounds to 74574. With a long clock and 9 fraction digits the product passes 64 bits,
        // hence Wide.
        const Wide numerator = (static_cast<Wide>(w) * ten_k + f) * SYNTH_MASTER_CLOCK;
        // Adding half the denominator before the division rounds to nearest; doubling both sides
        // keeps that half a whole number.
        const Wide rounded = (2 * numerator + denominator) / (2 * denominator);
        // Compared while still 128 bits wide, since narrowing first could drop high bits and let a
        // huge duration pass.
        if (rounded > limit) {
            reason = too_long;
            return -1;
        }
        frames = static_cast<std::uint64_t>(rounded);
    }
    if (frames > limit) {
        reason = too_long;
        return -1;
    }
    return 0;
}

namespace {

// A word of a list without the blanks around it.
std::string_view trimmed(std::string_view word) {
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) {
        word.remove_prefix(1);
    }
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) {
        word.remove_suffix(1);
    }
    return word;
}

// The $0E key bit of a drum word, or 0.
int drum_bit(std::string_view word) {
    static constexpr struct {
        std::string_view name;
        int bit;
    } DRUMS[] = {{"bd", RHYTHM_BD},
                 {"sd", RHYTHM_SD},
                 {"tom", RHYTHM_TOM},
                 {"tc", RHYTHM_TC},
                 {"hh", RHYTHM_HH}};
    for (const auto& d : DRUMS) {
        if (word == d.name) {
            return d.bit;
        }
    }
    return 0;
}

// One word of a step into `step`.
int take_word(std::string_view word, ChordStep& step, char* message, std::size_t size) {
    const int word_length = static_cast<int>(word.size());
    // Drums go first, and no note is lost by it: none of the drum words is a valid note, "bd" for
    // one having no octave.
    if (const int bit = drum_bit(word)) {
        if ((step.rhythm & bit) != 0) {
            // One key bit a drum: a second would add nothing to the step.
            std::snprintf(message, size, "invalid note list: '%.*s' twice in a step", word_length,
                          word.data());
            return -1;
        }
        step.rhythm |= bit;
        return 0;
    }
    int midi = 0;
    const char* reason = nullptr;
    if (parse_note(word, midi, reason) != 0) {
        std::snprintf(message, size, "invalid note '%.*s': %s", word_length, word.data(), reason);
        return -1;
    }
    NotePitch pitch{};
    if (midi_pitch(midi, pitch) != 0) {
        char highest[8];
        note_name(highest_playable_midi(), highest, sizeof highest);
        std::snprintf(message, size,
                      "invalid note '%.*s': above the chip's highest note, %s (MIDI %d)",
                      word_length, word.data(), highest, highest_playable_midi());
        return -1;
    }
    if (step.note_count == (step.rhythm != 0 ? 6 : 9)) {
        std::snprintf(message, size, "a chord of more than %d notes", step.note_count);
        return -1;
    }
    // Remembers the MIDI number of the step's first note, which can't be read back exactly from
    // the rounded pitch.
    if (step.note_count == 0) {
        step.first_midi = midi;
    }
    step.notes[step.note_count++] = pitch;
    return 0;
}

} // namespace

// Hands each step to take as soon as it is parsed, so the steps before a faulty one have already
// been taken when -1 comes back. A nonzero status from take ends the list and is returned as it
// is, with message left alone. An empty word, as in "C4,,E4" or after a last comma, is refused as
// an invalid note.
int parse_note_list(std::string_view list, TakeStep take, void* context, char* message,
                    std::size_t size) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        // Without a further comma the length is npos - start, which substr cuts to what is left.
        std::string_view rest = list.substr(start, comma - start);
        ChordStep step{};
        for (;;) {
            const std::size_t plus = rest.find('+');
            if (take_word(trimmed(rest.substr(0, plus)), step, message, size) != 0) {
                return -1;
            }
            if (plus == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(plus + 1);
        }
        if (step.note_count == 0 && step.rhythm == 0) {
            std::snprintf(message, size, "invalid note list '%.*s': an empty step",
                          static_cast<int>(list.size()), list.data());
            return -1;
        }
        // take_word goes by the drums seen so far, so seven notes followed by "bd" get this far
        // and are refused here.
        if (step.rhythm != 0 && step.note_count > 6) {
            std::snprintf(message, size,
                          "with rhythm notes a step has at most 6 melody notes: channels 6-8 "
                          "play the drums");
            return -1;
        }
        if (const int status = take(context, step)) {
            return status;
        }
        if (comma == std::string_view::npos) {
            return 0;
        }
        start = comma + 1;
    }
}

// The order is the bit order: part_words gives entry i the bit 1 << i, so moving a name changes
// which part it selects.
const char* const PART_NAMES[SONG_PARTS] = {
    "0",     "1",     "2",     "3",     "4",    "5",     "6",     "7",     "8",
    "bd",    "sd",    "tom",   "tc",    "hh",   "psg.a", "psg.b", "psg.c", "scc.1",
    "scc.2", "scc.3", "scc.4", "scc.5", "sn.0", "sn.1",  "sn.2",  "sn.3"};

// Joins the bits of every word in the list, repeats being harmless. A word that matches nothing,
// or only entries without bits, fails the whole list, and bits may then hold the words before it.
int parse_word_list(std::string_view text, const WordBits* table, std::size_t count,
                    std::uint32_t& bits) {
    bits = 0;
    // The <= lets an empty text, or the end after a last comma, count as one empty word, which is
    // refused unless the table names it. Without a last comma, start ends at size + 1 and the loop
    // stops.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string_view word = text.substr(start, comma - start);
        while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) {
            word.remove_prefix(1);
        }
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) {
            word.remove_suffix(1);
        }
        std::uint32_t found = 0;
        for (std::size_t i = 0; i < count; ++i) {
            found |= word == table[i].name ? table[i].bits : 0;
        }
        if (found == 0) {
            return -1;
        }
        bits |= found;
        start = comma + 1;
    }
    return 0;
}

namespace {

// Each part by its own name, then the groups.
std::array<WordBits, SONG_PARTS + 3> part_words() {
    std::array<WordBits, SONG_PARTS + 3> words{};
    for (int i = 0; i < SONG_PARTS; ++i) {
        words[static_cast<std::size_t>(i)] = {PART_NAMES[i], 1u << i};
    }
    // Each group covers a run of neighbouring parts: 3 bits for psg, 5 for scc, 4 for sn.
    // PART_PSG, PART_SCC and PART_SN must be the places of "psg.a", "scc.1" and "sn.0" in
    // PART_NAMES for the groups to match the single names.
    words[SONG_PARTS] = {"psg", 7u << PART_PSG};
    words[SONG_PARTS + 1] = {"scc", 31u << PART_SCC};
    words[SONG_PARTS + 2] = {"sn", 15u << PART_SN};
    return words;
}

} // namespace

// The table is built on the first call and kept. Names and groups mix freely: "bd,psg" gives bit 9
// and the three psg bits.
int parse_parts(std::string_view text, std::uint32_t& bits) {
    static const std::array<WordBits, SONG_PARTS + 3> words = part_words();
    return parse_word_list(text, words.data(), words.size(), bits);
}

} // namespace quarvox
