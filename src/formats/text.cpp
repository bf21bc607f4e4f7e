// The text formats: quarvox's own tone file and register bytes, MGSDRV voice
// definitions, and the register tables of C, assembler and MSX-BASIC.
#include "cli.hpp"
#include "decode.hpp"
#include "format_parts.hpp"
#include "reader.hpp"
#include "tone_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarvox {

namespace {

// A text as lines, each without its line end (LF or CR LF).
std::vector<std::string_view> lines_of(const unsigned char* data, std::size_t size) {
    // The views point into `data` and own nothing, so the caller's bytes must outlive them. Empty
    // lines are kept, which lets callers use index + 1 as the line number, but a final line end
    // opens no further line: "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Worked out while `end` can still be npos; the next statement replaces npos by the text's
        // size, after which a last line without a line end could not be told apart.
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = next;
    }
    return lines;
}

// Only blanks and tabs go at the front, while a CR is dropped at the back as well. The result is a
// view into the same bytes, and a text of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Only `word` is folded to lower case, so `lower` must be given in lower case or it can never
// match. The lengths are compared first, so "dbx" is not taken for "db".
bool word_is(std::string_view word, const char* lower) {
    const std::size_t n = std::strlen(lower);
    if (word.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // The cast matters because tolower is undefined for a negative char, which a byte above
        // 0x7F can be.
        if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) {
            return false;
        }
    }
    return true;
}

// Digits count only when `first` is false, so a name may hold digits but not begin with one.
bool is_ident(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) != 0 || c == '_' || (!first && std::isdigit(u) != 0);
}

// The first word of `s`: letters, digits, '_' and '.'.
std::string_view first_word(std::string_view s) {
    // Stops at the first other character, so "DATA&H61" gives "DATA" and ".db $61" gives ".db",
    // while "DATA1" stays one word and matches no keyword. Leading blanks are not skipped: callers
    // trim first or get an empty word.
    std::size_t n = 0;
    while (n < s.size() && (is_ident(s[n], false) || s[n] == '.')) {
        ++n;
    }
    return s.substr(0, n);
}

bool is_db(std::string_view w) {
    return word_is(w, "db") || word_is(w, "defb") || word_is(w, ".db") || word_is(w, ".byte");
}

// Directives that stand alone on a line and name nothing.
bool is_directive(std::string_view w) {
    // split_label asks this for a word alone on its line without a colon. Without the list a lone
    // "ret" would become a label, and read_assembly would close the current tone and rename the
    // ones after it.
    for (const char* d : {"end", "endm", "endif", "else", "ret", "nop", "align", "even", "page",
                          "list", "nolist", "cseg", "dseg", "aseg"}) {
        if (word_is(w, d)) {
            return true;
        }
    }
    return false;
}

// An assembler line's label (with or without its colon) and the rest.
void split_label(std::string_view line, std::string_view& label, std::string_view& rest) {
    // Both outputs are set before any test, so the early return below leaves "no label, the whole
    // trimmed line is the rest".
    label = {};
    rest = trim(line);
    // A label starts the line: "name:", ".local:", "@name:", "name::", or a
    // name before a db directive or alone on its line, colon or not.
    std::size_t from = 0;
    // A leading '.' or '@' belongs to the label, but the character after it must still be able to
    // start a name.
    if (!line.empty() && (line[0] == '.' || line[0] == '@')) {
        from = 1;
    }
    // The line is looked at untrimmed here, so an indented word is never a label; callers must
    // pass the line with its leading blanks.
    if (line.size() <= from || !is_ident(line[from], true)) {
        return;
    }
    std::size_t n = from;
    while (n < line.size() && is_ident(line[n], false)) {
        ++n;
    }
    const std::string_view word = line.substr(0, n);
    std::string_view after = line.substr(n);
    const bool colon = !after.empty() && after[0] == ':';
    while (!after.empty() && after[0] == ':') {
        after.remove_prefix(1);
    }
    // Traced: "piano: db 1" is a label by its colon, "piano db 1" by the db word after it, and
    // "piano" by standing alone. "db 1" is none, since the word itself is a db directive. A lone
    // ".local" needs its colon, because `from` is 1.
    const bool alone = trim(after).empty();
    if (colon || (!is_db(word) && ((alone && from == 0 && !is_directive(word)) ||
                                   (!alone && is_db(first_word(trim(after))))))) {
        label = word;
        rest = trim(after);
    }
}

// A number of C, assembler or BASIC: 0x61, $61, #61, 61h, &H61, 97.
int parse_number(std::string_view s, std::int32_t& value) {
    // Returns 0, or -1 with `value` left as it was. A sign is not accepted, so a parsed number is
    // never negative. The prefixes are tried before the 'h' suffix, and each size test asks for at
    // least one digit beside the mark, so a lone "$" or "h" falls through to decimal and fails.
    s = trim(s);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    } else if (s.size() > 1 && (s[0] == '$' || s[0] == '#')) {
        s.remove_prefix(1);
        base = 16;
    } else if (s.size() > 2 && s[0] == '&' && (s[1] == 'h' || s[1] == 'H')) {
        s.remove_prefix(2);
        base = 16;
    } else if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) {
        s.remove_suffix(1);
        base = 16;
    }
    // The limit also keeps the sum below in range: six hex digits reach at most 0xFFFFFF, or
    // 16777215, which fits an int32. Leading zeros count as digits too.
    if (s.empty() || s.size() > 6) {
        return -1; // no byte has so many digits
    }
    std::int32_t v = 0;
    for (char c : s) {
        // Hex letters are folded to lower case first, so 'F' gives 'f' - 'a' + 10 = 15. In base 10
        // a letter gives -1, which fails the whole number.
        const int d = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
        if (d < 0) {
            return -1;
        }
        v = v * base + d;
    }
    value = v;
    return 0;
}

