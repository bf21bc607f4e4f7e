// What a converter makes of a file's tones: each read, judged and named as
// quarvox-convert and the page take them, with the words they say of it.
#include "formats.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>

namespace quarvox {

namespace {

// Appends one formatted message to the result's notes, keeping the order of the calls. The
// attribute's 3 and 4 are the positions of the format string and of its first value, so the
// compiler checks each call's arguments; they must change if the parameters do.
__attribute__((format(printf, 3, 4))) void note(ImportResult& result, bool error,
                                                const char* format, ...) {
    // A longer message is cut to 511 bytes and its terminator, so a long path shortens the text
    // instead of overrunning the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    result.notes.push_back({error, text});
}

// How a tone is named in messages: its name, or its place.
std::string tone_label(const FormatTone& tone, std::size_t index, std::size_t count) {
    // `index` is 0-based and counts within the whole file: the second of three unnamed tones
    // becomes "tone 2".
    if (tone.name[0] != '\0') {
        return std::string("'") + tone.name + "'";
    }
    return count > 1 ? "tone " + std::to_string(index + 1) : std::string("the tone");
}

// The wide fields of a tone, "M.AR, C.DR".
std::string wide_fields(const FormatTone& tone) {
    // Tests one bit per value in file order, so a `wide` of 5 (bits 0 and 2) lists slots 0 and 2.
    std::string list;
    for (int slot = 0; slot < VALUE_COUNT; ++slot) {
        if ((tone.wide & (1u << slot)) != 0) {
            list += (list.empty() ? "" : ", ") + slot_name(slot);
        }
    }
    return list;
}

} // namespace

// Appends to `result` as it goes. A file that fails detection or reading ends the import at once,
// while a tone that fails is noted and the loop goes on to the next.
int import_tones(const unsigned char* data, std::size_t size, const ImportInput& input,
                 const ImportOptions& options, ImportResult& result) {
    const char* name = input.name.c_str();
    Format format = Format::text;
    if (detect_format(data, size, input.path, format) != 0) {
        note(result, true, "%s: not a tone in any format this program reads (%s)", name,
             describe_content(data, size).c_str());
        return -1;
    }
    if (const char* said = extension_disagrees(input.path, format)) {
        note(result, false, "%s: read as %s, not as the %s its name says", name,
             format_info(format).name, said);
    }
    // Tones are read into a local list, so when reading fails partway, those already read don't
    // reach `result.tones`.
    std::vector<FormatTone> tones;
    if (read_tones(format, data, size, tones, result.read_error) != 0) {
        note(result, true, "%s: %s", name, result.read_error.message);
        result.read_failed = true;
        return -1;
    }
    // A readable file without tones is a warning and counts as success.
    if (tones.empty()) {
        note(result, false, "%s: no OPLL instrument in this %s file", name,
             format_info(format).name);
        return 0;
    }
    // Furnace names need not differ: a repeated one is told apart by index.
    std::map<std::string, int> name_count;
    // Counted before the loop because the first of two equal names needs its "(#1)" too. Tones
    // skipped later count as well.
    for (const FormatTone& tone : tones) {
        ++name_count[tone.name];
    }
    int status = 0;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        FormatTone& tone = tones[i];
        std::string label = tone_label(tone, i, tones.size());
        if (tone.name[0] != '\0' && name_count[tone.name] > 1) {
            label += " (#" + std::to_string(i + 1) + ")";
        }
        // Tested before `rom` matters, so the drum kit is skipped even with that option.
        if (tone.preset == PRESET_DRUMS) {
            note(result, false, "%s: %s plays the drum kit; skipped", name, label.c_str());
            continue;
        }
        if (tone.patch_macro && !options.rom) {
            note(result, false,
                 "%s: %s switches ROM presets with a patch macro; skipped (--rom takes its "
                 "own preset's tone)",
                 name, label.c_str());
            continue;
        }
        // Only reached with `rom` set. The tone goes on to the preset test below, which decides
        // whether its registers are replaced.
        if (tone.patch_macro) {
            note(result, false, "%s: %s: the patch macro's later presets are dropped", name,
                 label.c_str());
            tone.patch_macro = false;
        }
        if (tone.preset >= 1 && tone.preset <= 15) {
            if (!options.rom) {
                note(result, false,
                     "%s: %s plays ROM preset %d, not a user tone; skipped (--rom takes the "
                     "preset's tone)",
                     name, label.c_str(), tone.preset);
                continue;
            }
            // The registers now come from the ROM instrument, so `wide`, which described the
            // replaced bytes, must be cleared; otherwise `strict` would reject the tone for fields
            // it no longer has.
            rom_tone(tone.preset, tone.reg);
            tone.preset = PRESET_USER;
            tone.wide = 0;
        } else if (tone.preset != PRESET_USER) {
            note(result, false, "%s: %s plays preset %d, which the chip lacks; skipped", name,
                 label.c_str(), tone.preset);
            continue;
        }
        if (tone.wide != 0) {
            const std::string fields = wide_fields(tone);
            // The list has a comma only when it names two or more fields.
            const char* plural = std::strchr(fields.c_str(), ',') != nullptr ? "s" : "";
            if (options.strict) {
                note(result, true, "%s: %s holds %s wider than the chip's field%s", name,
                     label.c_str(), fields.c_str(), plural);
                // The failure is remembered rather than returned, so every wide tone of the file
                // gets its own error.
                status = -1;
                continue;
            }
            note(result, false,
                 "%s: %s holds %s wider than the chip's field%s; the low bits are kept", name,
                 label.c_str(), fields.c_str(), plural);
        }
        if (tone.name[0] == '\0') {
            // The input's stem, and for several tones an index padded to the
            // width of the largest (two digits at least), as quarvox-rip
            // names its files.
            std::string stem = input.stem;
            // The index is the tone's place in the file, so skipped tones leave gaps in the
            // numbering.
            if (tones.size() > 1) {
                const std::string last = std::to_string(tones.size());
                std::string index = std::to_string(i + 1);
                // The count has at least as many digits as any index, so the subtraction can't
                // wrap. Of 120 tones the seventh gets "007"; of 5 the last gets "05".
                index.insert(0, std::max<std::size_t>(2, last.size()) - index.size(), '0');
                stem += '-';
                stem += index;
            }
            std::snprintf(tone.name, sizeof tone.name, "%s", stem.c_str());
        }
        result.tones.push_back(tone);
    }
    return status;
}

} // namespace quarvox
