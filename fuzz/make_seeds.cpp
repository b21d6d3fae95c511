// SPDX-License-Identifier: MIT
// Writes the seed corpora under DIR/<target>/, all built from the test
// fixture's fonts, so that no font from elsewhere is committed:
//   fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pack.h"
#include "pfb_fixture.h"

namespace {

using fixture::Bytes;
using fixture::Font;
using fixture::bytes;
using fixture::cat;

// One corpus file: its name within the target's folder and its exact bytes. For a font, streams()
// also puts the name in the record header and lists() looks the font up by it, so it is more than
// a label.
struct Seed {
    std::string name;
    Bytes data;
};

// Creates the target's folder when needed and replaces a file of the same name. Other files stay,
// so the output of a seed that has since been renamed must be removed by hand.
bool write(const std::filesystem::path& dir, const Seed& seed)
{
    std::filesystem::create_directories(dir);
    std::string path = (dir / seed.name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(seed.data.data(), 1, seed.data.size(), f) == seed.data.size();
    // fclose comes first in the condition so that the file is closed even after a short write; its
    // result counts because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

// Gives the record body of a font, or nothing when the font does not pack. pack_font compacts
// inside the buffer it is given, so it works on a copy, which is then cut to the length it
// reports.
Bytes body_of(const Bytes& font)
{
    Bytes buffer = font;
    std::size_t length = 0;
    if (qxf::pack_font(buffer.data(), buffer.size(), length) != qxf::PackResult::ok)
        return {};
    buffer.resize(length);
    return buffer;
}

// The length in the header is taken from the body, so the two agree. Seeds whose header must be
// odd or false spell it out with cat instead.
Bytes record(const Bytes& body, const std::string& name = "f.pfb")
{
    return cat("%!qxf " + std::to_string(body.size()) + " " + name + "\n", body);
}

// Most seeds change a few fields of the minimal font; the last ones join blocks by hand. Order and
// names matter to the callers: streams() takes its first two records by position, and lists()
// finds fonts by name.
std::vector<Seed> fonts()
{
    std::vector<Seed> out;
    const Font base = fixture::minimal_font();
    out.push_back({"minimal.pfb", pfb(base)});

    Font rd = base;
    rd.eexec_text = fixture::minimal_eexec_text(" RD ");
    out.push_back({"rd_charstrings.pfb", pfb(rd)});

    Font spaced = base;
    spaced.eexec_switch = "\r\ncurrentfile\teexec\r\n";
    spaced.closing = "\r\ndup /FontName get exch definefont pop\r\nmark currentfile closefile\r\n";
    spaced.trailer = bytes("\r\n" + fixture::standard_trailer() + "{restore}if\n");
    out.push_back({"spaced_framing.pfb", pfb(spaced)});

    Font joined = base;
    joined.eexec_switch = "currentfileeexec";
    joined.closing = "dup\n/FontName get exch definefont popmark currentfile closefile";
    joined.lead = {0x12, 0x34, 0x56, 0x78};
    out.push_back({"joined_tokens_random_lead.pfb", pfb(joined)});

    // The cleartext holds a line of a single "e": the record splits there.
    Font split = base;
    split.cleartext += "e\n/Extra 1 def\n";
    out.push_back({"e_line_in_cleartext.pfb", pfb(split)});

    // The last charstring's length reaches the LF before the closing lines.
    Font at_limit = base;
    // The length 5 covers "abcd" and the LF that opens the closing text, so the charstring ends
    // exactly where the closing lines start.
    at_limit.eexec_text = bytes("dup /Private 8 dict dup begin\n/lenIV 4 def\n/a 5 -| abcd");
    at_limit.closing = "\n" + base.closing;
    out.push_back({"charstring_at_limit.pfb", pfb(at_limit)});

    // Lead bytes that end in a digit lengthen the packer's first charstring.
    Font digit_lead = base;
    // Decrypted, the lead and the text run together as "3 -| " and three bytes, so a walk that
    // includes the lead reads the length 3, while one that starts after it finds no digit and
    // takes 0. The explicit count keeps the three NULs, which would otherwise end the string.
    digit_lead.lead = bytes(std::string("\0\0\0", 3) + "3");
    digit_lead.eexec_text = cat(" -| ", fixture::encrypt(bytes("xyz"), 4330), "\n",
                                base.eexec_text);
    out.push_back({"digit_in_lead.pfb", pfb(digit_lead)});

    Font bad_lead = base;
    bad_lead.eexec_text = cat(base.eexec_text, "/a 3 -|xyz\n");
    out.push_back({"bad_lead.pfb", pfb(bad_lead)});

    // Nothing after the lead bytes but the closing lines.
    Font empty = base;
    empty.lead = bytes("abc ");
    empty.eexec_text = {};
    out.push_back({"empty_eexec_text.pfb", pfb(empty)});

    // The lead bytes decrypt to whitespace: nothing is kept, not even an LF.
    Font white_lead = base;
    white_lead.lead = bytes(" \t\r\n");
    white_lead.eexec_text = {};
    out.push_back({"lead_all_white.pfb", pfb(white_lead)});

    // A closing line whose words run together does not match.
    Font run_together = base;
    run_together.closing = "dup/FontName get exchdefinefont pop\nmark currentfile closefile\n";
    out.push_back({"closing_words_joined.pfb", pfb(run_together)});

    // Whole blocks, for orders and omissions that changing a Font's fields does not give.
    const Bytes clear = fixture::block(1, bytes(base.cleartext + base.eexec_switch));
    const Bytes eexec = fixture::block(2, fixture::eexec_data(base));
    const Bytes zeros = fixture::block(1, bytes(fixture::standard_trailer()));
    const Bytes end = fixture::end_block();
    out.push_back({"end_block_only.pfb", end});
    out.push_back({"cleartext_only.pfb", cat(clear, end)});
    out.push_back({"two_fonts.pfb", cat(clear, eexec, clear, eexec, zeros, zeros, end, "junk")});
    out.push_back({"eexec_first.pfb", cat(eexec, clear, end)});
    out.push_back({"short_eexec.pfb", cat(clear, fixture::block(2, Bytes(31, 0x55)), end)});
    // No data follows this header. Its length plus the 6 header bytes is exactly 2^32, which a
    // 32-bit sum would wrap to 0, so bounds must be checked by subtracting from what remains.
    out.push_back({"lying_length.pfb", cat(clear, fixture::block_header(2, 0xfffffffa), end)});
    out.push_back({"no_end_block.pfb", cat(clear, eexec, zeros)});
    return out;
}

std::vector<Seed> streams(const std::vector<Seed>& fonts)
{
    std::vector<Seed> out;
    std::vector<Bytes> records;
    for (const Seed& font : fonts) {
        Bytes body = body_of(font.data);
        if (body.empty())
            continue;
        Bytes r = record(body, font.name);
        out.push_back({font.name + ".qxf", r});
        records.push_back(r);
    }
    out.push_back({"two_records.qxf", cat(records.at(0), records.at(1))});
    // Many records, and a failing one amid them: the reader holds several
    // records at once.
    Bytes all;
    for (const Bytes& r : records)
        all.insert(all.end(), r.begin(), r.end());
    out.push_back({"all_records.qxf", all});
    Bytes amid;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i == records.size() / 2)
            amid = cat(amid, bytes("%!qxf 12 bad.pfb\nno marker..."));
        amid.insert(amid.end(), records[i].begin(), records[i].end());
    }
    out.push_back({"failure_amid_records.qxf", amid});

    const Bytes body = body_of(pfb(fixture::minimal_font()));
    const std::string len = std::to_string(body.size());
    out.push_back({"header_spacing.qxf", cat("%!qxf \t+" + len + " \n\t name.pfb\r\n", body)});
    out.push_back({"name_after_digits.qxf", cat("%!qxf " + len + "name\n", body)});
    out.push_back({"nul_in_name.qxf", cat("%!qxf " + len + " a", Bytes{0}, "b\n", body)});
    out.push_back({"name_79.qxf", record(body, std::string(79, 'n'))});
    out.push_back({"name_80.qxf", record(body, std::string(80, 'n'))});
    out.push_back({"length_negative.qxf", cat("%!qxf -1 f\n", body)});
    out.push_back({"length_saturated.qxf", cat("%!qxf 99999999999 f\n", body)});
    out.push_back({"length_zero.qxf", bytes("%!qxf 0 f\n")});
    out.push_back({"body_cut.qxf", Bytes(records.at(0).begin(), records.at(0).end() - 10)});
    out.push_back({"plain_31.qxf", record(bytes(std::string(31, 'p') + "\ne\n/a 1 -| x\n"))});
    out.push_back({"no_marker.qxf", record(bytes(std::string(40, 'p') + "\n"))});
    out.push_back({"charstring_past_end.qxf", record(bytes(std::string(32, 'p') + "\ne\n/a 9 -| x"))});
    // Compact records: a real one, one in a mixed stream, and the headers
    // and bodies that are refused.
    Bytes rd_body = body_of(pfb([] {
        Font f = fixture::minimal_font();
        f.eexec_text = fixture::minimal_eexec_text(" RD ");
        return f;
    }()));
    Bytes compact_body = rd_body;
    qxf::CharstringToken token;
    if (qxf::compact_body(compact_body.data(), compact_body.size(), token)) {
        Bytes compact = cat("%!qxc RD " + std::to_string(compact_body.size()) + " rd.pfb\n",
                            compact_body);
        out.push_back({"compact.qxf", compact});
        out.push_back({"compact_mixed.qxf", cat(records.at(0), compact, records.at(1))});
    }
    const std::string pp(40, 'p');
    auto compact_record = [](const std::string& body) {
        return bytes("%!qxc RD " + std::to_string(body.size()) + " f\n" + body);
    };
    out.push_back({"compact_plain_token.qxf", bytes("%!qxc -| 3 f\nabc")});
    out.push_back({"compact_token_33.qxf", bytes("%!qxc " + std::string(33, 'T') + " 1 f\nx")});
    out.push_back({"compact_bad_lead.qxf", compact_record(pp + "\ne\n/a 1 RDx\n")});
    out.push_back({"compact_past_end.qxf", compact_record(pp + "\ne\n/a 9 RD x\n")});
    out.push_back({"compact_lead_at_end.qxf", compact_record(pp + "\ne\n/a 1 RD")});
    out.push_back({"compact_no_marker.qxf", compact_record(pp + "/a 1 RD x\n")});
    // -| leads in the text, which the one pass over a compact body sees and
    // rebuilds again: a good one and a bad one; and a one-byte token.
    out.push_back({"compact_dash_lead.qxf", compact_record(pp + "\ne\n/a 1 RD x\n/b 2 -| yz\n")});
    out.push_back({"compact_bad_dash_lead.qxf", compact_record(pp + "\ne\n/a 1 RD x -|x\n")});
    out.push_back(
        {"compact_token_1.qxf", bytes("%!qxc Q 60 f\n" + pp + "\ne\n/a 1 Q x\n/b 0 Q \n")});
    out.push_back({"magic_cut.qxf", cat(records.at(0), "%!qx")});
    out.push_back({"trailing_lf.qxf", cat(records.at(0), "\n")});
    return out;
}

// Texts for the charstring walk, as model::walk reads them. A digit in a name counts: "/g7" gives
// length 7. A second space clears the length to 0. 4294967299 is 2^32 + 3 and wraps to 3. A
// charstring does not clear the length, so " -| ab" after a 2 takes two bytes again, and the "2"
// after "xyz" extends 3 to 32, which the 40 bytes of q can fill.
std::vector<Seed> texts()
{
    std::vector<Seed> out = {
        {"one.txt", bytes("/a 3 -| xyz |-")},
        {"no_length.txt", bytes("/x -| abc")},
        {"digit_in_name.txt", bytes("/g7 -| abcdefg")},
        {"bad_lead.txt", bytes("/a 3 -|x")},
        {"no_lead.txt", bytes("plain text with no charstring\n")},
        {"two_spaces.txt", bytes("/a 3  -| xyz")},
        {"wrapping_length.txt", bytes("/a 4294967299 -| xyz")},
        {"extended_length.txt", bytes("/a 3 -| xyz2 -| " + std::string(40, 'q'))},
        {"reused_length.txt", bytes("/a 2 -| xy -| ab")},
        {"ends_with_lead.txt", bytes("/a 3 -|")},
        {"past_limit.txt", bytes("/a 30 -| short")},
    };
    out.push_back({"eexec_text.bin", fixture::minimal_eexec_text()});
    out.push_back({"eexec_text_clear.bin", fixture::minimal_eexec_text(" -| ", false)});
    return out;
}

// Inputs of the runs target: each byte the length code of the run after it.
std::vector<Seed> run_sets()
{
    auto runs = [](std::initializer_list<std::size_t> codes) {
        Bytes out;
        for (std::size_t code : codes) {
            out.push_back(std::uint8_t(code));
            std::size_t count = code < 240 ? code : (code - 239) * 300;
            for (std::size_t i = 0; i < count; ++i)
                out.push_back(std::uint8_t(i * 37 + code));
        }
        return out;
    };
    std::vector<std::size_t> many;
    for (std::size_t i = 0; i < 40; ++i)
        many.push_back(20 + i * 7 % 45);
    Bytes lanes;
    for (std::size_t code : many)
        lanes = cat(lanes, runs({code}));
    // Watched, as a size that three divides is: runs with SPACE, "-", "|"
    // in their middle, across a block and at their end, among runs without.
    Bytes watched = cat(runs({40, 17}), Bytes{21}, bytes("abcdefghij -| klmnopq"), Bytes{33},
                        bytes("0123456789abcd -|ef0123456789abcd"), Bytes{19},
                        bytes("0123456789abcdef -|"), runs({90}));
    while (watched.size() % 3 != 0)
        watched.push_back(0);
    return {
        {"empty_runs.bin", Bytes(40, 0)},
        {"edge_lengths.bin", runs({0, 1, 15, 16, 17, 31, 32, 33, 16, 1, 0})},
        {"more_runs_than_lanes.bin", lanes},
        {"long_among_short.bin", cat(runs({241, 3, 40, 17, 2}), runs({16, 16, 5, 90}))},
        {"watched_leads.bin", watched},
    };
}

// Inputs of the files_from target: the byte that chooses LF (even) or NUL
// (odd) to end the entries, the list, then the fonts a, b, c, s/e and
// "n\nl", each after the separator.
std::vector<Seed> lists(const std::vector<Seed>& fonts)
{
    // The count is needed because the separator starts with a NUL; it must match the one in
    // files_from.cpp.
    const std::string separator("\0QXF\0", 5);
    // Only the parity of mode matters: '\n' is 10, even, and '\1' is odd. Fonts left off the end
    // become empty files in the target.
    auto input = [&](char mode, const std::string& list, const std::vector<Bytes>& files) {
        Bytes out = cat(std::string(1, mode), list);
        for (const Bytes& file : files)
            out = cat(out, separator, file);
        return out;
    };
    // An unknown name gives an empty font without any error, so renaming a seed in fonts() means
    // changing it here too.
    auto font = [&](const std::string& name) {
        for (const Seed& f : fonts)
            if (f.name == name)
                return f.data;
        return Bytes{};
    };
    const Bytes good = font("minimal.pfb");
    const Bytes rd = font("rd_charstrings.pfb");
    const std::vector<Bytes> five = {good, rd, font("bad_lead.pfb"), good, good};
    // "./" up to 4,094 bytes: with "a", an entry of 4,095 bytes, the longest
    // that names a file; with "/a", one too long.
    std::string deep;
    // The bound is even, so steps of two bytes land on it exactly. An entry that is too long ends
    // the list, so the "b" after it in entry_lengths.bin is not packed.
    while (deep.size() < 4094)
        deep += "./";
    std::string dots;  // with "s/e", a name of 79 bytes; with "/s/e", of 80
    while (dots.size() < 76)
        dots += "./";
    // The text has 14 bytes; the 15th is the literal's own NUL, which ends the last entry. The two
    // NULs in a row make an empty entry, which is skipped.
    std::string nul_list("a\0\0s/e\0n\nl\0p\0b", 15);
    return {
        {"lines.bin", input('\n', "a\nb\n\nc\ns/e\np\ns\nmissing\n./a\na", five)},
        {"nul_entries.bin", input('\1', nul_list, five)},
        {"every_failure.bin",
         input('\n', "a\nb\nc\nd\n", {font("short_eexec.pfb"), font("no_end_block.pfb"),
                                        font("lying_length.pfb"), font("closing_words_joined.pfb")})},
        {"entry_lengths.bin", input('\n', deep + "a\n" + deep + "/a\nb\n", five)},
        {"no_fonts.bin", input('\n', "a\n\nb", {})},
        {"names_of_79_and_80.bin", input('\n', dots + "s/e\n" + dots + "/s/e\nb\n", five)},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::vector<Seed> pfbs = fonts();
    // Every corpus is built before the first file is written. The first string of each pair is the
    // folder name.
    std::vector<std::pair<std::string, std::vector<Seed>>> corpora = {
        {"pack", pfbs}, {"roundtrip", pfbs}, {"unpack", streams(pfbs)},
        {"charstrings", texts()}, {"runs", run_sets()}, {"files_from", lists(pfbs)}};
    for (const auto& [target, seeds] : corpora)
        for (const Seed& seed : seeds)
            if (!write(dir / target, seed)) {
                std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), seed.name.c_str());
                return 1;
            }
    return 0;
}