// Appends the eight bytes and the name as one tone.
int add_bytes(const std::int32_t* bytes, std::string_view name, std::size_t line,
              std::vector<FormatTone>& tones, FormatError& error) {
    // `bytes` must hold at least REGISTER_COUNT values. The tone is built aside and pushed only
    // when each value has passed the range test, so a failure adds nothing to `tones`.
    FormatTone tone;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        if (bytes[i] < 0 || bytes[i] > 255) {
            return format_fail(error, "line %zu: %d is not a byte", line,
                               static_cast<int>(bytes[i]));
        }
        tone.reg[i] = static_cast<std::uint8_t>(bytes[i]);
    }
    set_name(tone, name.data(), name.size());
    tone.where = line;
    tones.push_back(tone);
    return 0;
}

// Comma-separated numbers of a data line into `values`.
int parse_values(std::string_view list, std::size_t line, std::vector<std::int32_t>& values,
                 FormatError& error) {
    // Appends to what `values` already holds, which lets a tone run over several data lines. A
    // comma at the end of the list is allowed, as only blanks remain after it, but an empty item
    // in the middle ("1,,2") fails. Numbers ahead of a bad item have been appended by then.
    while (!trim(list).empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        std::int32_t v = 0;
        if (parse_number(item, v) != 0) {
            return format_fail(error, "line %zu: '%.*s' is not a number", line,
                               static_cast<int>(item.size()), item.data());
        }
        values.push_back(v);
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return 0;
}

// Takes the values in eights as tones named `name`, `name_2`, ...
int take_groups(std::vector<std::int32_t>& values, const std::string& name, std::size_t line,
                bool end, std::vector<FormatTone>& tones, int& group, FormatError& error) {
    // `values` and `group` belong to the caller and carry over between calls; `group` must go back
    // to 0 when the name changes. With 20 values and the name "bell", this adds "bell" and
    // "bell_2" and leaves four values, which wait for the next data line or, when `end` is set,
    // are an error.
    while (values.size() >= REGISTER_COUNT) {
        // An empty name stays empty for each group, so no tone is called just "_2".
        const std::string n =
            group == 0 || name.empty() ? name : name + "_" + std::to_string(group + 1);
        if (add_bytes(values.data(), n, line, tones, error) != 0) {
            return -1;
        }
        // The eight go only after add_bytes has accepted them, so the next tone's first value is
        // at the front again.
        values.erase(values.begin(), values.begin() + REGISTER_COUNT);
        ++group;
    }
    if (end && !values.empty()) {
        return format_fail(error, "line %zu: %zu byte%s left over, not a tone of eight", line,
                           values.size(), values.size() == 1 ? "" : "s");
    }
    return 0;
}

} // namespace

// The first line that is typical of a format decides, and `format` is written only when 0 is
// returned. C is the exception: a brace or a preprocessor line is only remembered and counts once
// no line has pointed to another format.
int detect_text_format(const unsigned char* data, std::size_t size, Format& format) {
    bool c_braces = false;
    for (std::string_view raw : lines_of(data, size)) {
        std::string_view line = trim(raw);
        // Comment lines of the various formats are passed over, so a word such as "data" inside
        // one does not decide anything.
        if (line.empty() || line[0] == ';' || line[0] == '#' || line.substr(0, 2) == "//") {
            if (line.substr(0, 2) == "#d" || line.substr(0, 2) == "#i") {
                c_braces = true; // #define, #include
            }
            continue;
        }
        // This must come before the brace test, since "@v0 = {" holds a brace too.
        if (line.size() > 2 && line[0] == '@' && (line[1] == 'v' || line[1] == 'V') &&
            std::isdigit(static_cast<unsigned char>(line[2])) != 0) {
            format = Format::mgsdrv;
            return 0;
        }
        // The number is optional here, so "10 DATA 1,2" and "DATA 1,2" are both taken for BASIC.
        std::string_view rest = line;
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
            rest.remove_prefix(1); // a BASIC line number
        }
        rest = trim(rest);
        if (word_is(first_word(rest), "data") || word_is(first_word(rest), "rem")) {
            format = Format::basic;
            return 0;
        }
        std::string_view label;
        // Takes `raw`, not the trimmed `line`, because split_label tells a label by its place at
        // the very start of the line.
        split_label(raw, label, rest);
        if (is_db(first_word(rest))) {
            format = Format::assembly;
            return 0;
        }
        if (line.find('{') != std::string_view::npos) {
            c_braces = true;
        }
    }
    if (c_braces) {
        format = Format::c;
        return 0;
    }
    return -1;
}

// --- quarvox's own text ---

