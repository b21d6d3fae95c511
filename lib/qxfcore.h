// SPDX-License-Identifier: MIT
// The Type 1 font core shared by qxfpack and qxfunpack: PFB block headers,
// the choice of instruction set, the Type 1 cipher, font whitespace and tail
// matching, the qxf record format and the charstring locator.
//
// Everything here works in place on caller-owned bytes: no I/O, no
// allocation, no exit. Callers decide what a failure means to the user.
#ifndef QXF_CORE_H
#define QXF_CORE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qxf {

using byte = std::uint8_t;

// ---- PFB container -------------------------------------------------------

inline constexpr byte pfb_marker = 128;

enum class BlockType : byte { ascii = 1, binary = 2, end = 3 };

inline constexpr std::size_t pfb_header_size = 6;  // marker, type, u32 length

// Fills the six header bytes of an ASCII or binary block.
void put_block_header(byte out[pfb_header_size], BlockType type, std::uint32_t length);

inline std::uint32_t read_u32_le(const byte* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// ---- Instruction sets -----------------------------------------------------

// The instruction sets the core has paths for, narrowest first.
enum class CpuLevel : byte { scalar, sse2, avx2, avx512 };

// The widest level that this build compiles, this processor runs and the
// build's cap allows (the CMake variable QXF_CPU_CAP, for testing the
// narrower paths through whole programs): the level every function below
// runs at unless told otherwise. The processor is asked on each call;
// nothing is kept. A caller may pass any level up to this one, so that a
// test reaches every path on one machine; a wider one may run instructions
// the processor lacks.
CpuLevel cpu_level();

// ---- Type 1 cipher -------------------------------------------------------

}  // namespace qxf

// A unit of its own, lib/cipher/; its interface stands here.
#include "cipher/cipher.h"

