// SPDX-License-Identifier: MIT
// The in-memory transforms: the packer's block walk and both block
// reductions, the unpacker's rebuild, and the round trip between them.
// Expectations are written out from the fixture's parts; the fixture has its
// own cipher, so nothing here checks the product against itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pack.h"
#include "pfb_fixture.h"
#include "rebuilt_file.h"
#include "path_book.h"
#include "unpack.h"

namespace {

using fixture::Bytes;
using fixture::file_of;
using fixture::bytes;
using fixture::cat;
using qxf::PackResult;
using qxf::UnpackStatus;

// Counts 37 + 27 = 64 bytes and starts at "dup" with no LF in front. Tests of the packer put the
// whitespace before it themselves, and tests of the rebuild expect it straight after the last byte
// of the eexec part.
const std::string closing = "dup/FontName get exch definefont pop\nmark currentfile closefile\n";
// The rebuild puts four zero bytes ahead of the text it encrypts, so expected contents of a
// decrypted eexec block start with these. The packer's output holds no lead bytes at all, whatever
// their values were.
const Bytes zero_lead = {0, 0, 0, 0};

std::string zeros(std::size_t n) { return std::string(n, '0'); }

// The result is as long as the input, with no lead bytes of its own: "xyz" gives 3 bytes, which is
// why the charstring cases can write "/a 3 -| " in front of it.
Bytes cs_encrypt(std::string_view plain)
{
    return fixture::encrypt(bytes(plain), fixture::charstring_key);
}

// Needed where a test puts chosen bytes in the place of charstring cipher and has to state what
// the packer makes of them, as in the case of a charstring that ends at the scan limit.
Bytes cs_decrypt(std::string_view cipher)
{
    return fixture::decrypt(bytes(cipher), fixture::charstring_key);
}

// The body is filled in only when the status is ok. Tables of failing cases can therefore state an
// empty body, and one comparison serves both outcomes.
struct Packed {
    PackResult status;
    Bytes body;
};

// Takes the font by value because the packing works in place: the record body overwrites the front
// of the same buffer. The caller's file stays intact, so the round-trip tests can still compare
// against it afterwards.
Packed pack(Bytes font)
{
    std::size_t length = 0;
    PackResult status = qxf::pack_font(font.data(), font.size(), length);
    if (status != PackResult::ok)
        return {status, {}};
    // Cuts off what remains of the input behind the body; without this the comparison would
    // include stale bytes of the font.
    font.resize(length);
    return {status, font};
}

// The reductions append after what the output already holds; "<<" stands
// for earlier output that must survive.
Packed reduce(PackResult (*reduction)(qxf::byte*, std::size_t, qxf::byte*, std::size_t&),
              Bytes data)
{
    // Room for the two guard bytes and as many bytes as the input has, so the tests hold a
    // reduction to output no longer than its block.
    Bytes out(data.size() + 2, '#');
    out[0] = out[1] = '<';
    // An in and out argument: it goes in as the count of bytes already present and comes back as
    // the end of the appended part. Starting at 2 instead of 0 shows up a reduction that writes
    // from the start of the buffer.
    std::size_t written = 2;
    PackResult status = reduction(data.data(), data.size(), out.data(), written);
    // The guard bytes are checked before the status is looked at, so a reduction that fails must
    // leave earlier output alone too.
    EXPECT_EQ(out[0], '<');
    EXPECT_EQ(out[1], '<');
    if (status != PackResult::ok)
        return {status, {}};
    // Leaves out the two guard bytes, so the cases state just what was appended.
    return {status, Bytes(out.begin() + 2, out.begin() + std::ptrdiff_t(written))};
}

// As with Packed, the bytes are there only when the status is ok; a rejected body yields an empty
// file.
struct Rebuilt {
    UnpackStatus status;
    Bytes file;
};

// Turns bytes into a quoted string with escapes, so that a mismatch in binary data can be read in
// the failure message. Both sides of a comparison have to go through it.
std::string show(const Bytes& b) { return ::testing::PrintToString(fixture::text(b)); }

// The spare bytes after the body hold junk on purpose: the rebuild must not
// rely on what the record loop happened to leave there. The rebuild in one
// pass and the one in two steps, whose eexec chain runs beside others, must
// agree on every body. The check that a listing makes instead of the rebuild must decide every
// body as the rebuild does, and leave the body as it was.
Rebuilt rebuild(const Bytes& body)
{
    Bytes buffer = body;
    buffer.resize(body.size() + qxf::body_spare, 0xA5);
    // A separate copy, taken before the rebuild changes the buffer, so that check and rebuild
    // start from the same bytes and the same junk.
    Bytes checked = buffer;
    UnpackStatus check = qxf::check_pfb(checked.data(), body.size());
    // Only the body's own bytes are compared. The spare bytes behind it are left out, so the check
    // may use them as scratch space.
    EXPECT_TRUE(std::equal(body.begin(), body.end(), checked.begin()));
    qxf::RebuiltPfb pfb;
    UnpackStatus status = qxf::rebuild_pfb(buffer.data(), body.size(), pfb);

    Bytes other = body;
    // Junk unlike the 0xA5 of the first buffer. If either rebuild let spare bytes into its result,
    // the two files would differ and the comparison at the end would tell.
    other.resize(body.size() + qxf::body_spare, 0x5A);
    qxf::RebuiltPfb two_step;
    qxf::CipherRun eexec{};
    // Stops short of encrypting the eexec block: it describes that work in the run it hands back,
    // and the file is complete only after the run has gone through type1_encrypt_runs.
    UnpackStatus begun = qxf::rebuild_begin(other.data(), body.size(), two_step, eexec);
    EXPECT_EQ(int(begun), int(status)) << "two-step rebuild";
    EXPECT_EQ(check, status);
    // The status checks stand above this return so that rejected bodies are compared across all
    // three functions as well. After a failure there is no run to encrypt and no file to read.
    if (status != UnpackStatus::ok)
        return {status, {}};
    // The neighbours take bytes 0 to 16 and 20 to 39 of the pad, so they do not overlap. Their
    // lengths, 17 and 20, differ from each other, which makes the chains end at different points.
    Bytes pad(40, 0x77);
    // The run under test sits in the middle, so mixing up state with the chain on either side
    // would damage the eexec block and show in the comparison with the one-pass file.
    qxf::CipherRun runs[] = {{pad.data(), 17, 1234}, eexec, {pad.data() + 20, 20, 99}};
    qxf::type1_encrypt_runs(runs, 3);
    Bytes file = file_of(pfb);
    // Has to come after the runs are encrypted; before that the eexec block of the two-step file
    // is still unfinished.
    EXPECT_EQ(show(file_of(two_step)), show(file)) << "two-step rebuild";
    return {status, file};
}


// ---- reduce_plain_block -------------------------------------------------

struct PlainCase {
    const char* name;
    // A whole ASCII block as the packer sees it, without its block header.
    std::string block;
    PackResult status;
    std::string out;  // what is appended on success
};

// Whitespace here means SPACE, TAB, CR and LF; form feed and vertical tab count as text. A block
// ending in the switch keeps what precedes it, trimmed at the end, plus "\ne\n": "abc\ncurrentfile
// eexec\n" becomes "abc\ne\n". Otherwise a block that starts with 32 zeros, after optional
// whitespace, is dropped with success and no output. Anything else is no_eexec_switch, so 31 zeros
// fail.
TEST(ReducePlainBlock, KeepsTextBeforeSwitchOrDropsTrailer)
{
    // The standard Type 1 trailer is eight lines of 64 zeros and then cleartomark: 8 * 65 + 12 =
    // 532 bytes. Taking substr(65) therefore removes exactly the first line, which lets a case put
    // a line of 31 zeros in its place.
    const std::string trailer = fixture::standard_trailer();
    const PlainCase cases[] = {
        {"standard", "abc\ncurrentfile eexec\n", PackResult::ok, "abc\ne\n"},
        {"no space between tokens", "abccurrentfileeexec", PackResult::ok, "abc\ne\n"},
        {"whitespace runs everywhere", "abc \t\r\n currentfile\r\n\t eexec \r\n\t",
         PackResult::ok, "abc\ne\n"},
        {"token glued to text", "abccurrentfile eexec", PackResult::ok, "abc\ne\n"},
        {"form feed before switch stays", "abc\fcurrentfile eexec\n", PackResult::ok,
         "abc\f\ne\n"},
        {"vertical tab before switch stays", "abc\vcurrentfile eexec", PackResult::ok,
         "abc\v\ne\n"},
        {"switch alone keeps nothing", "currentfile eexec\n", PackResult::ok, "\ne\n"},
        {"switch after whitespace only", " \n\tcurrentfile eexec", PackResult::ok, "\ne\n"},
        {"form feed between tokens", "abc currentfile\feexec", PackResult::no_eexec_switch, ""},
        {"vertical tab between tokens", "abc currentfile\veexec",
         PackResult::no_eexec_switch, ""},
        {"form feed after switch", "abc currentfile eexec\f", PackResult::no_eexec_switch, ""},
        {"text after switch", "abc currentfile eexec x", PackResult::no_eexec_switch, ""},
        {"eexec alone", "abc eexec\n", PackResult::no_eexec_switch, ""},
        {"currentfile alone", "abc currentfile\n", PackResult::no_eexec_switch, ""},
        {"wrong case", "abc currentfile EEXEC\n", PackResult::no_eexec_switch, ""},
        {"empty block", "", PackResult::no_eexec_switch, ""},
        {"whitespace only", " \r\n\t", PackResult::no_eexec_switch, ""},
        {"trailer", trailer, PackResult::ok, ""},
        {"32 zeros and anything", zeros(32) + "currentfile eexec", PackResult::ok, ""},
        {"exactly 32 zeros", zeros(32), PackResult::ok, ""},
        {"31 zeros", zeros(31) + "\ncleartomark\n", PackResult::no_eexec_switch, ""},
        {"trailer after LF", "\n" + trailer, PackResult::ok, ""},
        {"trailer after CR LF", "\r\n" + trailer, PackResult::ok, ""},
        {"trailer after mixed whitespace", " \t\r\n\n" + trailer, PackResult::ok, ""},
        {"LF and exactly 32 zeros", "\n" + zeros(32), PackResult::ok, ""},
        {"LF and 31 zeros", "\n" + zeros(31) + "\n" + trailer.substr(65),
         PackResult::no_eexec_switch, ""},
        {"form feed before zeros", "\f" + trailer, PackResult::no_eexec_switch, ""},
        {"text before zeros", "%\n" + trailer, PackResult::no_eexec_switch, ""},
        // Dropping after leading whitespace is only a fallback: a block that
        // ends with the switch is cleartext even if zeros follow a line end.
        {"LF, zeros, then switch", "\n" + zeros(32) + "\ncurrentfile eexec\n", PackResult::ok,
         "\n" + zeros(32) + "\ne\n"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        Packed r = reduce(qxf::reduce_plain_block, bytes(c.block));
        // The statuses are compared as int so that a mismatch prints the two numbers.
        EXPECT_EQ(int(r.status), int(c.status));
        EXPECT_EQ(fixture::text(r.body), c.out);
    }
}

// ---- reduce_eexec_block -------------------------------------------------

struct EexecCase {
    const char* name;
    // Encrypted in front of the text in a single chain. The cases vary it because the trimming of
    // whitespace can reach back into these bytes.
    Bytes lead;
    Bytes text;  // decrypted, after the lead bytes
    PackResult status;
    // Includes the one LF that the packer writes where the closing lines and the whitespace before
    // them stood.
    Bytes out;
};

// The closing lines are matched from the end, the closefile line first: a text lacking both lines
// reports no_closefile, and no_definefont means the closefile line was found. The kept text is
// then trimmed, an LF is added, and the four lead bytes are taken off. With lead "abc " that
// leaves "abc\n", 4 bytes, so the output is empty but valid; "ab  " leaves 3 bytes, which is
// eexec_too_short.
TEST(ReduceEexecBlock, ClosingLines)
{
    // Ends without whitespace, so what a case puts between this and the closing lines is just what
    // the packer has to trim.
    const Bytes body = bytes("/Private 8 dict\nnoaccess put");
    auto with = [&](std::string_view tail) { return cat(body, tail); };
    // The common result of the accepted forms: however the closing lines were spaced, one LF
    // follows the text.
    const Bytes kept = cat(body, "\n");
    const EexecCase cases[] = {
        {"fixed form", zero_lead, with("\n" + closing), PackResult::ok, kept},
        {"CR LF lines",
         zero_lead,
         with("\r\ndup/FontName get exch definefont pop\r\nmark currentfile closefile\r\n"),
         PackResult::ok, kept},
        {"no whitespace at all",
         zero_lead, with("dup/FontName get exch definefont popmark currentfile closefile"),
         PackResult::ok, kept},
        {"dup /FontName", zero_lead,
         with("\ndup /FontName get exch definefont pop\nmark currentfile closefile\n"),
         PackResult::ok, kept},
        {"line breaks inside the first line", zero_lead,
         with("\ndup\n/FontName get\nexch definefont\r\npop\nmark currentfile closefile\n"),
         PackResult::ok, kept},
        {"whitespace runs inside both lines", zero_lead,
         with("\ndup \t/FontName  get\texch definefont pop\nmark \t currentfile\r\nclosefile"),
         PackResult::ok, kept},
        {"trailing whitespace after closefile", zero_lead, with("\n" + closing + " \t\r\n\n"),
         PackResult::ok, kept},
        {"dup glued to text", zero_lead, with("dup/FontName get exch definefont pop\n"
                                              "mark currentfile closefile\n"),
         PackResult::ok, kept},
        {"form feed before dup stays", zero_lead, with("\f\n" + closing), PackResult::ok,
         with("\f\n")},
        {"closefile missing", zero_lead, with("\ndup/FontName get exch definefont pop\n"),
         PackResult::no_closefile, {}},
        {"text after closefile", zero_lead, with("\n" + closing + "x\n"),
         PackResult::no_closefile, {}},
        {"no whitespace inside closefile line", zero_lead,
         with("\ndup/FontName get exch definefont pop\nmark currentfileclosefile\n"),
         PackResult::no_closefile, {}},
        {"form feed inside closefile line", zero_lead,
         with("\ndup/FontName get exch definefont pop\nmark\fcurrentfile closefile\n"),
         PackResult::no_closefile, {}},
        {"first line missing", zero_lead, with("\nmark currentfile closefile\n"),
         PackResult::no_definefont, {}},
        {"extra pop", zero_lead,
         with("\ndup/FontName get exch definefont pop pop\nmark currentfile closefile\n"),
         PackResult::no_definefont, {}},
        {"no whitespace inside first line", zero_lead,
         with("\ndup/FontName get exchdefinefont pop\nmark currentfile closefile\n"),
         PackResult::no_definefont, {}},
        {"form feed between the lines", zero_lead,
         with("\ndup/FontName get exch definefont pop\fmark currentfile closefile\n"),
         PackResult::no_definefont, {}},
        {"wrong case", zero_lead,
         with("\nDup/FontName get exch definefont pop\nmark currentfile closefile\n"),
         PackResult::no_definefont, {}},
        {"only the closing lines", zero_lead, bytes(closing), PackResult::ok, bytes("\n")},
        // The trim runs on into the lead bytes when no text precedes the
        // closing lines.
        {"lead bytes as text", bytes("abc "), bytes(closing), PackResult::ok, {}},
        {"lead bytes half whitespace", bytes("ab  "), bytes(closing),
         PackResult::eexec_too_short, {}},
        {"lead bytes all whitespace", bytes(" \n\r\t"), bytes("\n" + closing),
         PackResult::eexec_too_short, {}},
    };
    for (const EexecCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lead and text are joined before encryption because the cipher's state runs on from the
        // lead bytes into the text; encrypting them apart would give a block that decrypts to
        // something else.
        Packed r = reduce(qxf::reduce_eexec_block,
                          fixture::encrypt(cat(c.lead, c.text), fixture::eexec_key));
        EXPECT_EQ(int(r.status), int(c.status));
        EXPECT_EQ(show(r.body), show(c.out));
    }
}

// The limit counts the four lead bytes: 4 + 27 = 31 is too short, 4 + 28 = 32 is long enough. The
// closefile line alone has 26 bytes, so two line feeds bring it to 4 + 26 + 2 = 32, and the
// missing definefont line is what fails.
TEST(ReduceEexecBlock, LengthThreshold)
{
    // 32 bytes pass the length test and then fail on the closing lines.
    const std::string closefile = "mark currentfile closefile";
    const struct {
        std::string text;
        PackResult status;
    } cases[] = {
        {std::string(27, 'x'), PackResult::eexec_too_short},     // 31 bytes
        {std::string(28, 'x'), PackResult::no_closefile},        // 32 bytes
        {closefile + "\n\n", PackResult::no_definefont},         // 32 bytes
        {"\n\n" + closefile, PackResult::no_definefont},
        {"", PackResult::eexec_too_short},
    };
    for (const auto& c : cases) {
        // These cases have no names, so the text itself identifies the one that failed.
        SCOPED_TRACE(c.text);
        Bytes block = fixture::encrypt(cat(zero_lead, c.text), fixture::eexec_key);
        Packed r = reduce(qxf::reduce_eexec_block, block);
        EXPECT_EQ(int(r.status), int(c.status));
    }
}

// The number directly before " -| " gives the length of the charstring that follows, and that many
// bytes are decrypted in place. It is kept modulo 2^32: 4294967299 - 4294967296 = 3, so "xyz" is
// decrypted. 4294967295 does not wrap and runs past the text, which is bad_charstring_lead. Where
// no number stands directly before the lead, the bytes after it stay as they are. A "-|" without a
// SPACE behind it is an error.
TEST(ReduceEexecBlock, Charstrings)
{
    const std::string xyz_cipher = fixture::text(cs_encrypt("xyz"));
    // The LF in front is trimmed along with the closing lines and the packer then writes its own,
    // so an expected output ends in exactly one LF. In "/a 4 -| abc" that written LF is the fourth
    // charstring byte.
    const std::string tail = "\n" + closing;
    const EexecCase cases[] = {
        {"-| charstring is decrypted", zero_lead,
         cat("/a 3 -| ", xyz_cipher, " |-", tail), PackResult::ok,
         bytes("/a 3 -| xyz |-\n")},
        {"RD charstring stays encrypted", zero_lead,
         cat("/a 3 RD ", xyz_cipher, " ND", tail), PackResult::ok,
         cat("/a 3 RD ", xyz_cipher, " ND\n")},
        {"no number before the lead", zero_lead, cat("/x -| ", xyz_cipher, tail),
         PackResult::ok, cat("/x -| ", xyz_cipher, "\n")},
        {"two spaces clear the number", zero_lead, cat("/a 3  -| ", xyz_cipher, tail),
         PackResult::ok, cat("/a 3  -| ", xyz_cipher, "\n")},
        {"number wraps at 32 bits", zero_lead, cat("/a 4294967299 -| ", xyz_cipher, tail),
         PackResult::ok, bytes("/a 4294967299 -| xyz\n")},
        // The length is not cleared by a charstring: a lead right after one
        // reuses it, and digits right after one extend it.
        {"lead after a charstring reuses its length", zero_lead,
         cat("/a 2 -| ", cs_encrypt("xy"), " -| ", cs_encrypt("ab"), tail), PackResult::ok,
         bytes("/a 2 -| xy -| ab\n")},
        {"digits after a charstring extend its length", zero_lead,
         cat("/a 3 -| ", xyz_cipher, "2 -| ", cs_encrypt(std::string(32, 'q')), " |-", tail),
         PackResult::ok, bytes("/a 3 -| xyz2 -| " + std::string(32, 'q') + " |-\n")},
        {"bad lead", zero_lead, cat("/a 3 -|", xyz_cipher, tail),
         PackResult::bad_charstring_lead, {}},
        {"hostile length", zero_lead, cat("/a 99999 -| ", xyz_cipher, tail),
         PackResult::bad_charstring_lead, {}},
        {"length past 32-bit wrap still too long", zero_lead,
         cat("/a 4294967295 -| ", xyz_cipher, tail), PackResult::bad_charstring_lead, {}},
        {"text ends with -|", zero_lead, cat("/a 3 -|", tail),
         PackResult::bad_charstring_lead, {}},
        // The scan limit is just past the LF written after the kept text; a
        // charstring may end exactly there and then takes that LF with it.
        {"charstring ends at the limit", zero_lead, cat("/a 4 -| abc", tail), PackResult::ok,
         cat("/a 4 -| ", cs_decrypt("abc\n"))},
        {"charstring one past the limit", zero_lead, cat("/a 5 -| abc", tail),
         PackResult::bad_charstring_lead, {}},
        // The walk starts after the lead bytes, so their digits do not count
        // and neither does a lead made with them.
        {"digits in the lead bytes", bytes("0002"), cat(" -| ab", tail), PackResult::ok,
         bytes(" -| ab\n")},
        {"bad lead inside the lead bytes", bytes("3 -|"), cat("xyz", tail), PackResult::ok,
         bytes("xyz\n")},
    };
    for (const EexecCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The lead bytes differ in the last two cases only. Were they part of the walk, "0002"
        // would make the following lead decrypt two bytes, and "3 -|" followed by "x" would be
        // reported as a bad lead.
        Packed r = reduce(qxf::reduce_eexec_block,
                          fixture::encrypt(cat(c.lead, c.text), fixture::eexec_key));
        EXPECT_EQ(int(r.status), int(c.status));
        EXPECT_EQ(show(r.body), show(c.out));
    }
}

// ---- pack_font ----------------------------------------------------------

// minimal_font()'s cleartext without its final LF.
std::string cleartext_kept()
{
    // The LF goes because the packer trims whitespace before the switch and then writes "\ne\n"
    // itself; keeping it here would make the expected text one LF too long.
    std::string text = fixture::minimal_font().cleartext;
    text.pop_back();
    return text;
}

// The record body of minimal_font(): -| charstrings in plain form.
Bytes minimal_body() { return cat(cleartext_kept(), "\ne\n", fixture::minimal_eexec_text(" -| ", false)); }

// Packs the same font twice, with the two names for the charstring lead. Only " -| " is
// recognised, so the first body holds plain charstrings and the second holds the text exactly as
// the font had it.
TEST(PackFont, StandardFonts)
{
    fixture::Font font = fixture::minimal_font();
    Packed r = pack(fixture::pfb(font));
    ASSERT_EQ(int(r.status), int(PackResult::ok));
    EXPECT_EQ(show(r.body), show(minimal_body()));

    // The fixture's plain charstrings must really have been encrypted, or
    // the comparison above proves nothing.
    ASSERT_NE(show(font.eexec_text), show(fixture::minimal_eexec_text(" -| ", false)));

    // Only the eexec text is replaced; cleartext, closing lines and trailer stay those of the
    // first font, so any difference in the result comes from the charstring lead.
    font.eexec_text = fixture::minimal_eexec_text(" RD ");
    r = pack(fixture::pfb(font));
    ASSERT_EQ(int(r.status), int(PackResult::ok));
    // RD charstrings are not the packer's: they stay encrypted.
    EXPECT_EQ(show(r.body), show(cat(cleartext_kept(), "\ne\n", font.eexec_text)));
}

// Framing that the packer drops in any accepted form: every variant must
// give exactly the record of the fixed form.
TEST(PackFont, FramingVariantsGiveTheSameBody)
{
    using Edit = std::function<void(fixture::Font&)>;
    const struct {
        const char* name;
        // Changes one part of a font in place before it is turned into a file.
        Edit edit;
    } cases[] = {
        {"random lead bytes", [](fixture::Font& f) { f.lead = {0xde, 0xad, 0xbe, 0xef}; }},
        {"switch spacing",
         [](fixture::Font& f) { f.eexec_switch = "\r\n  currentfile\teexec\r\n\r\n"; }},
        {"glued switch", [](fixture::Font& f) {
             // Removes the LF that ends the cleartext so that the switch follows the last word
             // directly. The expected body is unaffected, since that LF would have been trimmed
             // anyway.
             f.cleartext.pop_back();
             f.eexec_switch = "currentfileeexec";
         }},
        {"dup /FontName", [](fixture::Font& f) {
             f.closing = "dup /FontName get exch definefont pop\nmark currentfile closefile\n";
         }},
        {"line break in first line", [](fixture::Font& f) {
             f.closing = "dup /FontName get exch\ndefinefont pop\nmark currentfile closefile\n";
         }},
        {"CR line ends", [](fixture::Font& f) {
             f.closing = "\rdup/FontName get exch definefont pop\rmark currentfile closefile\r";
         }},
        {"popmark", [](fixture::Font& f) {
             // No whitespace between pop and mark and none at the end: both lines are still found,
             // because the keywords themselves mark where one line stops and the other starts.
             f.closing = "dup/FontName get exch definefont popmark currentfile closefile";
         }},
        {"trailer after LF",
         [](fixture::Font& f) { f.trailer = bytes("\n" + fixture::standard_trailer()); }},
        {"trailer after CR",
         [](fixture::Font& f) { f.trailer = bytes("\r" + fixture::standard_trailer()); }},
        {"trailer with restore",
         [](fixture::Font& f) { f.trailer = bytes(fixture::standard_trailer() + "{restore}if"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh font for each case, so that one edit does not carry over into the next.
        fixture::Font font = fixture::minimal_font();
        c.edit(font);
        Packed r = pack(fixture::pfb(font));
        ASSERT_EQ(int(r.status), int(PackResult::ok));
        EXPECT_EQ(show(r.body), show(minimal_body()));
    }
}

// A block header is the byte 128, a type and a four-byte length, low byte first; the end block is
// only the marker and type 3. The walk sends type 1 to the plain reduction and type 2 to the eexec
// reduction, in whatever order they come, and joins the outputs. It succeeds only on reaching an
// end block and ignores what follows it, even a header of type 9.
TEST(PackFont, BlockWalk)
{
    const fixture::Font font = fixture::minimal_font();
    // Cleartext and switch share one ASCII block, as the packer looks for the switch at the end of
    // the block it is given.
    const Bytes plain_block = fixture::block(1, bytes(font.cleartext + font.eexec_switch));
    const Bytes eexec_block = fixture::block(2, fixture::eexec_data(font));
    const Bytes trailer_block = fixture::block(1, font.trailer);
    const Bytes plain_part = bytes(cleartext_kept() + "\ne\n");
    const Bytes eexec_part = fixture::minimal_eexec_text(" -| ", false);
    const Bytes end = fixture::end_block();
    // Makes a header without data, so that a case can claim a length the input does not have. With
    // 0xFFFFFFFA, adding the 6 header bytes gives exactly 2^32, a sum that would wrap to 0 in 32
    // bits and look as if it fitted.
    auto header = [](std::uint8_t type, std::uint32_t length) {
        return fixture::block_header(type, length);
    };
    // A cleartext piece that does not end with the switch.
    const Bytes bare_block = fixture::block(1, bytes("%!PS-AdobeFont-1.0: Fixture\n"));
    // The eexec text split over two binary blocks, each encrypted afresh.
    const Bytes all = cat(font.lead, font.eexec_text, font.closing);
    // Cuts the text in the middle, so the closefile line, which ends the whole, cannot end the
    // first half.
    const std::size_t half = all.size() / 2;
    // Only the first half is put into a block. The walk already fails there with no_closefile,
    // because each binary block has to carry its own closing lines.
    const Bytes split_first = fixture::block(
        2, fixture::encrypt(Bytes(all.begin(), all.begin() + std::ptrdiff_t(half)),
                            fixture::eexec_key));

    const struct {
        const char* name;
        Bytes file;
        PackResult status;
        Bytes body;
    } cases[] = {
        {"empty input", {}, PackResult::bad_block_header, {}},
        {"marker alone", {128}, PackResult::bad_block_header, {}},
        {"wrong marker", {0, 3}, PackResult::bad_block_header, {}},
        {"end block alone", end, PackResult::ok, {}},
        {"bytes after the end block ignored", cat(end, "garbage", Bytes{128}), PackResult::ok,
         {}},
        {"block type 0", cat(header(0, 0), end), PackResult::bad_block_header, {}},
        {"block type 4", cat(header(4, 0), end), PackResult::bad_block_header, {}},
        {"header cut short", Bytes{128, 1, 0, 0, 0}, PackResult::bad_block_header, {}},
        {"no end block", cat(plain_block, eexec_block, trailer_block),
         PackResult::bad_block_header, {}},
        {"truncated end block", cat(plain_block, eexec_block, trailer_block, Bytes{128}),
         PackResult::bad_block_header, {}},
        {"length past the input", cat(header(1, 10), "12345"), PackResult::eof_within_block,
         {}},
        {"length one past the input", cat(header(1, 7), "12345", Bytes{128}),
         PackResult::eof_within_block, {}},
        {"length near 2^32", cat(header(2, 0xFFFFFFFA), end), PackResult::eof_within_block,
         {}},
        {"length 2^32 - 1", cat(header(1, 0xFFFFFFFF), end), PackResult::eof_within_block, {}},
        {"standard font", cat(plain_block, eexec_block, trailer_block, end), PackResult::ok,
         cat(plain_part, eexec_part)},
        {"end right after the first block",
         cat(plain_block, end, "anything", header(9, 0)), PackResult::ok, plain_part},
        {"binary block first", cat(eexec_block, plain_block, end), PackResult::ok,
         cat(eexec_part, plain_part)},
        {"two fonts before one end block",
         cat(plain_block, eexec_block, trailer_block, plain_block, eexec_block, end),
         PackResult::ok, cat(plain_part, eexec_part, plain_part, eexec_part)},
        {"cleartext over two switching blocks", cat(plain_block, plain_block, end),
         PackResult::ok, cat(plain_part, plain_part)},
        {"cleartext piece without switch", cat(bare_block, plain_block, eexec_block, end),
         PackResult::no_eexec_switch, {}},
        {"eexec text over two blocks", cat(plain_block, split_first, end),
         PackResult::no_closefile, {}},
        {"failure in a later block",
         cat(plain_block, eexec_block, fixture::block(2, Bytes(31, 0)), end),
         PackResult::eexec_too_short, {}},
        {"empty ASCII block", cat(fixture::block(1, {}), end), PackResult::no_eexec_switch, {}},
        {"empty binary block", cat(fixture::block(2, {}), end), PackResult::eexec_too_short,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure in a late block gives an empty body here even though earlier blocks were
        // reduced: the helper passes on no partial output.
        Packed r = pack(c.file);
        EXPECT_EQ(int(r.status), int(c.status));
        EXPECT_EQ(show(r.body), show(c.body));
    }
}

// Errors found inside a block must come out of pack_font unchanged, rather than as an error of the
// block walk. The framing of these files is intact, so the status can only stem from the
// reductions.
TEST(PackFont, FailuresFromTheReductions)
{
    using Edit = std::function<void(fixture::Font&)>;
    const struct {
        const char* name;
        Edit edit;
        PackResult status;
    } cases[] = {
        {"trailer after form feed",
         [](fixture::Font& f) { f.trailer = bytes("\f" + fixture::standard_trailer()); },
         PackResult::no_eexec_switch},
        {"no switch", [](fixture::Font& f) { f.eexec_switch = "\n"; },
         PackResult::no_eexec_switch},
        {"no closefile",
         [](fixture::Font& f) { f.closing = "dup/FontName get exch definefont pop\n"; },
         PackResult::no_closefile},
        {"extra pop", [](fixture::Font& f) {
             f.closing = "dup/FontName get exch definefont pop pop\nmark currentfile closefile\n";
         },
         PackResult::no_definefont},
        {"bad lead in a charstring", [](fixture::Font& f) {
             // The SPACE after "-|" is missing, so "x" stands where the lead has to end. The
             // charstrings before it are well formed, which shows that the walk goes on through
             // the whole text.
             f.eexec_text = cat(f.eexec_text, "/b 2 -|xy\n");
         },
         PackResult::bad_charstring_lead},
        {"hostile charstring length", [](fixture::Font& f) {
             // 4000000000 is below 2^32 = 4294967296, so it is not reduced by wrapping and stays
             // far larger than the text that is left.
             f.eexec_text = cat(f.eexec_text, "/b 4000000000 -| xy\n");
         },
         PackResult::bad_charstring_lead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::Font font = fixture::minimal_font();
        c.edit(font);
        EXPECT_EQ(int(pack(fixture::pfb(font)).status), int(c.status));
    }
}

// ---- rebuild_pfb --------------------------------------------------------

// The four blocks of a rebuilt file, checked for layout and taken apart.
struct Blocks {
    Bytes plain;   // data of block 1
    // Still begins with the four lead bytes; expected values have to include them.
    Bytes eexec;   // data of block 2, decrypted
};

// Reads the file from front to back with one shared position, so the calls to take must follow the
// order of the blocks: ASCII, binary, ASCII, then the end block. Trailer and end block are checked
// here and not returned. The trailer is a parameter because it depends on the cleartext.
Blocks split_rebuilt(const Bytes& file, const std::string& trailer = fixture::standard_trailer())
{
    Blocks out;
    std::size_t at = 0;
    auto take = [&](std::uint8_t type) {
        // An EXPECT records the failure but carries on, and an ASSERT cannot be used in a function
        // that returns a value. The explicit test after it is what keeps a short file from being
        // read past its end.
        EXPECT_LE(at + 6, file.size());
        if (at + 6 > file.size())
            return Bytes{};
        EXPECT_EQ(file[at], 128);
        EXPECT_EQ(file[at + 1], type);
        // The length is stored low byte first: 51 bytes, a plain part of 32 and the 19 of the
        // switch, are stored as 51, 0, 0, 0. The top byte is widened before its shift because a
        // value of 128 or more shifted by 24 does not fit in an int.
        std::size_t n = file[at + 2] | file[at + 3] << 8 | file[at + 4] << 16 |
                        std::size_t(file[at + 5]) << 24;
        at += 6;
        EXPECT_LE(at + n, file.size());
        if (at + n > file.size())
            return Bytes{};
        Bytes data(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + n));
        at += n;
        return data;
    };
    out.plain = take(1);
    out.eexec = fixture::decrypt(take(2), fixture::eexec_key);
    EXPECT_EQ(fixture::text(take(1)), trailer);
    // Everything left after the third block has to be the end block and nothing else, so surplus
    // bytes at the end of the file fail as well.
    EXPECT_EQ(show(Bytes(file.begin() + std::ptrdiff_t(std::min(at, file.size())), file.end())),
              show(fixture::end_block()));
    return out;
}

// 24 bytes of header line, 7 of "p" and an "x" make 32, the shortest plain part the rebuild
// accepts. Dropping one byte, as a rejected case does, turns it into plain_too_short.
const std::string plain32 = "%!PS-AdobeFont-1.0: F 1\n" + std::string(7, 'p') + "x";

// The body is cut at the first "\ne\n". Block 1 is the text before it plus "\ncurrentfile
// eexec\n"; block 2 is four zero bytes, the text after it with its " -| " charstrings encrypted,
// and the closing lines. No LF is supplied: a text ending in "noaccess put" runs straight into
// "dup/FontName". Charstring data is stepped over, so a " -| " inside it does not start another
// charstring.
TEST(RebuildPfb, Layout)
{
    // Guards the constant: the cases that cut it with substr(0, 31) or call it 32 bytes long
    // depend on this length.
    ASSERT_EQ(plain32.size(), 32u);
    const std::string xyz = "xyz";
    const struct {
        const char* name;
        Bytes body;
        std::string plain;  // block 1 up to "currentfile eexec\n"
        Bytes eexec;        // block 2 decrypted, after the lead bytes
    } cases[] = {
        {"plain part of 32 bytes", bytes(plain32 + "\ne\nabc\n"), plain32,
         bytes("abc\n" + closing)},
        {"empty eexec part", bytes(plain32 + "\ne\n"), plain32, bytes(closing)},
        {"eexec part without final LF", bytes(plain32 + "\ne\nnoaccess put"), plain32,
         bytes("noaccess put" + closing)},
        {"first marker wins", bytes(plain32 + "\ne\nabc\ne\ndef\n"), plain32,
         bytes("abc\ne\ndef\n" + closing)},
        {"line e inside cleartext", bytes(plain32 + "\ne\n" + plain32 + "\ne\nabc\n"), plain32,
         bytes(plain32 + "\ne\nabc\n" + closing)},
        {"marker needs both LFs", bytes(plain32 + "\ne " + plain32 + "e\n\ne\nabc"),
         plain32 + "\ne " + plain32 + "e\n", bytes("abc" + closing)},
        {"-| charstring encrypted", bytes(plain32 + "\ne\n/a 3 -| xyz |-\n"), plain32,
         cat("/a 3 -| ", cs_encrypt(xyz), " |-\n", closing)},
        {"RD charstring untouched", bytes(plain32 + "\ne\n/a 3 RD xyz ND\n"), plain32,
         bytes("/a 3 RD xyz ND\n" + closing)},
        {"charstring ends the body", bytes(plain32 + "\ne\n/a 3 -| xyz"), plain32,
         cat("/a 3 -| ", cs_encrypt(xyz), closing)},
        {"lead bytes inside the charstring",
         bytes(plain32 + "\ne\n/a 4 -|  -| \n"), plain32,
         cat("/a 4 -| ", cs_encrypt(" -| "), "\n", closing)},
        {"scan starts after the marker: plain digits do not count",
         bytes(plain32.substr(0, 31) + "3\ne\n -| xyz"), plain32.substr(0, 31) + "3",
         bytes(" -| xyz" + closing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuilt r = rebuild(c.body);
        ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
        Blocks b = split_rebuilt(r.file);
        EXPECT_EQ(fixture::text(b.plain), c.plain + "\ncurrentfile eexec\n");
        EXPECT_EQ(show(b.eexec), show(cat(zero_lead, c.eexec)));
    }
    // An empty eexec part gives the 68-byte block of lead bytes and closing
    // lines.
    Rebuilt r = rebuild(bytes(plain32 + "\ne\n"));
    ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
    // Three block headers of 6 bytes, the plain part with its 19-byte switch, the 4 + 64 bytes of
    // the eexec block, the 532-byte trailer and the 2-byte end block: 671 bytes in total.
    EXPECT_EQ(r.file.size(), 6 + 32 + 19 + 6 + 68 + 6 + 532 + 2u);
}

// A cleartext that opens a save when the font is loaded again gets a trailer
// that closes it; only those exact bytes, and only in the plain part, count.
TEST(RebuildPfb, TrailerClosesConditionalSave)
{
    // When run, this leaves either a save object and true, or just false, on the stack. The
    // "{restore}if" after the trailer consumes exactly that, so it must be present when this text
    // is and absent otherwise.
    const std::string opener = "{save true}{false}ifelse";
    // Contains "ifelse" and "{pop false}" without the opener itself, so a search for less than the
    // exact bytes would wrongly pick the restoring trailer in the case without an opener.
    const std::string plain = plain32 + "\nFontDirectory/F known{/F findfont dup/UniqueID known"
                                        "{dup/UniqueID get 1 eq exch/FontType get 1 eq and}"
                                        "{pop false}ifelse\n";
    const std::string restoring = fixture::standard_trailer() + "{restore}if\n";
    const struct {
        const char* name;
        std::string body;
        std::string trailer;
    } cases[] = {
        {"opener in the plain part", plain + opener + "}{false}ifelse\n/F 1 def\ne\nabc\n",
         restoring},
        {"opener ends the plain part", plain + opener + "\ne\nabc\n", restoring},
        {"opener starts the plain part", opener + plain + "\ne\n", restoring},
        {"no opener", plain + "\ne\nabc\n", fixture::standard_trailer()},
        {"opener with other spacing", plain + "{save true} {false} ifelse\ne\nabc\n",
         fixture::standard_trailer()},
        {"opener cut by the marker", plain + "{save true}{false}ife\ne\nlse\n",
         fixture::standard_trailer()},
        {"opener in the eexec part only", plain + "\ne\n" + opener + "\n",
         fixture::standard_trailer()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuilt r = rebuild(bytes(c.body));
        ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
        // The expected parts are cut out of the body by an ordinary search: block 1 ends at m, and
        // m + 3 skips the three marker bytes. The case with the opener cut in two has "ife" before
        // the marker and "lse" after it, so neither part holds the full text.
        std::size_t m = c.body.find("\ne\n");
        Blocks b = split_rebuilt(r.file, c.trailer);
        EXPECT_EQ(fixture::text(b.plain), c.body.substr(0, m) + "\ncurrentfile eexec\n");
        EXPECT_EQ(show(b.eexec), show(cat(zero_lead, c.body.substr(m + 3), closing)));
    }
}

// The marker at every offset from the start of the body and from its end,
// after near misses ("\ne ", "\nf\n", " e\n"): the first one is where the
// plain part ends, and a body whose only marker would need the bytes after
// it has an incomplete plain part.
TEST(RebuildPfb, MarkerAtEveryOffset)
{
    // None of these contains the full marker, nor completes one with the "x" that follows it in
    // the plain part. A search that tests only some of the three bytes would stop at one of them.
    const std::string misses[] = {"", "\ne ", "\nf\n", " e\n", "\n\ne", "e\n\n"};
    // Counts the bodies that were really rebuilt, so that the test cannot pass on rejected bodies
    // alone.
    int rebuilt = 0;
    // Starts below the 32-byte minimum, so lengths 30 and 31 exercise plain_too_short, and goes
    // far enough for the marker to fall at many different positions within a block of bytes read
    // at once.
    for (std::size_t before = 30; before < 90; ++before)
        for (const std::string& miss : misses)
            for (const std::string& tail : {std::string(), std::string("\ne\nabc\n"),
                                            std::string("\ne"), std::string("\n")}) {
                std::string plain = std::string(before, 'x');
                // Overwrites as many "x" as the near miss is long, so the plain part keeps its
                // length and the marker of the second tail stays at offset "before".
                plain.replace(before / 2, miss.size(), miss);
                std::string body = plain + tail;
                SCOPED_TRACE(::testing::PrintToString(body));
                // The plain search serves as the reference for where the marker is; the rebuild
                // must find the same place.
                std::size_t m = body.find("\ne\n");
                Rebuilt r = rebuild(bytes(body));
                if (m == std::string::npos) {
                    EXPECT_EQ(int(r.status), int(UnpackStatus::incomplete_plain));
                } else if (m < qxf::min_plain_length) {
                    // For example, 31 bytes before the marker put m at 31, one below the minimum.
                    // The marker exists, so the status is not incomplete_plain.
                    EXPECT_EQ(int(r.status), int(UnpackStatus::plain_too_short));
                } else {
                    ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
                    Blocks b = split_rebuilt(r.file);
                    EXPECT_EQ(fixture::text(b.plain), body.substr(0, m) + "\ncurrentfile eexec\n");
                    EXPECT_EQ(show(b.eexec), show(cat(zero_lead, body.substr(m + 3), closing)));
                    ++rebuilt;
                }
            }
    // Only the tail holding a full marker can be rebuilt: 60 lengths times 6 near misses is 360,
    // less the 12 with lengths 30 and 31, which leaves 348.
    EXPECT_GT(rebuilt, 300);
}

// A missing marker is reported before any length is judged, so an empty body is incomplete_plain
// and not plain_too_short. In the eexec part a length is held against what remains of the body:
// "/a 4 -| xyz" has 3 bytes left for 4 and is refused.
TEST(RebuildPfb, RejectedBodies)
{
    const struct {
        const char* name;
        Bytes body;
        UnpackStatus status;
    } cases[] = {
        {"empty body", {}, UnpackStatus::incomplete_plain},
        {"no marker", bytes(plain32 + "\nabc\n"), UnpackStatus::incomplete_plain},
        {"marker cut at the end", bytes(plain32 + "\ne"), UnpackStatus::incomplete_plain},
        {"plain part of 31 bytes", bytes(plain32.substr(1) + "\ne\nabc\n"),
         UnpackStatus::plain_too_short},
        {"marker first", bytes("\ne\n" + plain32), UnpackStatus::plain_too_short},
        {"bad lead", bytes(plain32 + "\ne\n/a 3 -|xyz\n"), UnpackStatus::bad_charstring_lead},
        {"bad lead after a good one", bytes(plain32 + "\ne\n/a 1 -| x\n/b 1 -|-y\n"),
         UnpackStatus::bad_charstring_lead},
        {"length past the body", bytes(plain32 + "\ne\n/a 4 -| xyz"),
         UnpackStatus::bad_charstring_lead},
        {"hostile length", bytes(plain32 + "\ne\n/a 4294967295 -| xyz"),
         UnpackStatus::bad_charstring_lead},
        // The sentinel's SPACE would complete this lead; its data would
        // start past the body.
        {"body ends with -|", bytes(plain32 + "\ne\nabc -|"),
         UnpackStatus::bad_charstring_lead},
        {"body ends with 0 -|", bytes(plain32 + "\ne\nabc 0 -|"),
         UnpackStatus::bad_charstring_lead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The helper also runs the check and the two-step rebuild on each body, so all three have
        // to reject it with the same status.
        EXPECT_EQ(int(rebuild(c.body).status), int(c.status));
    }
}

// ---- round trip ---------------------------------------------------------

fixture::Font rd_font()
{
    // Its charstrings pass through both directions as encrypted bytes, since neither the packer
    // nor the rebuild recognises this lead.
    fixture::Font f = fixture::minimal_font();
    f.eexec_text = fixture::minimal_eexec_text(" RD ");
    return f;
}

// These fonts already have the lead bytes, switch, closing lines and trailer that the rebuild
// writes, so nothing that the packer drops is lost and the whole file can be compared.
TEST(RoundTrip, FixedFormFontsComeBackByteForByte)
{
    fixture::Font tiny = fixture::minimal_font();
    // A single charstring of one byte: the smallest length that still has something to decrypt and
    // encrypt again.
    tiny.eexec_text = cat("/a 1 -| ", cs_encrypt("z"), "\n");
    const fixture::Font fonts[] = {fixture::minimal_font(), rd_font(), tiny};
    for (const fixture::Font& font : fonts) {
        // The fonts carry no label, so the start of the eexec text tells them apart in a failure
        // message.
        SCOPED_TRACE(fixture::text(font.eexec_text).substr(0, 40));
        const Bytes original = fixture::pfb(font);
        Packed p = pack(original);
        ASSERT_EQ(int(p.status), int(PackResult::ok));
        Rebuilt r = rebuild(p.body);
        ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
        EXPECT_EQ(show(r.file), show(original));
    }
}

// Varies every part that the packer normalises at once. The original spelling cannot come back, so
// the promise tested is weaker: one round trip reaches the fixed form, and packing that form gives
// the same body again.
TEST(RoundTrip, NormalisedFontsReachAFixedPoint)
{
    fixture::Font font = fixture::minimal_font();
    font.lead = {0x11, 0x22, 0x33, 0x44};
    font.eexec_switch = "\r\ncurrentfile  eexec\r\n";
    // Extra whitespace at the end of the text, which the packer trims together with whatever
    // stands before the closing lines.
    font.eexec_text = cat(font.eexec_text, "\t \r\n");
    font.closing = "dup /FontName get exch definefont pop\r\nmark currentfile closefile\r\n";
    // The "{restore}if" is dropped with the rest of the trailer. The rebuild decides on it from
    // the cleartext alone, and this font has no conditional save there, so the plain standard
    // trailer comes back.
    font.trailer = bytes("\n" + fixture::standard_trailer() + "{restore}if\n");

    Packed p = pack(fixture::pfb(font));
    ASSERT_EQ(int(p.status), int(PackResult::ok));
    Rebuilt r = rebuild(p.body);
    ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
    // Every normalisation undone gives the fixed-form font.
    EXPECT_EQ(show(r.file), show(fixture::pfb(fixture::minimal_font())));

    // Packs the rebuilt file and not the original, to show that the body no longer changes.
    Packed again = pack(r.file);
    ASSERT_EQ(int(again.status), int(PackResult::ok));
    EXPECT_EQ(show(again.body), show(p.body));
}

// The lead bytes are random cipher material: whatever they decrypt to must
// not take part in finding charstrings, or the unpacker, which never sees
// them, would find different ones and damage the font.
TEST(RoundTrip, LeadBytesNeverJoinTheCharstringWalk)
{
    struct Case {
        const char* label;
        Bytes lead;
        Bytes eexec_text;
    };
    // Each lead would alter the walk if it took part. "  12" before "3 -| " would make the length
    // 123 instead of 3; "xx 2" would give a length to a lead that has none; "x -|" followed by "x"
    // would be a bad lead and make packing fail.
    const Case cases[] = {
        {"lead digits before a number", bytes("  12"), cat("3 -| ", cs_encrypt("abc"), "\n")},
        {"lead digits before a lead", bytes("xx 2"), cat(" -| ", cs_encrypt("ab"), "\n")},
        {"a lead inside the lead bytes", bytes("x -|"), cat("x/a 2 -| ", cs_encrypt("ab"), "\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixture::Font font = fixture::minimal_font();
        font.lead = c.lead;
        font.eexec_text = c.eexec_text;
        Packed p = pack(fixture::pfb(font));
        ASSERT_EQ(int(p.status), int(PackResult::ok));
        Rebuilt r = rebuild(p.body);
        ASSERT_EQ(int(r.status), int(UnpackStatus::ok));
        // The original lead bytes are not stored in the body, so the rebuilt file must equal the
        // font with zeros in their place and be the same in all other bytes.
        fixture::Font fixed = font;
        fixed.lead = {0, 0, 0, 0};
        EXPECT_EQ(show(r.file), show(fixture::pfb(fixed)));
    }
}

}  // namespace

namespace {

using qxf::unpack::Failure;

// The paths a listing books fail where unpacking them one after another
// into an empty folder fails: where no file can stand, or where an earlier
// path's file and a later one's folder (or the other way round) meet, as
// the file system sees the path, empty and "." components dropped.
TEST(PathBook, FailsWhereUnpackingIntoAnEmptyFolderFails)
{
    const Failure ok = Failure::none;
    const Failure cannot = Failure::cannot_rewrite;
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, Failure>> paths;  // in stream order
    };
    // The order within a case matters, as each path is judged against the ones booked before it:
    // "a" then "a/b" fails because "a" is a file, "a/b" then "a" because it is a folder. Booking
    // the same file twice is fine. After the refused "a", "a/c" must still succeed, so a refusal
    // may not turn the folder into a file.
    const std::vector<Case> cases = {
        {"empty", {{"", cannot}}},
        {"a dot", {{".", cannot}}},
        {"dot components only", {{"./.", cannot}}},
        {"ending in a slash", {{"a/", cannot}, {"a/b/", cannot}}},
        {"ending in a dot", {{"a/.", cannot}}},
        {"ordinary names with dots", {{"..a", ok}, {"a..", ok}, {".../x", ok}, {".x/.y", ok}}},
        {"the same file again", {{"a/b", ok}, {"a//b", ok}, {"./a/./b", ok}}},
        {"siblings", {{"a/b", ok}, {"a/c", ok}, {"a/d/e", ok}, {"a/d/f", ok}}},
        {"a file, then a folder of that name", {{"a", ok}, {"a/b", cannot}}},
        {"the same, spelled otherwise", {{"./a", ok}, {"a//b/c", cannot}}},
        {"a deep file in the way", {{"a/b/c", ok}, {"a/b/c/d/e", cannot}}},
        {"a folder, then a file of that name", {{"a/b", ok}, {"a", cannot}}},
        {"a deep folder in the way", {{"a/b/c/d", ok}, {"a/./b//c", cannot}}},
        {"a refused path leaves nothing behind", {{"a/b", ok}, {"a", cannot}, {"a/c", ok}}},
        {"a name that is a prefix but no component", {{"ab", ok}, {"a/b", ok}, {"abc/d", ok}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new book for each case stands for the empty folder; reusing one would let paths of one
        // case collide with those of the next.
        qxf::unpack::PathBook book;
        for (const auto& [path, status] : c.paths)
            EXPECT_EQ(qxf::unpack::book_path(book, path), status) << path;
        qxf::unpack::free_path_book(book);
    }
}

// The book grows far past its first size and still knows every path,
// whatever its hash key: the key moves components between slots, never
// changes an answer.
TEST(PathBook, ManyPathsUnderAnyKey)
{
    qxf::unpack::PathBook drawn;
    qxf::unpack::path_book_key(drawn);
    // The two extreme keys and a drawn one. All must give the same answers, so a key may affect
    // only where components are stored.
    const std::pair<std::uint64_t, std::uint64_t> keys[] = {
        {0, 0}, {~0ull, ~0ull}, {drawn.key[0], drawn.key[1]}};
    for (const auto& [k0, k1] : keys) {
        SCOPED_TRACE(k0);
        qxf::unpack::PathBook book;
        book.key[0] = k0;
        book.key[1] = k1;
        // Marks the key as already set; otherwise the book would draw its own before the first
        // path and the chosen key would not be tested.
        book.keyed = true;
        const int n = 3000;
        // Each path brings two new components, a folder and a file in it. The "f" under each
        // folder is a component of its own even though the names are equal.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(qxf::unpack::book_path(book, ("d" + std::to_string(i) + "/f").c_str()),
                      Failure::none);
        // Asks about each pair again once the book has reached its full size: the folder cannot
        // become a file, the file cannot become a folder, and the same file is accepted once more.
        // An entry lost or misplaced during growth would change one of these answers.
        for (int i = 0; i < n; ++i) {
            const std::string d = "d" + std::to_string(i);
            EXPECT_EQ(qxf::unpack::book_path(book, d.c_str()), Failure::cannot_rewrite) << d;
            EXPECT_EQ(qxf::unpack::book_path(book, (d + "/f/x").c_str()), Failure::cannot_rewrite)
                << d;
            EXPECT_EQ(qxf::unpack::book_path(book, (d + "/f").c_str()), Failure::none) << d;
        }
        // 3000 folders and 3000 files make 6000. The refused and repeated paths of the second loop
        // must not have added any.
        EXPECT_EQ(book.count, 2u * n);
        qxf::unpack::free_path_book(book);
    }
    // Two runs draw different keys.
    qxf::unpack::PathBook again;
    qxf::unpack::path_book_key(again);
    // Fails only if both halves of the key agree; one equal half is allowed.
    EXPECT_FALSE(again.key[0] == drawn.key[0] && again.key[1] == drawn.key[1]);
}

// Where a stream's names sit is the key's doing: a book draws its own key
// before its first path, and the same paths under two keys fill other
// slots, so that no stream can aim its names at one slot.
TEST(PathBook, KeyPlacesTheComponents)
{
    // Books the same 40 one-component paths into the given book and returns where they landed.
    // Since the paths and their order are fixed, two results can differ only through the key.
    auto layout = [](qxf::unpack::PathBook& book) {
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(qxf::unpack::book_path(book, ("f" + std::to_string(i)).c_str()),
                      Failure::none);
        // Copied out before the book is freed, because the slots belong to the book and cannot be
        // read afterwards.
        std::vector<std::uint32_t> slots(book.slots, book.slots + book.slot_count);
        qxf::unpack::free_path_book(book);
        return slots;
    };
    // Neither is marked as keyed, so each draws a key of its own when its first path is booked.
    qxf::unpack::PathBook first, second;
    const std::vector<std::uint32_t> drawn = layout(first);
    EXPECT_NE(drawn, layout(second));
    qxf::unpack::PathBook zero, other;
    // Keeps both books from drawing a key, so their layouts depend on the values set here and can
    // be compared without chance.
    zero.keyed = other.keyed = true;
    // The two keys differ in a single bit of the second half, which shows that this half also
    // takes part in placing the components.
    other.key[1] = 1;
    EXPECT_NE(layout(zero), layout(other));
    EXPECT_NE(drawn, layout(zero)) << "the drawn key is the zero key";
}

}  // namespace