namespace {

// The scanner's bytes from memory, counting what it has taken.
struct MemoryText {
    // The bytes are borrowed from the caller. `given` never passes `size`; it is the offset up to
    // which the scanner has been fed.
    const unsigned char* data;
    std::size_t size;
    std::size_t given;
};

// The scanner's source callback: each call copies the next piece, as much as fits the scanner's
// buffer, and 0 marks the end of the text.
long give_text(void* context, unsigned char* buffer, std::size_t size) {
    auto& m = *static_cast<MemoryText*>(context);
    const std::size_t n = std::min(size, m.size - m.given);
    if (n == 0) {
        return 0; // an empty text may have no bytes at all
    }
    std::memcpy(buffer, m.data + m.given, n);
    m.given += n;
    return static_cast<long>(n);
}

// The offset in the text of the scanner's lookahead.
std::size_t lookahead_offset(const MemoryText& m, const ToneScanner& scanner) {
    // What has been handed over, less what still waits in the scanner's buffer, is the offset of
    // the next unread byte, and the lookahead is the byte before it. With 100 bytes given and 60
    // waiting, the next is at 40 and the lookahead at 39. It holds only while the lookahead is a
    // real byte, so callers test for SCANNER_EOF first.
    return m.given - (scanner.end - scanner.pos) - 1;
}

// Whether a comment is a column header: every word a field's name, as the
// tone files and MGSDRV voices label their columns ("TL FB", "AR DR ...").
bool column_header(std::string_view comment) {
    // The names stand in lower case because word_is folds only the comment's word.
    static const char* const NAMES[] = {"tl",  "fb", "ar",  "dr", "sl", "rr",  "kl", "ksl",
                                        "ml",  "mt", "mul", "am", "pm", "vib", "eg", "kr",
                                        "ksr", "wf", "ws",  "dt", "dc", "dm"};
    // Stays false for a comment without a single word, so such a comment is not called a header.
    bool any = false;
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t' ||
                                      comment[i] == ',' || comment[i] == '\r')) {
            ++i;
        }
        std::size_t j = i;
        while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t' && comment[j] != ',' &&
               comment[j] != '\r') {
            ++j;
        }
        if (j == i) {
            break;
        }
        const std::string_view word = comment.substr(i, j - i);
        bool known = false;
        for (const char* name : NAMES) {
            known = known || word_is(word, name);
        }
        // One unknown word is enough to make the comment a name: "AR DR" is a header, "AR piano"
        // is not.
        if (!known) {
            return false;
        }
        any = true;
        i = j;
    }
    return any;
}

// The name of a tone from the whole comment lines of `text` (what stands
// between the last tone and this one's first number): the first that is not
// a column header. quarvox-rip's header, "DIR/LOG.vgm, user tone 01", names
// the tone "LOG user tone 01".
std::string name_before(std::string_view text) {
    // Only lines that begin with ';' can name the tone; a comment behind a number on its line is
    // not looked at. The search ends at the first fitting line, so later comment lines do not
    // change the name.
    for (std::string_view raw :
         lines_of(reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
        const std::string_view line = trim(raw);
        if (line.empty() || line[0] != ';') {
            continue;
        }
        std::string_view comment = trim(line.substr(1));
        // Drops repeated semicolons, so ";;; piano" gives "piano".
        while (!comment.empty() && comment.front() == ';') {
            comment = trim(comment.substr(1));
        }
        if (comment.empty() || column_header(comment)) {
            continue;
        }
        std::string name(comment);
        const std::size_t tone_word = name.find(", user tone ");
        if (tone_word != std::string::npos) {
            std::string log = name.substr(0, tone_word);
            // Without a '/', rfind gives npos, and npos + 1 wraps to 0, so nothing is erased.
            log.erase(0, log.rfind('/') + 1); // the log's own name, not its directory
            for (const char* ext : {".vgz", ".vgm", ".VGZ", ".VGM"}) {
                // A log called just ".vgm" keeps its name, since the text must be longer than the
                // extension.
                if (log.size() > 4 && log.compare(log.size() - 4, 4, ext) == 0) {
                    log.resize(log.size() - 4);
                }
            }
            // tone_word is the place of the comma, so the part added starts with the blank after
            // it: "LOG" + " user tone 01".
            name = log + name.substr(tone_word + 1);
        }
        return name;
    }
    return "";
}

} // namespace

int read_tone_text(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                   FormatError& error) {
    // A UTF-8 byte-order mark is no part of the text.
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        data += 3;
        size -= 3;
    }
    // Nor is one at the start of a later line, where joined files put it
    // (cat a.txt b.txt): it reads as blanks, so every offset stays.
    std::vector<unsigned char> unmarked;
    for (std::size_t at = 1; at + 3 <= size; ++at) {
        if (data[at - 1] == '\n' && data[at] == 0xEF && data[at + 1] == 0xBB &&
            data[at + 2] == 0xBF) {
            if (unmarked.empty()) {
                unmarked.assign(data, data + size);
            }
            unmarked[at] = unmarked[at + 1] = unmarked[at + 2] = ' ';
        }
    }
    if (!unmarked.empty()) {
        data = unmarked.data();
    }
    MemoryText text{data, size, 0};
    ToneScanner scanner;
    scanner_attach_source(give_text, &text, scanner);
    // Each tone's text starts at the line after the last one's last number.
    // Lines are counted on from the last tone's first number, so that a text
    // of many tones is read in one pass.
    std::size_t from = 0;
    std::size_t counted = 0; // line feeds before `counted_to`
    std::size_t counted_to = 0;
    for (std::size_t number = 1;; ++number) {
        scanner_skip_separators(scanner);
        if (scanner.lookahead == SCANNER_EOF && number > 1) {
            return 0;
        }
        const std::size_t first =
            scanner.lookahead == SCANNER_EOF ? size : lookahead_offset(text, scanner);
        const std::size_t upto = std::min(first, size);
        counted += static_cast<std::size_t>(
            std::count(data + counted_to, data + upto, static_cast<unsigned char>('\n')));
        counted_to = upto;
        const std::size_t line = 1 + counted;
        ToneParams params = make_tone();
        if (read_tone_scanner(scanner, params) != 0) {
            char why[160];
            if (describe_read_failure(params, why, sizeof why) < 0) {
                std::snprintf(why, sizeof why, "cannot be read");
            }
            if (number == 1) {
                return format_fail(error, "%s", why);
            }
            // A tone of several cut short: what was read of it, for the report.
            error.has_report = true;
            error.report = params;
            return format_fail(error, "tone %zu (line %zu): %s", number, line, why);
        }
        FormatTone tone;
        RegisterImage image;
        pack_registers(params, image);
        for (int i = 0; i < REGISTER_COUNT; ++i) {
            tone.reg[i] = static_cast<std::uint8_t>(image.reg[i]);
        }
        // What stands between the last tone's line and this one's first
        // number; nothing when this tone starts on that same line.
        const std::size_t stop = std::min(first, size);
        const std::string_view before(reinterpret_cast<const char*>(data) + from,
                                      stop > from ? stop - from : 0);
        const std::string name = name_before(before);
        set_name(tone, name.data(), name.size());
        tone.where = line;
        tones.push_back(tone);
        // The rest of the last number's line is no part of the next tone.
        const std::size_t end =
            scanner.lookahead == SCANNER_EOF ? size : lookahead_offset(text, scanner);
        const void* lf = end < size ? std::memchr(data + end, '\n', size - end) : nullptr;
        from = lf == nullptr
                   ? size
                   : static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data) + 1;
    }
}