namespace qxf {

// ---- Searching ----------------------------------------------------------

// The first index at or after pos where bytes a, b, c stand in a row. The
// caller guarantees a match (a sentinel), and that bytes[0, readable) may be
// read: from CpuLevel::sse2 up, sixteen candidates are compared at a time
// while their bytes stay below readable, then one at a time up to the match.
std::size_t find_three(const byte* bytes, std::size_t pos, std::size_t readable, byte a, byte b,
                       byte c, CpuLevel level = cpu_level());

// ---- Whitespace and tail matching ----------------------------------------

// TAB, LF, CR and SPACE; vertical tab, form feed and NUL are not.
constexpr bool is_font_white(byte b)
{
    return b == '\t' || b == '\n' || b == '\r' || b == ' ';
}

// Index just past the last non-whitespace byte among bytes[0, end), or 0.
std::size_t trim_white_tail(const byte* bytes, std::size_t end);

inline constexpr std::size_t no_match = SIZE_MAX;

// Trims trailing whitespace from bytes[0, end) and returns the index where
// token ends the trimmed range, or no_match. A SPACE inside token matches any
// run of one or more whitespace bytes, so multi-word closing lines accept the
// spacing that font generators actually use; tokens without spaces compare
// byte for byte.
std::size_t match_tail_token(const byte* bytes, std::size_t end, std::string_view token);

// Matches tokens[0] ... tokens[count - 1] at the end of bytes[0, end), each
// optionally surrounded by whitespace, working from the last token backwards.
// Returns the kept length (index just past the last non-whitespace byte before
// tokens[0]) and sets failed to count; when a token does not match, returns
// no_match and sets failed to that token's index.
std::size_t match_closing_sequence(const byte* bytes, std::size_t end,
                                   const std::string_view* tokens, std::size_t count,
                                   std::size_t& failed);

// ---- qxf record format ---------------------------------------------------

inline constexpr std::string_view record_magic = "%!qxf ";
// A compact record's magic, followed by the token that reads its
// charstrings and a SPACE, then the length and name as in a plain record.
inline constexpr std::string_view compact_magic = "%!qxc ";
inline constexpr std::size_t name_capacity = 80;  // 79 bytes and a NUL

// LF "e" LF ends the plain part of a body.
inline constexpr std::string_view eexec_marker = "\ne\n";

// What the packer drops and the unpacker writes back in fixed form.
inline constexpr std::string_view eexec_switch = "currentfile eexec\n";
inline constexpr std::string_view closing_lines =
    "dup/FontName get exch definefont pop\nmark currentfile closefile\n";
inline constexpr std::string_view trailer_line =
    "0000000000000000000000000000000000000000000000000000000000000000\n";
inline constexpr std::size_t trailer_lines = 8;
inline constexpr std::string_view trailer_end = "cleartomark\n";
// A font whose cleartext opens a save when it is loaded again closes it
// after its trailer; the rebuilt trailer must close it too.
inline constexpr std::string_view conditional_save = "{save true}{false}ifelse";
inline constexpr std::string_view trailer_restore = "{restore}if\n";

// Spare bytes after a body in the unpacker's buffer: room for the scan
// sentinel and split guard, later overwritten by the closing lines.
inline constexpr std::size_t body_spare = 100;

// The name a font's eexec text gives its procedure that reads a
// charstring, as in "/RD{string currentfile exch readstring pop}": 1 to
// token_capacity bytes, none of them font whitespace, NUL or one of
// "()<>[]{}/%". A length of 0 stands for no token: a plain record.
inline constexpr std::size_t token_capacity = 32;
struct CharstringToken {
    byte length = 0;
    char bytes[token_capacity] = {};
    std::string_view view() const { return {bytes, length}; }
};

constexpr bool is_token_byte(byte b)
{
    switch (b) {
    case '\t': case '\n': case '\r': case ' ': case '\0':
    case '(': case ')': case '<': case '>': case '[': case ']':
    case '{': case '}': case '/': case '%':
        return false;
    default:
        return true;
    }
}

// The token of the format's own lead, whose charstrings every record holds
// decrypted: a compact record names another.
inline constexpr std::string_view plain_token = "-|";

struct RecordHeader {
    std::uint32_t length;
    char name[name_capacity];
    CharstringToken token;  // of a compact record; length 0 in a plain one
};

enum class HeaderStep : byte {
    more,               // feed the next byte
    done,               // header complete; the body follows
    end_of_stream,      // end of input before the first byte of a record
    not_qxf,            // short or wrong magic, or a compact record's bad token
    incomplete_len,     // no decimal length after the magic
    incomplete_name,    // input ended inside the name
    name_too_long,      // 80 or more name bytes
};

// Reader state for one header, fed one byte at a time so that the same rules
// serve a stdio stream and a buffer in memory.
struct HeaderParse {
    byte state;
    byte seen;       // magic bytes matched so far
    bool compact;    // the magic is compact_magic
    bool negative;
    bool overflow;
    std::uint32_t value;
    std::size_t name_length;
    RecordHeader header;
};

inline constexpr int end_of_input = -1;

void header_begin(HeaderParse& parse);
// Feeds one byte (0..255) or end_of_input. After done, parse.header holds
// the length and the NUL-terminated name.
HeaderStep header_feed(HeaderParse& parse, int c);

// A name is data from elsewhere. Like tar, the unpacker writes below its
// working directory only: leading slashes are dropped and a ".." component
// is refused. The packer writes no record under a name refused so.

// The name a reader takes back from a header written with name: the
// conversion of the length skips the whitespace after it, so a name loses
// its leading whitespace.
const char* name_as_read(const char* name);

// The path a record's name is written at: the name without its leading "/".
const char* output_path(const char* name);

// False when path has a ".." component.
bool path_is_safe(std::string_view path);

// The components of a path as the file system resolves them: the one that
// starts at or after at, past slashes and "." components, with at moved
// past it; empty once none is left.
std::string_view next_component(std::string_view path, std::size_t& at);

// Whether no file can stand at path: its last component is empty or "."
// (the path is empty, or ends in "/" or "/.").
bool names_no_file(std::string_view path);

// Whether a reader takes name back from a record header: fewer than
// name_capacity bytes, no LF, and, as the unpacker reads it back, no ".."
// component. The packer checks it after the font, so that a font that
// fails anyway keeps its own failure.
enum class NameCheck : byte { ok, too_long, newline, unsafe };
NameCheck check_record_name(const char* name);

// ---- Charstring locator --------------------------------------------------

enum class Direction : byte { decrypt, encrypt };

// The three bytes the caller places at limit so the walk stops there.
inline constexpr std::string_view scan_sentinel = " -|";

// Walks text[start, limit) once and applies the charstring cipher to every
// charstring introduced by a number and " -| ". The bytes at limit,
// limit + 1 and limit + 2 must be the scan sentinel. Returns false on a lead
// whose fourth byte is not SPACE, or whose data would end beyond limit;
// charstrings before it have been transformed. Never touches bytes outside
// text[start, limit + 3). The walk searches for leads 64 bytes a round at
// CpuLevel::avx2, 16 at sse2, one at a time at scalar.
bool scan_charstrings(byte* text, std::size_t start, std::size_t limit, Direction direction,
                      CpuLevel level = cpu_level());

// Finds the token in the first "/T{string currentfile exch readstring pop}"
// of text[0, length), any run of font whitespace around each brace and
// between the words (at least one between words). False when there is none.
bool find_charstring_token(const byte* text, std::size_t length, CharstringToken& token);

// The walk of scan_charstrings with the lead SPACE, token, SPACE in place of
// " -| ", over text[start, limit) alone: no sentinel is needed, and no byte
// outside the range is read or written. A lead is seen where SPACE and
// token lie inside the range; the byte after them must be SPACE, the end of
// the range counting as one, as the sentinel's SPACE does for " -| ". The
// digit rule and the limit are those of scan_charstrings. This one
// decrypts each charstring and returns false on a malformed lead or data
// past limit (the charstrings before it decrypted); count is the number of
// charstrings decrypted.
bool decrypt_led_charstrings(byte* text, std::size_t start, std::size_t limit,
                             std::string_view token, std::size_t& count);

// The same walk, encrypting, over several texts at once: their charstrings
// are independent chains, stepped side by side as many as there are,
// whichever text they stand in. ok tells of each text whether its walk
// succeeded.
struct LedText {
    byte* text;
    std::size_t start, limit;
    std::string_view token;
    bool ok = false;
};
void encrypt_led_charstrings(LedText* texts, std::size_t n);

// The same walk without the cipher: what scan_charstrings returns, with
// text left as it is. The sentinel must stand at limit all the same.
bool check_charstrings(const byte* text, std::size_t start, std::size_t limit,
                       CpuLevel level = cpu_level());

// The unpacker's single pass: encrypts the charstrings exactly as
// scan_charstrings(text, start, limit, Direction::encrypt) does and, in the
// same walk, continues the eexec chain at eexec_state over all of
// text[start, limit), leaving there the bytes that encrypting the
// charstrings first and the range afterwards would leave. On success sets
// eexec_state to the state after limit - 1. Returns false where
// scan_charstrings does; the range is then partly encrypted.
bool scan_charstrings_eexec(byte* text, std::size_t start, std::size_t limit,
                            std::uint16_t& eexec_state, CpuLevel level = cpu_level());

enum class Marking : byte {
    marked,      // the charstrings are marked (first is null when there are none)
    malformed,   // where scan_charstrings fails; the text is partly marked
    unmarkable,  // a charstring or a gap too long for a mark; the text is as it was
};

// Walks text[start, limit) as scan_charstrings does and marks every
// charstring for a run of type1_encrypt_runs that covers the range, so that
// the charstrings are encrypted in the eexec run's own pass: the four bytes
// " -| " of each lead are overwritten with the charstring's length and the
// distance from its end to the next lead (16 bits each, little-endian; all
// ones: none follows), a list that the lanes follow and restore as they
// reach it. Sets first to the first lead, null if there is none.
Marking mark_charstrings(byte* text, std::size_t start, std::size_t limit, byte*& first,
                         CpuLevel level = cpu_level());

// The four bytes before a charstring's data that SPACE, token, SPACE leads:
// those its mark takes, and a run's lead (CipherRun) puts back. The token
// has at least two bytes, so that they all belong to the lead.
void led_mark_bytes(std::string_view token, byte lead[4]);

// mark_charstrings with the walk of decrypt_led_charstrings, over
// text[start, limit) alone: each mark takes the four bytes of
// led_mark_bytes(token), so token has at least two bytes. A lead after a
// charstring still stands at or after its end.
Marking mark_led_charstrings(byte* text, std::size_t start, std::size_t limit,
                             std::string_view token, byte*& first);

// Encrypts the charstrings exactly as scan_charstrings(text, start, limit,
// Direction::encrypt) does, many at once: the charstrings of a font are
// independent chains, which type1_encrypt_runs steps side by side. Returns
// false where scan_charstrings does.
bool encrypt_charstrings_together(byte* text, std::size_t start, std::size_t limit,
                                  CpuLevel level = cpu_level());

}  // namespace qxf

#endif
