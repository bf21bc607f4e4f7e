// The page's import and export in every format quarvox-convert reads and
// writes: the formats room over memory. Bytes go in through
// qv_formats_input and come out through qv_formats_text; the import's
// findings come out as one JSON object.
#include "cli.hpp"
#include "formats.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#define QV_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

using namespace quarvox;

struct FormatsState {
    std::vector<unsigned char> input;
    std::string text;
};

FormatsState formats;

// `text` as a JSON string: quotes, backslashes and control bytes escaped,
// the rest (UTF-8) as it is.
void put_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// The file name without its extension, as quarvox-convert names an unnamed
// tone after its input.
std::string stem_of(std::string name) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

} // namespace

QV_EXPORT unsigned char* qv_formats_input(std::size_t size) {
    formats.input.assign(size + 1, 0);
    return formats.input.data();
}

QV_EXPORT const char* qv_formats_text() {
    return formats.text.data();
}

QV_EXPORT std::size_t qv_formats_text_length() {
    return formats.text.size();
}

// Reads a file as quarvox-convert does: the input holds the file's name
// (`name_length` bytes) and then its `size` bytes. The text becomes
// {"status": 0 or -1, "tones": [{"name", "bytes"}], "notes": [{"error",
// "text"}], "report": the tone reader's report of a tone file it could not
// read, or ""}. Returns the status.
// `rom` 1: a ROM preset's instrument gives the preset's tone, as
// quarvox-convert --rom does (else it is skipped).
QV_EXPORT int qv_import_file(std::size_t name_length, std::size_t size, int rom) {
    const std::string name(reinterpret_cast<const char*>(formats.input.data()), name_length);
    const unsigned char* data = formats.input.data() + name_length;
    ImportResult result;
    ImportOptions options;
    options.rom = rom != 0;
    const int status = import_tones(data, size, {name, name, stem_of(name)}, options, result);
    std::string& out = formats.text;
    out = "{\"status\":" + std::to_string(status) + ",\"tones\":[";
    for (std::size_t i = 0; i < result.tones.size(); ++i) {
        const FormatTone& tone = result.tones[i];
        out += i == 0 ? "{\"name\":" : ",{\"name\":";
        put_json_string(out, tone.name);
        out += ",\"bytes\":[";
        for (int r = 0; r < REGISTER_COUNT; ++r) {
            out += (r == 0 ? "" : ",") + std::to_string(tone.reg[r]);
        }
        out += "]}";
    }
    out += "],\"notes\":[";
    for (std::size_t i = 0; i < result.notes.size(); ++i) {
        out += i == 0 ? "{\"error\":" : ",{\"error\":";
        out += result.notes[i].error ? "true" : "false";
        out += ",\"text\":";
        put_json_string(out, result.notes[i].text);
        out += '}';
    }
    out += "],\"report\":";
    std::string report;
    if (result.read_failed && result.read_error.has_report) {
        char* text = nullptr;
        std::size_t length = 0;
        std::FILE* stream = open_memstream(&text, &length);
        if (stream != nullptr) {
            print_error_report(stream, result.read_error.report);
            std::fclose(stream);
            report.assign(text, length);
        }
        std::free(text);
    }
    put_json_string(out, report);
    out += '}';
    return status;
}

// Writes a tone as quarvox-convert --to FORMAT does: the input holds the
// format's name (`format_length` bytes), the tone's name (`name_length`
// bytes) and its eight register bytes. The file's bytes, or the reason it
// failed, become the text. Returns 0 or -1.
QV_EXPORT int qv_export_tone(std::size_t format_length, std::size_t name_length) {
    const auto* in = reinterpret_cast<const char*>(formats.input.data());
    const std::string format_name(in, format_length);
    Format format = Format::text;
    if (format_by_name(format_name.c_str(), format) != 0 || !format_info(format).writable) {
        formats.text = "quarvox-convert writes no format '" + format_name + "'";
        return -1;
    }
    FormatTone tone;
    std::snprintf(tone.name, sizeof tone.name, "%.*s", static_cast<int>(name_length),
                  in + format_length);
    std::memcpy(tone.reg, formats.input.data() + format_length + name_length, REGISTER_COUNT);
    char* bytes = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&bytes, &length);
    FormatError error;
    const int status = out == nullptr ? -1 : write_tones(format, &tone, 1, {}, out, error);
    if (out != nullptr) {
        std::fclose(out);
    }
    formats.text = status == 0 ? std::string(bytes, length) : std::string(error.message);
    std::free(bytes);
    return status;
}

// The extension quarvox-convert gives a file of the format named in the
// input (`format_length` bytes), with its dot; "" for none or no format.
QV_EXPORT const char* qv_format_extension(std::size_t format_length) {
    const std::string name(reinterpret_cast<const char*>(formats.input.data()), format_length);
    Format format = Format::text;
    return format_by_name(name.c_str(), format) == 0 ? file_extension(format) : "";
}