int read_register_text(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                       FormatError& error) {
    // fmemopen may refuse a size of 0, so an empty text becomes an empty temporary file and the
    // decoder itself gets to report it. The const_cast does not lead to a write, as the stream is
    // opened for reading only.
    std::FILE* in =
        size == 0 ? std::tmpfile() : fmemopen(const_cast<unsigned char*>(data), size, "rb");
    if (in == nullptr) {
        return format_fail(error, "cannot read the text");
    }
    RegisterImage image;
    DecodeError why;
    const int status = decode_register_text(in, image, why);
    // Closed before the status is looked at, so success and failure both release the stream.
    std::fclose(in);
    if (status != 0) {
        return format_fail(error, "%s", why.message);
    }
    FormatTone tone;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        tone.reg[i] = static_cast<std::uint8_t>(image.reg[i]);
    }
    tone.where = 1;
    tones.push_back(tone);
    return 0;
}

namespace {

// `text` as one comment line after `lead`.
void put_comment_line(std::FILE* out, const char* lead, const char* text) {
    std::fputs(lead, out);
    put_comment_text(out, text, std::strlen(text));
    std::fputc('\n', out);
}

} // namespace

// Tones one after another, each under a comment line with its name (a
// control byte in a name written as a blank, so the comment stays one line),
// an empty line between two.
int write_tone_text(const FormatTone* tones, std::size_t count, const char* comment,
                    std::FILE* out) {
    for (std::size_t t = 0; t < count; ++t) {
        const FormatTone& tone = tones[t];
        if (t > 0) {
            std::fputc('\n', out);
        }
        if (tone.name[0] != '\0') {
            std::fputs("; ", out);
            put_comment_text(out, tone.name, std::strlen(tone.name));
            std::fputc('\n', out);
        }
        if (t == 0 && comment != nullptr) { // under the name, which is the first comment line
            put_comment_line(out, "; ", comment);
        }
        RegisterImage image;
        for (int i = 0; i < REGISTER_COUNT; ++i) {
            image.reg[i] = tone.reg[i];
        }
        ToneParams params;
        unpack_registers(image, params);
        print_tone_text(out, params);
    }
    return 0;
}

// `y` chooses between Y commands and the plain register list; both print from the same image.
int write_register_text(const FormatTone& tone, bool y, std::FILE* out) {
    RegisterImage image;
    for (int i = 0; i < REGISTER_COUNT; ++i) {
        image.reg[i] = tone.reg[i];
    }
    if (y) {
        print_y_commands(out, image);
    } else {
        print_register_list(out, image);
    }
    return 0;
}

// --- MGSDRV voices ---
//
// @vN = { ; name
// ; TL FB
//   15, 5,
// ; AR DR SL RR KL MT AM PM EG KR DT
//   15, 3, 2, 5, 0, 1, 0, 0, 1, 0, 0,
//   15, 4, 0, 6, 0, 1, 0, 0, 1, 0, 0 }
// 24 decimal numbers in the tone file's order; ';' to the end of a line is
// a comment; voices 0-31. A voice's name is the comment after its '{', or a
// comment line just before it.

