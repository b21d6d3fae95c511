// SPDX-License-Identifier: MIT
// Compact records: the token a font names its reading procedure by, the
// packer's decryption of the charstrings it leads, the compact header, and
// the unpacker's way back to the plain body. Expected bodies come from the
// fixture's own cipher and from packing fonts whose charstrings the fixture
// left in plain form, never from the product's walk.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pack.h"
#include "pfb_fixture.h"
#include "rebuilt_file.h"
#include "record.h"
#include "unpack.h"

namespace {

using fixture::Bytes;
using fixture::file_of;
using fixture::bytes;
using fixture::cat;
using qxf::UnpackStatus;

// Appended straight after a name, this makes a full definition such as "/RD{string currentfile
// exch readstring pop}". The brace touches the name, while the four gaps between words are the
// whitespace the search insists on.
const std::string reads = "{string currentfile exch readstring pop}";

// Folds the finder's bool and its out parameter into one optional, so a table row can compare "not
// found" and "found this name" with a single check. The name is copied out of the local token
// before it goes away.
std::optional<std::string> token_of(const std::string& text)
{
    qxf::CharstringToken token;
    if (!qxf::find_charstring_token(reinterpret_cast<const qxf::byte*>(text.data()), text.size(),
                                    token))
        return std::nullopt;
    return std::string(token.view());
}

TEST(CharstringToken, FirstDefinitionOfTheReadingProcedure)
{
    // The two lengths sit on either side of the longest name a token may have: 32 bytes is still
    // found, 33 is not, and the longer name is not cut to fit.
    const std::string name32(32, 'x'), name33(33, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> token;
    } cases[] = {
        {"found", "/Private 8 dict\n/RD" + reads + "executeonly def", "RD"},
        {"spaced", "/RD \t{\r\n string  currentfile\texch\nreadstring \tpop \n} def", "RD"},
        {"the format's own", "/-|" + reads + " def", "-|"},
        {"other name", "/readit" + reads, "readit"},
        {"32 bytes", "/" + name32 + reads, name32},
        {"33 bytes", "/" + name33 + reads, std::nullopt},
        {"none", "/ND{noaccess def}executeonly def /lenIV 4 def", std::nullopt},
        {"first match wins", "/-|" + reads + " def /RD" + reads + " def", "-|"},
        {"a failed candidate before", "/RD{noaccess def} /Q" + reads, "Q"},
        {"words run together", "/RD{string currentfileexch readstring pop}", std::nullopt},
        {"another procedure", "/RD{string currentfile exch readhexstring pop}", std::nullopt},
        {"a space before the name", "/ RD" + reads, std::nullopt},
        {"a delimiter in the name", "/R(D" + reads, std::nullopt},
        {"cut short", "/RD{string currentfile exch readstring pop", std::nullopt},
        {"form feed is no whitespace", "/RD{\fstring currentfile exch readstring pop}",
         std::nullopt},
    };
    // The rows differ in where whitespace may stand. Between the words some is required and any
    // mix of SPACE, TAB, CR and LF will do; after the brace and before the closing one it is
    // optional; between the slash and the name it rules the candidate out. A failed candidate does
    // not stop the search, so "/RD{noaccess def} /Q{...}" gives Q.
    for (const Case& c : cases)
        EXPECT_EQ(token_of(c.text), c.token) << c.what;
}

// ---- the packer's compact body --------------------------------------------

Bytes plain_body(const fixture::Font& font)
{
    // pack_font works in place and reports the size of the body through length, so the buffer is
    // cut down to that size afterwards. The check is not fatal: after a failed packing the caller
    // still gets bytes, and its own comparison is then meaningless.
    Bytes file = fixture::pfb(font);
    std::size_t length = 0;
    EXPECT_EQ(qxf::pack_font(file.data(), file.size(), length), qxf::PackResult::ok);
    file.resize(length);
    return file;
}

// With encrypted false the RD charstrings stay in plain form inside an otherwise equal font. The
// packer leaves RD data as it finds it, so the two variants yield the plain body and the body
// expected from compacting.
fixture::Font rd_font(bool encrypted = true)
{
    fixture::Font f = fixture::minimal_font();
    f.eexec_text = fixture::minimal_eexec_text(" RD ", encrypted);
    return f;
}

// Whether compacting body gives want; nullopt: the plain body, unchanged.
void expect_compact(Bytes body, const std::optional<Bytes>& want, const char* what)
{
    // compact_body changes the buffer it is given, so the plain body is copied first. That copy is
    // what a refused compaction must leave behind, even when the refusal comes after some
    // charstrings were good.
    const Bytes plain = body;
    qxf::CharstringToken token;
    bool compacted = qxf::compact_body(body.data(), body.size(), token);
    EXPECT_EQ(compacted, want.has_value()) << what;
    EXPECT_EQ(fixture::text(body), fixture::text(want ? *want : plain)) << what;
    // The token has a meaning here only after success. The one test that expects success uses an
    // RD font, hence the fixed name.
    if (compacted) {
        EXPECT_EQ(token.view(), "RD") << what;
    }
}

TEST(CompactBody, DecryptsTheCharstringsTheTokenLeads)
{
    // A font whose RD charstrings the fixture left in plain form packs to
    // the very body that compacting the real font must give.
    expect_compact(plain_body(rd_font()), plain_body(rd_font(false)), "RD font");
}

TEST(CompactBody, FallsBackToThePlainBody)
{
    // The finder takes the first definition, RD, but the charstrings are led by -|, so there is
    // nothing for that token to decrypt and compacting must report false.
    fixture::Font dash = fixture::minimal_font();  // RD defined first, -| used
    fixture::Font own = rd_font();
    std::string text = fixture::text(own.eexec_text);
    text.replace(text.find("/RD{"), 4, "/QQ{");  // only -| left defined
    own.eexec_text = bytes(text);
    fixture::Font undefined = rd_font();
    text = fixture::text(undefined.eexec_text);
    // Exchanging the brace for a bracket, four characters for four, keeps the text's length and
    // leaves neither name followed by a procedure, so the finder has no token to offer.
    text.replace(text.find("/RD{"), 4, "/RD[");
    text.replace(text.find("/-|{"), 4, "/-|[");
    undefined.eexec_text = bytes(text);
    fixture::Font bad_lead = rd_font();
    // The lead lacks the SPACE after RD. It comes after the font's good RD charstrings, so the
    // case shows that a late failure leaves none of them decrypted.
    bad_lead.eexec_text = cat(bad_lead.eexec_text, "/x 2 RDx\n");
    fixture::Font past_end = rd_font();
    // The number announces 999 bytes where the text has just a few left, so the walk must refuse
    // the length instead of running over the end of the body.
    past_end.eexec_text = cat(past_end.eexec_text, "/x 999 RD ab\n");
    struct Case {
        const char* what;
        fixture::Font font;
    } cases[] = {
        {"defined but unused", dash},
        {"the token is the format's own", own},
        {"no token", undefined},
        {"a bad lead after good ones", bad_lead},
        {"data past the end", past_end},
    };
    for (const Case& c : cases)
        expect_compact(plain_body(c.font), std::nullopt, c.what);
}

// ---- the compact header -----------------------------------------------------

struct Header {
    // Token, name and length are filled in when step is done; for other steps they stay empty and
    // zero, which is what the refused rows expect.
    qxf::HeaderStep step;
    std::string token, name;
    std::uint32_t length = 0;
};

Header read_header(const std::string& in)
{
    qxf::HeaderParse parse;
    qxf::header_begin(parse);
    qxf::HeaderStep step = qxf::HeaderStep::more;
    // Once the text runs out the reader is fed end_of_input, and the loop relies on that drawing
    // an answer other than more. The cast through byte keeps values of 128 and up positive, so
    // they cannot be confused with a negative marker.
    for (std::size_t i = 0; step == qxf::HeaderStep::more; ++i)
        step = qxf::header_feed(parse, i < in.size() ? int(qxf::byte(in[i])) : qxf::end_of_input);
    if (step != qxf::HeaderStep::done)
        return {step, "", "", 0};
    return {step, std::string(parse.header.token.view()), parse.header.name, parse.header.length};
}

TEST(CompactHeader, TokenRules)
{
    using S = qxf::HeaderStep;
    // 32 bytes is the longest token the header takes; the row that adds one more T must be refused
    // as not_qxf, in line with the limit of the token finder.
    const std::string t32(32, 'T');
    struct Case {
        std::string in;
        S step;
        std::string token;
    } cases[] = {
        {"%!qxc RD 12 a.pfb\n", S::done, "RD"},
        {"%!qxc RD   12a.pfb\n", S::done, "RD"},
        {"%!qxc " + t32 + " 12 a.pfb\n", S::done, t32},
        {"%!qxc " + t32 + "T 12 a.pfb\n", S::not_qxf, ""},
        {"%!qxc -| 12 a.pfb\n", S::not_qxf, ""},
        {"%!qxc  12 a.pfb\n", S::not_qxf, ""},
        {"%!qxc R/D 12 a.pfb\n", S::not_qxf, ""},
        {"%!qxc R\tD 12 a.pfb\n", S::not_qxf, ""},
        {std::string("%!qxc R\0D 12 a.pfb\n", 19), S::not_qxf, ""},
        {"%!qxc RD\n12 a.pfb\n", S::not_qxf, ""},
        {"%!qxc RD", S::not_qxf, ""},
        {"%!qxd RD 12 a.pfb\n", S::not_qxf, ""},
        {"%!qxc RD x.pfb\n", S::incomplete_len, ""},
        {"%!qxc RD 12", S::incomplete_name, ""},
    };
    // An error up to the end of the token makes the input not_qxf: a wrong magic, an empty token
    // (two SPACEs), a slash, TAB, NUL or LF in it, or the format's own -|. After the token's SPACE
    // the errors are those of the length and the name. The NUL row gives its size, 19, since a
    // plain literal would stop at the NUL.
    for (const Case& c : cases) {
        Header h = read_header(c.in);
        EXPECT_EQ(h.step, c.step) << ::testing::PrintToString(c.in);
        EXPECT_EQ(h.token, c.token) << ::testing::PrintToString(c.in);
    }
    Header h = read_header("%!qxc RD 12 a.pfb\n");
    EXPECT_EQ(h.length, 12u);
    EXPECT_EQ(h.name, "a.pfb");
    // A plain record's header has no token, and the empty view is how a reader of the parse can
    // tell it from a compact one.
    h = read_header("%!qxf 12 a.pfb\n");
    EXPECT_EQ(h.token, "");
}

TEST(CompactHeader, WrittenAsRead)
{
    // write_header returns the number of bytes written, and the test builds its strings from that
    // count, not from a terminator. With a token the magic is "%!qxc"; without the fourth argument
    // it is "%!qxf" and no token field appears.
    char out[qxf::header_capacity];
    const std::string t32(32, 'T');
    std::size_t n = qxf::write_header(out, "d/a.pfb", 7, t32);
    EXPECT_EQ(std::string(out, n), "%!qxc " + t32 + " 7 d/a.pfb\n");
    Header h = read_header(std::string(out, n));
    EXPECT_EQ(h.token, t32);
    EXPECT_EQ(h.length, 7u);
    EXPECT_EQ(h.name, "d/a.pfb");
    n = qxf::write_header(out, "a.pfb", 7);
    EXPECT_EQ(std::string(out, n), "%!qxf 7 a.pfb\n");
}

// ---- the way back -------------------------------------------------------------

struct Expanded {
    // The body is filled in for status ok and is empty otherwise, so a half-expanded buffer is
    // never compared by mistake.
    UnpackStatus status;
    Bytes body;
};

Expanded expand(const Bytes& compact, std::string_view token = "RD")
{
    Bytes buffer = compact;
    // The call needs body_spare writable bytes past the body. Filling them with 0xA5 instead of
    // zeros shows that the result does not hang on what the spare room held before.
    buffer.resize(compact.size() + qxf::body_spare, 0xA5);
    UnpackStatus s = qxf::expand_compact_body(buffer.data(), compact.size(), token);
    // Expanding encrypts in place and leaves the length as it was, so cutting off the spare room
    // gives exactly the plain body.
    buffer.resize(compact.size());
    return {s, s == UnpackStatus::ok ? buffer : Bytes{}};
}

Bytes rebuilt(Bytes body)
{
    // The true length is kept before the buffer grows, because rebuild_pfb must be told where the
    // body ends and where its spare room begins.
    std::size_t length = body.size();
    body.resize(length + qxf::body_spare);
    qxf::RebuiltPfb pfb;
    EXPECT_EQ(qxf::rebuild_pfb(body.data(), length, pfb), UnpackStatus::ok);
    return file_of(pfb);
}

TEST(ExpandCompactBody, GivesBackThePlainBody)
{
    // The body of a font with unencrypted RD charstrings serves as the compact body, so this test
    // does not depend on compact_body being right.
    Expanded e = expand(plain_body(rd_font(false)));
    ASSERT_EQ(e.status, UnpackStatus::ok);
    EXPECT_EQ(fixture::text(e.body), fixture::text(plain_body(rd_font())));
}

TEST(ExpandCompactBody, BothLeadsInOneFont)
{
    // RD charstrings, and -| ones that the plain record already holds
    // decrypted: the compact record rebuilds the plain record's font.
    fixture::Font f = rd_font();
    f.eexec_text = cat(f.eexec_text, fixture::minimal_eexec_text());
    Bytes plain = plain_body(f);
    Bytes compact = plain;
    qxf::CharstringToken token;
    // A fatal check, since the expansion below needs the token that this call fills in.
    ASSERT_TRUE(qxf::compact_body(compact.data(), compact.size(), token));
    Expanded e = expand(compact, token.view());
    ASSERT_EQ(e.status, UnpackStatus::ok);
    // The comparison is made on the rebuilt files, after the -| charstrings have been encrypted as
    // well. It thus covers the two walks together and the order they run in.
    EXPECT_EQ(fixture::text(rebuilt(e.body)), fixture::text(rebuilt(plain)));
}

TEST(ExpandCompactBody, LeadThatOnlyTheEncryptedCharstringHolds)
{
    // The plain body's walk for " -| " runs over the RD charstrings as they
    // are encrypted: here one of them, encrypted, reads "1 -| Q", a
    // charstring of one byte. The compact record must rebuild to what that
    // plain body rebuilds to, so its RD charstrings are encrypted before
    // that walk.
    const Bytes cipher = bytes("abc 1 -| Q xyz");
    // Decrypting the wanted cipher bytes gives the clear data that encrypts to them. The text is
    // 14 bytes long, which is the number written before RD in both bodies.
    const Bytes clear = fixture::decrypt(cipher, fixture::charstring_key);
    const std::string plain_part(40, 'p');
    Bytes compact = cat(plain_part, "\ne\n/a 14 RD ", clear, " ND\n");
    Bytes plain = cat(plain_part, "\ne\n/a 14 RD ", cipher, " ND\n");
    Expanded e = expand(compact);
    ASSERT_EQ(e.status, UnpackStatus::ok);
    EXPECT_EQ(fixture::text(e.body), fixture::text(plain));
    // In both rebuilds the walk for -| meets "1 -| Q" inside the encrypted data and encrypts the Q
    // once more. Were that walk to run before the RD charstrings are encrypted, it would miss this
    // lead and the files would differ.
    EXPECT_EQ(fixture::text(rebuilt(e.body)), fixture::text(rebuilt(plain)));
}

TEST(ExpandCompactBody, RefusedBodies)
{
    // 40 bytes are enough for the plain part that must stand before the "\ne\n" marker; "short" is
    // not.
    const std::string plain_part(40, 'p');
    struct Case {
        const char* what;
        Bytes body;
        UnpackStatus status;
    } cases[] = {
        {"no marker", bytes(plain_part + "/a 2 RD xy ND\n"), UnpackStatus::incomplete_plain},
        {"plain part too short", bytes("short\ne\n/a 2 RD xy ND\n"),
         UnpackStatus::plain_too_short},
        {"bad lead", bytes(plain_part + "\ne\n/a 2 RDxy ND\n"), UnpackStatus::bad_charstring_lead},
        {"data past the end", bytes(plain_part + "\ne\n/a 20 RD xy\n"),
         UnpackStatus::bad_charstring_lead},
        {"a lead at the very end", bytes(plain_part + "\ne\n/a 2 RD"),
         UnpackStatus::bad_charstring_lead},
        {"the token alone at the end", bytes(plain_part + "\ne\nRD"), UnpackStatus::ok},
        {"no charstring at all", bytes(plain_part + "\ne\n"), UnpackStatus::ok},
    };
    // A lead needs a SPACE before the token. "\ne\nRD" has an LF there, so RD is ordinary text and
    // the body is accepted, while "/a 2 RD" at the end is a lead cut off before its closing SPACE.
    for (const Case& c : cases)
        EXPECT_EQ(expand(c.body).status, c.status) << c.what;
}

// ---- the way back in one pass ------------------------------------------------

struct Rebuild {
    UnpackStatus status;
    Bytes file;
    bool hit = false;  // the run saw a lead of the plain body's walk
};

// As the unpacker rebuilds a compact record: its eexec run beside another
// record's, then, where the run saw a lead, the rebuild once more.
Rebuild one_pass(const Bytes& compact, std::string_view token)
{
    Bytes buffer = compact;
    buffer.resize(compact.size() + qxf::body_spare);
    qxf::RebuiltPfb pfb;
    qxf::CipherRun run{};
    // The marker, the plain part and the RD leads are judged here, before the cipher runs, so a
    // refused body returns without a file and with hit false.
    UnpackStatus s = qxf::rebuild_begin_compact(buffer.data(), compact.size(), token, pfb, run);
    if (s != UnpackStatus::ok)
        return {s, {}};
    Bytes other(300, 'o');
    // The array holds a copy of run. What the cipher reports is therefore found in runs[1], and
    // passing the untouched run to the last step would lose the hit.
    qxf::CipherRun runs[] = {{other.data(), other.size(), 1}, run};
    qxf::type1_encrypt_runs(runs, 2);
    // The other record is nothing but the letter o and has no lead, so a hit in the second run
    // must not show up in the first.
    EXPECT_FALSE(runs[0].hit);
    s = qxf::rebuild_compact_end(buffer.data(), compact.size(), runs[1]);
    // pfb was filled in by the first step alone, yet its file is collected only now, when the
    // bytes of the body have reached their final state.
    return {s, s == UnpackStatus::ok ? file_of(pfb) : Bytes{}, runs[1].hit};
}

// The two steps that define it: the plain body, then its rebuild.
Rebuild two_steps(const Bytes& compact, std::string_view token)
{
    Expanded e = expand(compact, token);
    if (e.status != UnpackStatus::ok)
        return {e.status, {}};
    // expand cut its result to the body's size, so the spare room has to be added again before the
    // rebuild. No cipher run is visible on this path; hit keeps its default and is not compared.
    Bytes buffer = e.body;
    buffer.resize(e.body.size() + qxf::body_spare);
    qxf::RebuiltPfb pfb;
    UnpackStatus s = qxf::rebuild_pfb(buffer.data(), e.body.size(), pfb);
    return {s, s == UnpackStatus::ok ? file_of(pfb) : Bytes{}};
}

TEST(RebuildCompact, OnePassEqualsTheTwoSteps)
{
    const std::string pp(40, 'p');
    auto body = [&](const Bytes& eexec_part) { return cat(pp, "\ne\n", eexec_part); };
    qxf::CharstringToken token;
    Bytes rd = plain_body(rd_font());
    ASSERT_TRUE(qxf::compact_body(rd.data(), rd.size(), token));
    fixture::Font both = rd_font();
    both.eexec_text = cat(both.eexec_text, fixture::minimal_eexec_text());
    Bytes both_leads = plain_body(both);
    ASSERT_TRUE(qxf::compact_body(both_leads.data(), both_leads.size(), token));
    // Encrypted, this charstring reads "1 -| Q": a charstring to the plain
    // body's walk.
    const Bytes hidden = fixture::decrypt(bytes("abc 1 -| Q xyz"), fixture::charstring_key);
    // The clear data contains SPACE -| but the rows using it expect no hit: the run looks for
    // leads in the bytes as they are once encrypted, not as the compact record stores them.
    const Bytes data = bytes("\x01\x02 -|\x03 \xff 0123456789");
    // A length of 70000 does not fit in 16 bits, so this charstring takes the path for data too
    // long to be marked.
    const Bytes long_data(70000, 'L');
    struct Case {
        const char* what;
        Bytes body;
        std::string token;
        UnpackStatus status;
        bool hit;
    } cases[] = {
        {"RD charstrings", rd, "RD", UnpackStatus::ok, false},
        {"-| charstrings in the text too", both_leads, "RD", UnpackStatus::ok, true},
        {"a lead that only an encrypted charstring holds", body(cat("/a 14 RD ", hidden, " ND\n")),
         "RD", UnpackStatus::ok, true},
        {"a bad -| lead in the text", body(cat("/a 2 RD ", "xy", " ND\n/b 2 -|x\n")), "RD",
         UnpackStatus::bad_charstring_lead, true},
        {"the text ending in SPACE -|", body(cat("/a 2 RD xy ND\n -|")), "RD",
         UnpackStatus::bad_charstring_lead, true},
        {"a longer token", body(cat("/a 18 readit ", data, " ND\n/b 0 readit  x")), "readit",
         UnpackStatus::ok, false},
        {"a token of one byte", body(cat("/a 18 Q ", data, " ND\n/b 3 Q abc")), "Q",
         UnpackStatus::ok, false},
        {"a charstring too long for a mark", body(cat("/a 70000 RD ", long_data, " ND\n")), "RD",
         UnpackStatus::ok, false},
        {"no charstring", body(bytes("/RD{string currentfile exch readstring pop} def\n")), "RD",
         UnpackStatus::ok, false},
        {"no marker", bytes(pp + "/a 2 RD xy ND\n"), "RD", UnpackStatus::incomplete_plain, false},
        {"plain part too short", bytes("short\ne\n/a 2 RD xy ND\n"), "RD",
         UnpackStatus::plain_too_short, false},
        {"a bad lead", body(bytes("/a 2 RDxy ND\n")), "RD", UnpackStatus::bad_charstring_lead,
         false},
        {"data past the end", body(bytes("/a 20 RD xy\n")), "RD", UnpackStatus::bad_charstring_lead,
         false},
    };
    for (const Case& c : cases) {
        Rebuild want = two_steps(c.body, c.token);
        Rebuild got = one_pass(c.body, c.token);
        // The two-step result is held against the table first. Without that, an error shared by
        // both ways would pass as agreement.
        EXPECT_EQ(want.status, c.status) << c.what;
        EXPECT_EQ(got.status, want.status) << c.what;
        EXPECT_TRUE(got.file == want.file) << c.what;
        // A true hit is expected in accepted and refused bodies alike. In " -|x" and in a text
        // ending in SPACE -| the lead is seen by the run, and the rebuild that follows then
        // refuses it.
        EXPECT_EQ(got.hit, c.hit) << c.what;
    }
}

}  // namespace
