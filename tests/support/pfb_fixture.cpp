// SPDX-License-Identifier: MIT
// The fixture's fonts, built from their parts with the reference cipher.
#include "pfb_fixture.h"

#include "reference.h"

namespace fixture {

namespace {

// Builds Type 1 fonts in PFB form from separately replaceable parts. A Font's cleartext and eexec
// switch become an ASCII block, its encrypted part a binary block and its trailer a second ASCII
// block. Charstrings are enciphered while the eexec text is put together, and eexec_data() later
// enciphers that text again as a whole, so their bytes carry two layers. Block lengths are
// computed only in pfb(), so a test may alter a Font's parts freely before calling it.
const char* const cleartext_text =
    "%!PS-AdobeFont-1.0: Fixture 001.000\n"
    "11 dict begin\n"
    "/FontInfo 2 dict dup begin\n"
    "/version (001.000) readonly def\n"
    "/Notice (Test fixture) readonly def\n"
    "end readonly def\n"
    "/FontName /Fixture def\n"
    "/Encoding StandardEncoding def\n"
    "/PaintType 0 def\n"
    "/FontType 1 def\n"
    "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
    "/FontBBox {0 0 500 700} readonly def\n"
    "currentdict end\n";

}  // namespace

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// The piece must not be out itself, since a vector cannot insert a range of its own elements.
void append(Bytes& out, const Bytes& piece) { out.insert(out.end(), piece.begin(), piece.end()); }

void append(Bytes& out, std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); }

Bytes block_header(std::uint8_t type, std::uint32_t length)
{
    // Low byte first: a length of 300 gives 44, 1, 0, 0.
    return {128, type, std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
            std::uint8_t(length >> 24)};
}

Bytes block(std::uint8_t type, const Bytes& data)
{
    return cat(block_header(type, std::uint32_t(data.size())), data);
}

Bytes end_block() { return {128, 3}; }

Bytes encrypt(const Bytes& plain, std::uint16_t key)
{
    Bytes out = plain;
    // The state returned is dropped, so successive calls do not continue one chain.
    reference::encrypt(out.data(), out.size(), key);
    return out;
}

Bytes decrypt(const Bytes& cipher, std::uint16_t key)
{
    Bytes out = cipher;
    reference::decrypt(out.data(), out.size(), key);
    return out;
}

Bytes charstring_clear(std::string_view prefix, const Bytes& plain, std::string_view lead,
                       std::string_view tail)
{
    // The count covers the lenIV bytes too: a 5-byte program passed through charstring_plain() is
    // announced as 9.
    return cat(prefix, std::to_string(plain.size()), lead, plain, tail);
}

Bytes charstring(std::string_view prefix, const Bytes& plain, std::string_view lead,
                 std::string_view tail)
{
    // The cipher keeps the length, so the size charstring_clear() writes is also the encrypted
    // length.
    return charstring_clear(prefix, encrypt(plain, charstring_key), lead, tail);
}

Bytes charstring_plain(const Bytes& program) { return cat(Bytes{0, 0, 0, 0}, program); }

std::string standard_trailer()
{
    std::string out;
    for (int i = 0; i < 8; ++i) out += std::string(64, '0') + "\n";
    return out + "cleartomark\n";
}

Bytes eexec_data(const Font& font)
{
    // One chain runs over all three parts, so changing a byte of lead alters the cipher bytes
    // after it as well.
    return encrypt(cat(font.lead, font.eexec_text, font.closing), eexec_key);
}

Bytes pfb(const Font& font)
{
    return cat(block(1, cat(font.cleartext, font.eexec_switch)), block(2, eexec_data(font)),
               block(1, font.trailer), end_block());
}

std::vector<Bytes> minimal_programs()
{
    // minimal_eexec_text() picks these by index, so the order matters. One-byte numbers are value
    // + 139; 248, 136 is (248 - 247) * 256 + 136 + 108 = 500.
    return {
        // 3 0 callothersubr pop pop setcurrentpoint return
        {142, 139, 12, 16, 12, 17, 12, 17, 12, 33, 11},
        // 0 1 callothersubr return
        {139, 140, 12, 16, 11},
        // 0 500 hsbw endchar
        {139, 248, 136, 13, 14},
        // 0 250 hsbw endchar
        {139, 247, 142, 13, 14},
        // 50 300 hsbw 0 700 rlineto 200 0 rlineto closepath endchar
        {189, 247, 192, 13, 139, 249, 80, 5, 247, 92, 139, 5, 9, 14},
        // -107 -94 -15 -107 endchar: the plain bytes spell " -| ", which a
        // scan that looked inside charstrings would take for a lead
        {32, 45, 124, 32, 14},
    };
}

Bytes minimal_eexec_text(std::string_view lead, bool encrypted)
{
    // The spaces count: "RD" without them selects the bar endings.
    const bool rd = lead == " RD ";
    const std::string_view subr_tail = rd ? " NP\n" : " |\n";
    const std::string_view char_tail = rd ? " ND\n" : " |-\n";
    // Both functions share one signature, but a call through the pointer has no default arguments,
    // so item passes lead and tail explicitly.
    const auto entry = encrypted ? charstring : charstring_clear;
    const std::vector<Bytes> programs = minimal_programs();
    auto item = [&](std::string_view prefix, std::size_t i, std::string_view tail) {
        return entry(prefix, charstring_plain(programs[i]), lead, tail);
    };
    // The array and dict sizes, 2 and 4, match the entries below and must change with them.
    return cat("dup /Private 10 dict dup begin\n"
               "/RD{string currentfile exch readstring pop}executeonly def\n"
               "/ND{noaccess def}executeonly def\n"
               "/NP{noaccess put}executeonly def\n"
               "/-|{string currentfile exch readstring pop}executeonly def\n"
               "/|-{noaccess def}executeonly def\n"
               "/|{noaccess put}executeonly def\n"
               "/lenIV 4 def\n"
               "/MinFeature{16 16} def\n"
               "/password 5839 def\n"
               "/BlueValues [-10 0 700 710] def\n"
               "/Subrs 2 array\n",
               item("dup 0 ", 0, subr_tail), item("dup 1 ", 1, subr_tail),
               rd ? "ND\n" : "|-\n",
               "2 index /CharStrings 4 dict dup begin\n", item("/.notdef ", 2, char_tail),
               item("/space ", 3, char_tail), item("/I ", 4, char_tail),
               item("/hyphen ", 5, char_tail),
               "end\nend\nreadonly put\nnoaccess put\n");
}

Font minimal_font()
{
    // The switch, lead, closing and trailer keep the defaults in Font.
    Font font;
    font.cleartext = cleartext_text;
    font.eexec_text = minimal_eexec_text();
    return font;
}

Font padded_font(int lines)
{
    Font f = minimal_font();
    std::string padding;
    for (int i = 0; i < lines; ++i)
        padding += "% padding line " + std::to_string(i) + " of a cleartext comment block\n";
    // Inserting after the first newline keeps the "%!PS-AdobeFont" line at the start; with lines
    // at zero or below the font is unchanged.
    f.cleartext.insert(f.cleartext.find('\n') + 1, padding);
    return f;
}

}  // namespace fixture