int read_mgsdrv(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                FormatError& error) {
    // Not const: when a second voice starts on the line where one closes, that line is replaced by
    // its remainder further down.
    std::vector<std::string_view> lines = lines_of(data, size);
    // Holds the text of a comment line only while it stands directly above the voice: an empty
    // line or any other line clears it. Of several comment lines in a row the last one counts.
    std::string_view last_comment;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim(lines[i]);
        if (line.empty()) {
            last_comment = {};
            continue;
        }
        if (line[0] == ';') {
            last_comment = line.substr(1);
            continue;
        }
        // A line outside a voice that does not begin with "@v" is passed over without an error.
        if (line.size() < 2 || line[0] != '@' || (line[1] != 'v' && line[1] != 'V')) {
            last_comment = {};
            continue;
        }
        // The voice number, '=' and '{'.
        std::size_t p = 2;
        int number = 0;
        while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])) != 0) {
            // The cap also keeps the sum from overflowing on a long run of digits, while `p` still
            // moves past all of them.
            number = std::min(number * 10 + (line[p] - '0'), 1000); // past 31 is past
            ++p;
        }
        // `p` is still 2 when no digit followed the "@v".
        if (p == 2 || number > 31) {
            return format_fail(error, "line %zu: a voice number is 0 to 31", i + 1);
        }
        const std::size_t brace = line.find('{', p);
        // Only '=' with blanks or tabs around it may stand between the number and the brace, and
        // the brace must be on the same line.
        if (brace == std::string_view::npos || trim(line.substr(p, brace - p)) != "=") {
            return format_fail(error, "line %zu: expected '= {' after @v%d", i + 1, number);
        }
        std::string_view name = last_comment;
        std::string_view rest = line.substr(brace + 1);
        std::int32_t values[VALUE_COUNT];
        int count = 0;
        // `at` walks through the lines of the voice while `i` stays on its first one, which is
        // needed for the tone's `where` and for telling the first line apart.
        std::size_t at = i;
        bool closed = false;
        std::string_view after; // what follows the '}' on its line
        for (;;) {
            const std::size_t semicolon = rest.find(';');
            if (semicolon != std::string_view::npos) {
                // A comment gives the name only on the voice's first line and only with nothing
                // before it after the '{'. It then replaces the comment line above, while a "; TL
                // FB" line further down leaves the name alone.
                if (at == i && trim(rest.substr(0, semicolon)).empty()) {
                    name = rest.substr(semicolon + 1);
                }
                // Cutting the comment off before the scan means a '}' or a digit inside it is not
                // read as part of the voice.
                rest = rest.substr(0, semicolon);
            }
            std::size_t q = 0;
            while (q < rest.size() && !closed) {
                const char c = rest[q];
                if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
                    ++q;
                } else if (c == '}') {
                    // Ends the scan of this line too, so `q` need not move past the brace.
                    closed = true;
                    after = rest.substr(q + 1);
                } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
                    std::int32_t v = 0;
                    // The bound keeps the sum small: the last step starts from 99999 at most and
                    // ends at 999999 at most, well inside an int32.
                    while (q < rest.size() &&
                           std::isdigit(static_cast<unsigned char>(rest[q])) != 0 && v < 100000) {
                        v = v * 10 + (rest[q] - '0');
                        ++q;
                    }
                    // Tested before the store, so a 25th value cannot be written past the end of
                    // `values`.
                    if (count == VALUE_COUNT) {
                        return format_fail(error, "line %zu: @v%d has more than 24 values", at + 1,
                                           number);
                    }
                    values[count++] = v;
                } else {
                    return format_fail(error, "line %zu: '%c' in the values of @v%d", at + 1, c,
                                       number);
                }
            }
            if (closed) {
                break;
            }
            // `at` has just become the number of lines, which is also the last line's number
            // counted from 1, so the message uses it without adding one.
            if (++at == lines.size()) {
                return format_fail(error, "line %zu: @v%d is not closed with '}'", at, number);
            }
            rest = lines[at];
        }
        // Too many values were stopped above, so only a voice with too few gets here.
        if (count != VALUE_COUNT) {
            return format_fail(error, "line %zu: @v%d has %d values, not 24", at + 1, number,
                               count);
        }
        FormatTone tone;
        tone_from_values(values, tone);
        set_name(tone, name.data(), name.size());
        tone.where = i + 1;
        tones.push_back(tone);
        // The search goes on after the closing line, so the voice's own lines are not looked at
        // again.
        i = at;
        last_comment = {};
        // A voice that follows on the same line is read from there.
        if (trim(after).size() >= 2 && trim(after)[0] == '@') {
            lines[at] = trim(after);
            --i;
        }
    }
    if (tones.empty()) {
        return format_fail(error, "line 1: no @v voice");
    }
    return 0;
}

int write_mgsdrv(const FormatTone* tones, std::size_t count, const char* comment, std::FILE* out,
                 FormatError& error) {
    if (count > 32) {
        return format_fail(error, "MGSDRV has voices 0 to 31, not %zu", count);
    }
    for (std::size_t t = 0; t < count; ++t) {
        std::int32_t v[VALUE_COUNT];
        values_of_tone(tones[t], v);
        if (t > 0) {
            std::fputc('\n', out);
        }
        if (t == 0 && comment != nullptr) { // above the name, which is the line before the voice
            put_comment_line(out, "; ", comment);
        }
        if (tones[t].name[0] != '\0') {
            std::fputs("; ", out);
            put_comment_text(out, tones[t].name, std::strlen(tones[t].name));
            std::fputc('\n', out);
        }
        std::fprintf(out, "@v%zu = {\n; TL FB\n  %d, %d,\n; AR DR SL RR KL MT AM PM EG KR DT\n", t,
                     v[0], v[1]);
        for (int o = 0; o < 2; ++o) {
            std::fputs(" ", out);
            for (int i = 0; i < OPERATOR_VALUES; ++i) {
                const int slot = HEADER_VALUES + o * OPERATOR_VALUES + i;
                std::fprintf(out, " %d%s", v[slot], slot + 1 < VALUE_COUNT ? "," : " }");
            }
            std::fputc('\n', out);
        }
    }
    return 0;
}

// --- C arrays ---
//
// static const unsigned char piano[8] = { 0x61, 0x32, ... };
// static const unsigned char tones[][8] = {
//     { 0x61, 0x32, ... }, /* piano */
// };

