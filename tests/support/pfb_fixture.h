// SPDX-License-Identifier: MIT
// Type 1 PFB fonts assembled from parts, so that each test states the one
// part it changes. The cipher here is written independently of the product's
// core so that tests do not check the core against itself.
//
//   Font f = minimal_font();          // a small plausible font
//   f.closing = "dup /FontName get exch definefont pop\n"
//               "mark currentfile closefile\n";
//   Bytes file = pfb(f);              // blocks: ASCII, binary, ASCII, end
//
// Hand-made layouts are built from block(), end_block() and cat().
#ifndef QXF_PFB_FIXTURE_H
#define QXF_PFB_FIXTURE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t eexec_key = 55665;
inline constexpr std::uint16_t charstring_key = 4330;

Bytes bytes(std::string_view text);
std::string text(const Bytes& data);  // the same bytes as a string

// Concatenates any mix of Bytes and string_view-convertible pieces.
void append(Bytes& out, const Bytes& piece);
void append(Bytes& out, std::string_view piece);
template <typename... Parts>
Bytes cat(const Parts&... parts)
{
    Bytes out;
    (append(out, parts), ...);
    return out;
}

// 128, type, u32 little-endian length, data. The length may be overridden to
// build lying headers.
Bytes block(std::uint8_t type, const Bytes& data);
Bytes block_header(std::uint8_t type, std::uint32_t length);
Bytes end_block();  // 128, 3

// The Type 1 cipher; both start afresh from key.
Bytes encrypt(const Bytes& plain, std::uint16_t key);
Bytes decrypt(const Bytes& cipher, std::uint16_t key);

// A charstring entry as found in the decrypted eexec text:
//   prefix + N + lead + encrypt(plain, 4330) + tail
// where N is the encrypted length, e.g. "/A 5 -| <5 bytes> |-\n". The plain
// charstring includes its lenIV lead bytes (see charstring_plain).
Bytes charstring(std::string_view prefix, const Bytes& plain, std::string_view lead = " -| ",
                 std::string_view tail = " |-\n");
// The same entry with the charstring bytes left in plain form.
Bytes charstring_clear(std::string_view prefix, const Bytes& plain,
                       std::string_view lead = " -| ", std::string_view tail = " |-\n");
// Four zero lead bytes (lenIV 4) followed by the program bytes.
Bytes charstring_plain(const Bytes& program);

std::string standard_trailer();  // 8 lines of 64 zeros and "cleartomark\n"

struct Font {
    std::string cleartext;  // up to, not including, the eexec switch
    std::string eexec_switch = "currentfile eexec\n";
    Bytes lead = {0, 0, 0, 0};  // the four random bytes of the eexec text
    Bytes eexec_text;           // decrypted, charstrings already encrypted
    std::string closing =
        "dup/FontName get exch definefont pop\nmark currentfile closefile\n";
    Bytes trailer = bytes(standard_trailer());
};

// Block 1: ASCII cleartext + switch. Block 2: binary
// encrypt(lead + eexec_text + closing, 55665). Block 3: ASCII trailer.
// Then the end block.
Bytes pfb(const Font& font);

// The binary block's data alone, encrypted as pfb() does.
Bytes eexec_data(const Font& font);

// A font named /Fixture with a Private dict holding two Subrs and four
// CharStrings, all introduced by -| (lenIV 4). Its parts are exposed so tests
// can restate expectations: cleartext ends with "\n", and the eexec text
// contains the charstrings built by the functions below.
Font minimal_font();
// minimal_font() made larger by lines of comment after its first cleartext
// line, so that tests can size a font without changing what it does.
Font padded_font(int lines);
// The eexec text of minimal_font() with another charstring lead: " RD "
// gives RD-introduced charstrings ended by NP / ND, any other lead keeps the
// | / |- endings. With encrypted false the charstrings are left in plain
// form, which is what a packed body holds for -| charstrings.
Bytes minimal_eexec_text(std::string_view lead = " -| ", bool encrypted = true);
// The plain program bytes (without lenIV lead) of minimal_font()'s
// charstrings, in file order: Subrs 0, 1, then /.notdef, /space, /I,
// /hyphen (whose plain bytes begin " -| ").
std::vector<Bytes> minimal_programs();

}  // namespace fixture

#endif