namespace {

// The text without its comments, and each comment's text by position.
struct CText {
    // Has the same length and the same line ends as the source, so one position means the same
    // place in the code, the comments and the line table.
    std::string code;                                          // comments turned to blanks
    // In the order they stand in the source; the searches for the first or last fitting comment
    // depend on it.
    std::vector<std::pair<std::size_t, std::string>> comments; // start, text
    std::vector<std::size_t> line_starts;
};

// Finds the line starts first, then moves each comment into the list and blanks it out in the
// code, so that read_c can look for braces and commas without meeting those inside comments.
CText strip_c(const unsigned char* data, std::size_t size) {
    CText t;
    if (size > 0) {
        t.code.assign(reinterpret_cast<const char*>(data), size);
    }
    t.line_starts.push_back(0);
    for (std::size_t i = 0; i < size; ++i) {
        if (t.code[i] == '\n') {
            t.line_starts.push_back(i + 1);
        }
    }
    for (std::size_t i = 0; i + 1 < t.code.size(); ++i) {
        if (t.code[i] == '/' && (t.code[i + 1] == '*' || t.code[i + 1] == '/')) {
            const bool block = t.code[i + 1] == '*';
            std::size_t end = block ? t.code.find("*/", i + 2) : t.code.find('\n', i + 2);
            end = end == std::string::npos ? t.code.size() : end;
            t.comments.emplace_back(
                i, std::string(trim(std::string_view(t.code).substr(i + 2, end - i - 2))));
            const std::size_t stop = block ? std::min(end + 2, t.code.size()) : end;
            for (std::size_t k = i; k < stop; ++k) {
                // Line ends inside a block comment stay, or the code would no longer match the
                // line table.
                if (t.code[k] != '\n') {
                    t.code[k] = ' ';
                }
            }
            // The loop's increment then lands on `stop`, the first character after the comment.
            i = stop - 1;
        }
    }
    return t;
}

std::size_t line_at(const CText& t, std::size_t pos) {
    std::size_t line = 0;
    while (line + 1 < t.line_starts.size() && t.line_starts[line + 1] <= pos) {
        ++line;
    }
    return line + 1;
}

// A comment on the same line after `pos`, before the next line.
std::string comment_after(const CText& t, std::size_t pos) {
    const std::size_t line = line_at(t, pos);
    for (const auto& [start, text] : t.comments) {
        if (start >= pos && line_at(t, start) == line) {
            return text;
        }
    }
    return {};
}

// The last comment between `after` (the end of the last row, or the
// opening brace) and `pos` that does not share a line with `after`.
std::string comment_before(const CText& t, std::size_t after, std::size_t pos) {
    std::string found;
    // A comment on the line of `after` belongs to the row that ended there, so it must not name
    // the next one as well.
    const std::size_t after_line = line_at(t, after);
    for (const auto& [start, text] : t.comments) {
        if (start > after && start < pos && line_at(t, start) != after_line) {
            found = text;
        }
    }
    return found;
}

} // namespace

// Goes from one outermost brace to the next. The declarator is read backwards from the brace, then
// the list is taken as one tone or row by row. Tones from lists before a failing one stay in
// `tones`.
int read_c(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
           FormatError& error) {
    const CText t = strip_c(data, size);
    const std::string& s = t.code;
    std::size_t pos = 0;
    std::size_t previous_close = 0; // past the last list read, 0 before the first
    while ((pos = s.find('{', pos)) != std::string::npos) {
        // The declarator before the brace: NAME[8] = or NAME[][8] = (or none).
        std::size_t k = pos;
        // `k` walks back from the brace over blanks, an optional '=' and the dimensions. For
        // "tones[][8] = {" it ends just after "tones" with dims at 2.
        while (k > 0 && std::isspace(static_cast<unsigned char>(s[k - 1])) != 0) {
            --k;
        }
        if (k > 0 && s[k - 1] == '=') {
            --k;
        }
        while (k > 0 && std::isspace(static_cast<unsigned char>(s[k - 1])) != 0) {
            --k;
        }
        int dims = 0;
        while (k > 0 && s[k - 1] == ']') {
            const std::size_t open = s.rfind('[', k - 1);
            if (open == std::string::npos) {
                break;
            }
            k = open;
            ++dims;
            while (k > 0 && std::isspace(static_cast<unsigned char>(s[k - 1])) != 0) {
                --k;
            }
        }
        // Takes the identifier that ends at `k`. For "unsigned char piano[8]" that is "piano", and
        // for a bare brace list it is empty.
        std::size_t name_start = k;
        while (name_start > 0 && is_ident(s[name_start - 1], false)) {
            --name_start;
        }
        const std::string name = s.substr(name_start, k - name_start);
        // The values: one brace list, or rows of braces inside it.
        std::size_t close = pos + 1;
        // Counts nested braces so that `close` ends one past the brace that matches the one at
        // `pos`. Inside this function the list's own '}' is therefore at close - 1.
        int depth = 1;
        while (close < s.size() && depth > 0) {
            depth += s[close] == '{' ? 1 : s[close] == '}' ? -1 : 0;
            ++close;
        }
        if (depth != 0) {
            return format_fail(error, "line %zu: the brace is not closed", line_at(t, pos));
        }
        // Leaves out both outer braces: for "{1,2}" at 0, `close` is 5 and the body is 3
        // characters long.
        const std::string_view body(s.data() + pos + 1, close - pos - 2);
        const bool rows = dims >= 2 || body.find('{') != std::string_view::npos;
        int row = 0;
        // The list s[begin, end) inside a brace at `at`: each value, and a
        // value that is no number named with the line it stands on.
        const auto take = [&](std::size_t begin, std::size_t end, std::size_t at,
                              std::string row_name) {
            // `end` is the position of the closing brace, and `at` is that of the opening one,
            // whose line the tone is placed on. Returns 0 when one tone was added; otherwise
            // `error` has been filled in.
            std::vector<std::int32_t> values;
            for (std::size_t p = begin; p < end;) {
                while (p < end && std::isspace(static_cast<unsigned char>(s[p])) != 0) {
                    ++p;
                }
                std::size_t comma = s.find(',', p);
                // The search runs over the whole text, so a comma beyond `end` belongs to a later
                // list and the item stops at `end` instead.
                comma = comma == std::string::npos || comma > end ? end : comma;
                // Tested after the blanks are skipped, so "1, 2, }" has no empty third item. An
                // empty item between two commas does fail, as parse_number refuses an empty text.
                if (p == end) {
                    break; // after a last comma
                }
                std::size_t last = comma;
                while (last > p && std::isspace(static_cast<unsigned char>(s[last - 1])) != 0) {
                    --last;
                }
                const std::string_view item(s.data() + p, last - p);
                std::int32_t v = 0;
                if (parse_number(item, v) != 0) {
                    return format_fail(error, "line %zu: '%.*s' is not a number", line_at(t, p),
                                       static_cast<int>(item.size()), item.data());
                }
                values.push_back(v);
                p = comma + 1;
            }
            // Unlike db and DATA lines, a brace list is neither split nor joined: it must hold
            // exactly one tone.
            if (values.size() != REGISTER_COUNT) {
                return format_fail(error, "line %zu: %zu values, not a tone of eight",
                                   line_at(t, at), values.size());
            }
            return add_bytes(values.data(), row_name, line_at(t, at), tones, error);
        };
        if (!rows) {
            // A list without a declarator takes its name from a comment
            // before it ("/* piano */ {...}"), not one on the line where the
            // list before it ended.
            std::string list_name = name;
            // Does not stop at a match, so the last fitting comment before the brace wins. A
            // declarator's name always goes first.
            for (const auto& [start, text] : t.comments) {
                if (name.empty() && start < pos &&
                    (previous_close == 0 ||
                     (start > previous_close && line_at(t, start) != line_at(t, previous_close)))) {
                    list_name = text;
                }
            }
            if (take(pos + 1, close - 1, pos, list_name) != 0) {
                return -1;
            }
        } else {
            std::size_t r = pos + 1;
            // Starts at the outer brace, so a comment on that brace's line does not name the first
            // row.
            std::size_t last_end = pos;
            while ((r = s.find('{', r)) != std::string::npos && r < close - 1) {
                // A row ends at the first '}' after it. A further brace inside a row is not
                // unpacked; it becomes part of an item and fails as a number.
                const std::size_t end = s.find('}', r);
                // A comment before the row ("/* piano */ {...}", or on a line
                // of its own above it) names it, else one after it on its line.
                std::string row_name = comment_before(t, last_end, r);
                // The order of choice is a comment before the row, one after it on its line, then
                // the array's name with the row's number, such as "tones_1" and "tones_2". An
                // empty comment counts as none.
                if (row_name.empty()) {
                    row_name = comment_after(t, end);
                }
                last_end = end;
                if (row_name.empty()) {
                    row_name = name.empty() ? std::string() : name + "_" + std::to_string(row + 1);
                }
                if (take(r + 1, end, r, row_name) != 0) {
                    return -1;
                }
                ++row;
                r = end + 1;
            }
        }
        // Jumps over the whole list, so its inner rows are not met again as lists of their own.
        pos = close;
        previous_close = close;
    }
    if (tones.empty()) {
        return format_fail(error, "line 1: no brace list of eight bytes");
    }
    return 0;
}

namespace {

// Names as identifiers, each once.
std::vector<std::string> identifiers(const FormatTone* tones, std::size_t count,
                                     IdentifierKind kind) {
    // The result runs parallel to `tones`, so writers use the same index for both. Uniqueness is
    // tested on the finished identifier, because two different names can end up as the same one.
    std::vector<std::string> names;
    std::set<std::string> used;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string base = identifier_of(
            tones[i].name[0] != '\0' ? tones[i].name : "tone_" + std::to_string(i + 1), kind);
        std::string name = base;
        // The number is always added to `base`, so three tones called piano become piano, piano_2
        // and piano_3, not piano_2_3. The loop goes on until the name is free, in case a tone is
        // already called piano_2.
        for (int n = 2; used.count(name) != 0; ++n) {
            name = base + "_" + std::to_string(n);
        }
        used.insert(name);
        names.push_back(name);
    }
    return names;
}

} // namespace

int write_c(const FormatTone* tones, std::size_t count, const char* comment, std::FILE* out) {
    const std::vector<std::string> names = identifiers(tones, count, IdentifierKind::c);
    if (comment != nullptr) {
        put_comment_line(out, "// ", comment);
    }
    for (std::size_t t = 0; t < count; ++t) {
        std::fprintf(out, "static const unsigned char %s[8] = {", names[t].c_str());
        for (int i = 0; i < REGISTER_COUNT; ++i) {
            std::fprintf(out, "%s0x%02X", i == 0 ? " " : ", ", tones[t].reg[i]);
        }
        std::fputs(" };\n", out);
    }
    return 0;
}

// --- assembler ---
//
// piano:  db $61,$32,$60,$15,$F0,$C3,$47,$25
// (also defb and .db, and 61h, #61, 0x61); ';' starts a comment.

int read_assembly(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
                  FormatError& error) {
    // Bytes gather in `values` over successive db lines, and take_groups turns each eight into a
    // tone, so two lines of four make one tone. `name`, `group` and `start` describe the tones
    // being gathered and change together with the labels.
    const std::vector<std::string_view> lines = lines_of(data, size);
    std::vector<std::int32_t> values;
    std::string name;
    int group = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const std::size_t semicolon = line.find(';');
        // Without a semicolon the count is npos, and substr then keeps the whole line.
        line = line.substr(0, semicolon);
        std::string_view label;
        std::string_view rest;
        split_label(line, label, rest);
        // A label closes what came before it, so a tone cannot run across a label and bytes left
        // over there are an error. This must happen before `name` and `group` change, as the old
        // bytes belong to the old label.
        if (!label.empty()) {
            if (take_groups(values, name, start, true, tones, group, error) != 0) {
                return -1;
            }
            name = std::string(label);
            group = 0;
        }
        const std::string_view directive = first_word(rest);
        if (!is_db(directive)) {
            // While a tone is incomplete only blank or comment lines may come between its db
            // lines.
            if (!trim(rest).empty() && !values.empty()) {
                return format_fail(error, "line %zu: expected a db line", i + 1);
            }
            // Bytes that no db directive holds are never passed over.
            std::vector<std::int32_t> bytes;
            // A trial parse whose failure is no error: "ld a,5" fails at "a" and is passed over,
            // while "ds 8,0" parses as a list of numbers and is refused.
            FormatError ignored;
            const std::string_view list = trim(rest.substr(directive.size()));
            if (list.find(',') != std::string_view::npos &&
                parse_values(list, i + 1, bytes, ignored) == 0) {
                return format_fail(error, "line %zu: bytes, but not in a db line ('%.*s')", i + 1,
                                   static_cast<int>(std::min<std::size_t>(directive.size(), 20)),
                                   directive.data());
            }
            continue;
        }
        // Set only when a new tone begins, so a tone that spans lines is reported at its first
        // one.
        if (values.empty()) {
            start = i + 1;
        }
        if (parse_values(rest.substr(directive.size()), i + 1, values, error) != 0 ||
            take_groups(values, name, start, false, tones, group, error) != 0) {
            return -1;
        }
    }
    // The end of the text closes the last tone in the same way a label does.
    if (take_groups(values, name, start, true, tones, group, error) != 0) {
        return -1;
    }
    if (tones.empty()) {
        return format_fail(error, "line 1: no db line");
    }
    return 0;
}

int write_assembly(const FormatTone* tones, std::size_t count, const WriteOptions& options,
                   std::FILE* out) {
    const std::vector<std::string> names = identifiers(tones, count, IdentifierKind::assembly);
    const char* directive = options.directive == AsmDirective::db     ? "db"
                            : options.directive == AsmDirective::defb ? "defb"
                                                                      : ".db";
    if (options.comment != nullptr) {
        put_comment_line(out, "; ", options.comment);
    }
    for (std::size_t t = 0; t < count; ++t) {
        std::fprintf(out, "%s:\n\t%s ", names[t].c_str(), directive);
        for (int i = 0; i < REGISTER_COUNT; ++i) {
            const unsigned b = tones[t].reg[i];
            std::fputs(i == 0 ? "" : ",", out);
            switch (options.hex) {
            case AsmHex::dollar:
                std::fprintf(out, "$%02X", b);
                break;
            case AsmHex::hash:
                std::fprintf(out, "#%02X", b);
                break;
            case AsmHex::h_suffix:
                std::fprintf(out, "%s%02Xh", b >= 0xA0 ? "0" : "", b);
                break;
            case AsmHex::zero_x:
                std::fprintf(out, "0x%02X", b);
                break;
            }
        }
        std::fputc('\n', out);
    }
    return 0;
}

// --- MSX-BASIC ---
//
// 10 REM piano
// 20 DATA &H61,&H32,&H60,&H15,&HF0,&HC3,&H47,&H25
// A REM (or ') line names the tones of the DATA lines after it.

int read_basic(const unsigned char* data, std::size_t size, std::vector<FormatTone>& tones,
               FormatError& error) {
    // Gathers values in the same way as read_assembly, with a remark in the part of the label.
    const std::vector<std::string_view> lines = lines_of(data, size);
    std::vector<std::int32_t> values;
    std::string name;
    int group = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view rest = trim(lines[i]);
        // Drops the line number, if there is one; it has no influence on the order or the names.
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
            rest.remove_prefix(1);
        }
        rest = trim(rest);
        const std::string_view word = first_word(rest);
        if (word_is(word, "rem") || (!rest.empty() && rest[0] == '\'')) {
            // The tones above the remark are finished under the old name first. Bytes left over at
            // this point are an error.
            if (take_groups(values, name, start, true, tones, group, error) != 0) {
                return -1;
            }
            // One of the two tests above has matched, so `rest` is not empty and its first
            // character can be read.
            name = std::string(trim(rest.substr(rest[0] == '\'' ? 1 : word.size())));
            group = 0;
            continue;
        }
        // Other statements are passed over without closing a tone, so its DATA lines need not
        // follow one another directly.
        if (!word_is(word, "data")) {
            continue;
        }
        if (values.empty()) {
            start = i + 1;
        }
        // A remark after the values, ":REM name" or ":'name", names the tone
        // that starts on this line.
        std::string_view list = rest.substr(word.size());
        // Looks at each colon until one is followed by a remark. Any other statement after a colon
        // stays in the list and makes parse_values fail.
        for (std::size_t colon = list.find(':'); colon != std::string_view::npos;
             colon = list.find(':', colon + 1)) {
            const std::string_view after = trim(list.substr(colon + 1));
            const bool apostrophe = !after.empty() && after[0] == '\'';
            if (apostrophe || word_is(first_word(after), "rem")) {
                // In the middle of a tone the remark is cut off but does not rename the tone that
                // began on an earlier line.
                if (values.empty()) {
                    name = std::string(trim(after.substr(apostrophe ? 1 : 3)));
                    group = 0;
                }
                // parse_values may see only the numbers, so the remark is cut off in either case.
                list = list.substr(0, colon);
                break;
            }
        }
        if (parse_values(list, i + 1, values, error) != 0 ||
            take_groups(values, name, start, false, tones, group, error) != 0) {
            return -1;
        }
    }
    // Fails if the last DATA line leaves an incomplete tone.
    if (take_groups(values, name, start, true, tones, group, error) != 0) {
        return -1;
    }
    if (tones.empty()) {
        return format_fail(error, "line 1: no DATA line");
    }
    return 0;
}

int write_basic(const FormatTone* tones, std::size_t count, const char* comment, std::FILE* out) {
    int line = 10;
    if (comment != nullptr) { // above the name, which is the REM line before the DATA
        std::fprintf(out, "%d ", line);
        put_comment_line(out, "REM ", comment);
        line += 10;
    }
    for (std::size_t t = 0; t < count; ++t) {
        if (tones[t].name[0] != '\0') {
            std::fprintf(out, "%d REM ", line);
            put_comment_text(out, tones[t].name, std::strlen(tones[t].name));
            std::fputc('\n', out);
            line += 10;
        }
        std::fprintf(out, "%d DATA ", line);
        for (int i = 0; i < REGISTER_COUNT; ++i) {
            std::fprintf(out, "%s&H%02X", i == 0 ? "" : ",", tones[t].reg[i]);
        }
        std::fputc('\n', out);
        line += 10;
    }
    return 0;
}

} // namespace quarvox
