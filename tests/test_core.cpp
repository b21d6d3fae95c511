// SPDX-License-Identifier: MIT
// Unit tests of the Type 1 core: cipher, whitespace and tail matching, the
// charstring walk and the record header reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "guard_page.h"
#include "pack_failures.h"
#include "qxfcore.h"
#include "record.h"
#include "reference.h"
#include "unpack_failures.h"

namespace {

using qxf::byte;
using Bytes = std::vector<byte>;

// Copies by the string's own size, so NUL bytes survive as long as the string was built with an
// explicit length.
Bytes bytes_of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Reads two digits per byte, so "d9d6" gives D9 and D6. A single digit left at the end is dropped
// by the loop's bound, and a pair that does not start with a hex digit makes stoi throw.
Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(byte(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- Cipher ----------------------------------------------------------------

struct CipherVector {
    // The two hex strings of a row have the same length, since the cipher maps each byte to one
    // byte and adds nothing in front. The key is the state the cipher starts from.
    const char* plain_hex;
    std::uint16_t key;
    const char* cipher_hex;
};

// Computed with fontTools 4 (python3-fonttools):
//   fontTools.misc.eexec.encrypt(plain, key)[0].hex()
// and, for the last two rows, eexec.decrypt(bytes(range(16)), key)[0].hex().
const CipherVector cipher_vectors[] = {
    {"000000006475702f466f6e744e616d65", 55665, "d9d66f633b846a97a0580d33f015fa7b"},
    {"000000006475702f466f6e744e616d65", 4330, "10bf317096e7545b6e593efa5796f362"},
    {"68656c6c6f20776f726c64", 55665, "b1f02a9ecc94bb376cc441"},  // "hello world"
    {"68656c6c6f20776f726c64", 4330, "78fed53bde0b71ff822c82"},
    {"ffffffffffffffff", 4330, "ef6fce5568da8016"},
    {"d9dac993fb677c71c34ebb200a12efc3", 55665, "000102030405060708090a0b0c0d0e0f"},
    {"10d95426b127884051a6c52f586894a4", 4330, "000102030405060708090a0b0c0d0e0f"},
};

TEST(CoreCipher, KnownVectorsBothDirections)
{
    for (const auto& v : cipher_vectors) {
        SCOPED_TRACE(std::string(v.plain_hex) + " key " + std::to_string(v.key));
        const Bytes plain = from_hex(v.plain_hex), cipher = from_hex(v.cipher_hex);
        // Two canary bytes after the range: a call must stay within count.
        Bytes buf = plain;
        buf.push_back(0xA5);
        buf.push_back(0x5A);
        // Encrypts in place; the decryption below then works on this result. If the first
        // comparison fails, the later one for the plain text says little by itself.
        qxf::type1_encrypt_run(buf.data(), plain.size(), v.key);
        EXPECT_EQ(Bytes(buf.begin(), buf.end() - 2), cipher);
        EXPECT_EQ(buf.end()[-2], 0xA5);
        EXPECT_EQ(buf.end()[-1], 0x5A);
        qxf::type1_decrypt(buf.data(), plain.size(), v.key);
        EXPECT_EQ(Bytes(buf.begin(), buf.end() - 2), plain);

        // The reference cipher is checked against the same vectors because expected_after builds
        // the expected charstrings with it. A fault there would otherwise look like a fault in the
        // walk.
        Bytes ref = plain;
        reference::encrypt(ref.data(), ref.size(), v.key);
        EXPECT_EQ(ref, cipher) << "the tests' reference cipher disagrees with fontTools";
        reference::decrypt(ref.data(), ref.size(), v.key);
        EXPECT_EQ(ref, plain) << "the tests' reference cipher disagrees with fontTools";
    }
}

TEST(CoreCipher, RoundTripRestoresArbitraryBytes)
{
    // The fixed seed makes the bytes the same on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    Bytes original(4096);
    for (auto& b : original)
        b = byte(rng());
    // Overwrites the first 256 of the 4096 random bytes, as random data alone gives no promise
    // that each value occurs.
    for (int v = 0; v < 256; ++v)
        original[v] = byte(v);  // every byte value at least once
    // Besides the eexec and charstring keys, the two ends of the 16-bit range are tried, where a
    // state kept in a wider or signed type would go wrong.
    for (std::uint16_t key : {std::uint16_t(55665), std::uint16_t(4330), std::uint16_t(0),
                              std::uint16_t(65535)}) {
        SCOPED_TRACE(key);
        Bytes buf = original;
        // Decrypting plain bytes first is legitimate: the two directions undo each other in either
        // order. The second pair of calls starts from the restored buffer and takes the opposite
        // order.
        qxf::type1_decrypt(buf.data(), buf.size(), key);
        EXPECT_NE(buf, original);
        qxf::type1_encrypt_run(buf.data(), buf.size(), key);
        EXPECT_EQ(buf, original);
        qxf::type1_encrypt_run(buf.data(), buf.size(), key);
        qxf::type1_decrypt(buf.data(), buf.size(), key);
        EXPECT_EQ(buf, original);
    }
    // Four zero lead bytes under the eexec key (first vector) on their own.
    Bytes lead = from_hex("d9d66f63");
    // The first vector begins with four zero bytes, and a cipher byte depends only on the bytes up
    // to it, so its first four cipher bytes can be taken alone.
    qxf::type1_decrypt(lead.data(), 4, qxf::eexec_key);
    EXPECT_EQ(lead, Bytes(4, 0));
    qxf::type1_encrypt_run(lead.data(), 4, qxf::eexec_key);
    EXPECT_EQ(lead, from_hex("d9d66f63"));
}

TEST(CoreCipher, StateRestartsAtEveryCall)
{
    // "hello" then " world" in two calls: the second part is encrypted as if
    // it stood alone (fontTools: encrypt(b' world', key)), not as the tail
    // of "hello world"; decrypting it in two calls must undo exactly that.
    const struct {
        std::uint16_t key;
        const char* tail_hex;
    } rows[] = {{55665, "f9d470e190a5"}, {4330, "30fb8f71fce2"}};
    for (const auto& row : rows) {
        Bytes buf = bytes_of("hello world");
        qxf::type1_encrypt_run(buf.data(), 5, row.key);
        // The call starts over from row.key at offset 5 and carries nothing from the five bytes
        // before. That is why the decryption below must split the buffer at the same place, 5 and
        // 6 bytes.
        qxf::type1_encrypt_run(buf.data() + 5, 6, row.key);
        EXPECT_EQ(Bytes(buf.begin() + 5, buf.end()), from_hex(row.tail_hex)) << row.key;
        qxf::type1_decrypt(buf.data(), 5, row.key);
        qxf::type1_decrypt(buf.data() + 5, 6, row.key);
        EXPECT_EQ(buf, bytes_of("hello world")) << row.key;
    }
    // A count of zero is allowed and must leave the byte at the pointer alone.
    Bytes none = bytes_of("x");
    qxf::type1_encrypt_run(none.data(), 0, 55665);
    qxf::type1_decrypt(none.data(), 0, 55665);
    EXPECT_EQ(none, bytes_of("x"));
}

// ---- Whitespace and tail matching -----------------------------------------

TEST(CoreWhitespace, ExactlyTabLfCrSpace)
{
    // The counter is an int because a byte could never reach 256 and the loop would not end. Four
    // values pass, 9, 10, 13 and 32; form feed and vertical tab, which isspace in the C locale
    // accepts, do not.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(qxf::is_font_white(byte(b)), b == 9 || b == 10 || b == 13 || b == 32) << b;
}

TEST(CoreWhitespace, TrimWhiteTail)
{
    // end is the number of bytes looked at and the result is the number left after the white tail,
    // so "abc \r\n\t" with 7 gives 3. An all-white text goes down to 0, and an end of 0 reads
    // nothing.
    const struct {
        std::string text;
        std::size_t end, expected;
    } rows[] = {
        {"abc \r\n\t", 7, 3},
        {"   ", 3, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"abc\f", 4, 4},           // form feed is not whitespace
        {"abc\v ", 5, 4},          // nor vertical tab
        {std::string("a\0 ", 3), 3, 2},  // nor NUL
        {"a\xa0", 2, 2},           // nor a byte of 128 or more
        {"ab  cd", 4, 2},          // only the first end bytes count
    };
    for (const auto& r : rows) {
        Bytes b = bytes_of(r.text);
        EXPECT_EQ(qxf::trim_white_tail(b.data(), r.end), r.expected) << '"' << r.text << '"';
    }
}

TEST(CoreTailToken, Matches)
{
    // A match at the very start returns offset 0, so failure needs a value of its own and the
    // result must not be tested as a bool.
    const std::size_t no = qxf::no_match;
    const std::string closefile = "mark currentfile closefile";
    // The expected value is the offset at which the token begins, found by skipping white bytes at
    // the end and comparing backwards: "x eexec \n" gives 2. Nothing is asked of the byte before
    // the token, so "abceexec" matches at 3 and a caller that needs a boundary must look for it
    // itself.
    const struct {
        std::string text;
        std::string token;
        std::size_t expected;
    } rows[] = {
        {"x eexec \n", "eexec", 2},
        {"x eexec\f", "eexec", no},
        {"x eexec\v", "eexec", no},
        {"eexec", "eexec", 0},
        {"eexec \t\r\n", "eexec", 0},
        {"", "eexec", no},
        {" \t\r\n", "eexec", no},
        {"xec", "eexec", no},     // shorter than the token
        {"x EEXEC", "eexec", no},  // case matters
        {"x eexecx", "eexec", no},
        {"x eexe c", "eexec", no},  // whitespace inside a spaceless token
        {"abceexec", "eexec", 3},  // no boundary before the token
        // A SPACE in the token matches one or more whitespace bytes.
        {"x mark currentfile closefile", closefile, 2},
        {" \n mark currentfile closefile", closefile, 3},
        {"x mark\r\n\tcurrentfile   closefile\n", closefile, 2},
        {"x markcurrentfile closefile", closefile, no},
        {"x mark currentfileclosefile", closefile, no},
        {"x mark currentfile\fclosefile", closefile, no},
        {"x mark currentfile \f closefile", closefile, no},
        {"x mark\vcurrentfile closefile", closefile, no},
        {"currentfile closefile", closefile, no},
        {" currentfile closefile", closefile, no},
        {"x mark  currentfile closefil", closefile, no},
    };
    for (const auto& r : rows) {
        Bytes b = bytes_of(r.text);
        EXPECT_EQ(qxf::match_tail_token(b.data(), b.size(), r.token), r.expected)
            << '"' << r.text << "\" token \"" << r.token << '"';
    }
    // The range ends at end, not at the end of the buffer.
    Bytes b = bytes_of("eexec and more");
    // With an end of 5 the token fills the range, with 6 the SPACE after it is trimmed, and with 4
    // only "eexe" is in view. The bytes beyond end would make the last call match if they were
    // read.
    EXPECT_EQ(qxf::match_tail_token(b.data(), 5, "eexec"), 0u);
    EXPECT_EQ(qxf::match_tail_token(b.data(), 6, "eexec"), 0u);
    EXPECT_EQ(qxf::match_tail_token(b.data(), 4, "eexec"), no);
}

// The two closing sequences the packer matches.
const std::string_view switch_tokens[] = {"currentfile", "eexec"};
// The entries stand in the order of the text but are matched from the last one back. Whitespace
// between two entries is optional, whereas a SPACE within an entry demands at least one white
// byte. With dup as an entry of its own, "dup/FontName" and "dup /FontName" both match, while
// "/FontNameget" does not.
const std::string_view closing_tokens[] = {"dup", "/FontName get exch definefont pop",
                                           "mark currentfile closefile"};

TEST(CoreClosingSequence, CurrentfileEexec)
{
    const std::size_t no = qxf::no_match;
    // kept is the length of the text before the sequence with its white tail removed, so "abc\n
    // currentfile eexec" keeps 3. failed is the index of the entry that did not match, counted in
    // text order, or the number of entries when all matched. Thus "abc eexec" fails at 0, after
    // eexec itself was found, and an empty text fails at 1.
    const struct {
        std::string text;
        std::size_t kept, failed;
    } rows[] = {
        {"abccurrentfile eexec", 3, 2},
        {"abc currentfileeexec", 3, 2},
        {"abc\n currentfile \r\n\t eexec \r\n", 3, 2},
        {"currentfile eexec", 0, 2},
        {" \r\ncurrentfile eexec\n", 0, 2},
        {"abc\vcurrentfile eexec", 4, 2},  // vertical tab stays in the kept text
        {"abc\fcurrentfile eexec", 4, 2},
        {"abc currentfile\veexec", no, 0},
        {"abc currentfile\feexec", no, 0},
        {"abc currentfile eexec\f", no, 1},
        {"abc currentfile", no, 1},
        {"abc eexec", no, 0},
        {"eexec", no, 0},
        {"abc currentfile eexec eexec", no, 0},
        {"", no, 1},
        {"  \n", no, 1},
    };
    for (const auto& r : rows) {
        Bytes b = bytes_of(r.text);
        // 99 is neither an index nor the count of entries, so a call that forgets to set failed is
        // noticed, on success too.
        std::size_t failed = 99;
        EXPECT_EQ(qxf::match_closing_sequence(b.data(), b.size(), switch_tokens, 2, failed),
                  r.kept)
            << '"' << r.text << '"';
        EXPECT_EQ(failed, r.failed) << '"' << r.text << '"';
    }
}

TEST(CoreClosingSequence, ClosingLines)
{
    const std::size_t no = qxf::no_match;
    // The first row keeps "noaccess put", 12 bytes, and drops the CR LF after it. An extra pop
    // shows the backward order: after closefile it fails the last entry, 2, and on the line above
    // it fails entry 1, once the last entry has matched.
    const struct {
        std::string text;
        std::size_t kept, failed;
    } rows[] = {
        {"noaccess put\r\ndup/FontName get exch definefont pop\r\n"
         "mark currentfile closefile\r\n",
         12, 3},
        {"x dup/FontName get exch definefont popmark currentfile closefile", 1, 3},
        {"x dup /FontName get exch definefont pop\nmark currentfile closefile\n", 1, 3},
        {"x dup\n/FontName\nget exch\tdefinefont  pop\nmark\ncurrentfile\r\nclosefile", 1, 3},
        {"x\tdup\t \n/FontName get exch definefont pop mark currentfile closefile", 1, 3},
        {"dup/FontName get exch definefont pop mark currentfile closefile", 0, 3},
        {"x\fdup/FontName get exch definefont pop mark currentfile closefile", 2, 3},
        {"xdup/FontName get exch definefont pop mark currentfile closefile", 1, 3},
        // An extra "pop", on either line, is not a closing text.
        {"x dup/FontName get exch definefont pop pop\nmark currentfile closefile", no, 1},
        {"x dup/FontName get exch definefont pop\nmark currentfile closefile pop", no, 2},
        {"x dup/FontName get exch definefontpop mark currentfile closefile", no, 1},
        {"x dup/FontNameget exch definefont pop mark currentfile closefile", no, 1},
        {"x dup/FontName get exch definefont pop\fmark currentfile closefile", no, 1},
        {"x du p/FontName get exch definefont pop mark currentfile closefile", no, 0},
        {"x /FontName get exch definefont pop mark currentfile closefile", no, 0},
        {"x mark currentfile closefile", no, 1},
        {"mark currentfile closefile", no, 1},
        {"x dup/FontName get exch definefont pop", no, 2},
        {"x dup/FontName get exch definefont pop mark currentfile closefile\f", no, 2},
        {" \r\n", no, 2},
    };
    for (const auto& r : rows) {
        Bytes b = bytes_of(r.text);
        // Reset for each row, so that the index left by the row before cannot pass for this one's.
        std::size_t failed = 99;
        EXPECT_EQ(qxf::match_closing_sequence(b.data(), b.size(), closing_tokens, 3, failed),
                  r.kept)
            << '"' << r.text << '"';
        EXPECT_EQ(failed, r.failed) << '"' << r.text << '"';
    }
}

// ---- Charstring walk ---------------------------------------------------------

struct ScanCase {
    const char* what;
    std::string text;  // the scanned text; limit is its size
    // The offset at which the walk begins. Bytes before it are not seen, so starting at 1 in "12
    // -| ..." reads the number as 2.
    std::size_t start;
    bool ok;
    // Charstrings listed here are changed even when ok is false. The walk works in place and does
    // not undo those it finished before a bad lead, so a caller must discard the text or keep a
    // copy.
    std::vector<std::pair<std::size_t, std::size_t>> transformed;  // offset, length
};

// 32 bytes of charstring data with digits and leads inside.
const std::string x32 = "0123456789 -| 9 -|abcdefghijklmn";

// The walk gathers digits into a 32-bit number and, at " -| ", takes that many bytes as data.
// Another byte in between resets it, which is why two SPACEs or an LF give length zero. After data
// the number is kept: in "/a 3 -| xyz2 -| " the 2 extends 3 to 32, and a lead right after the data
// uses the old length again. 4294967299 wraps to 3, and its data begins at 14, after ten digits
// and the four bytes of the lead.
const ScanCase scan_cases[] = {
    {"one charstring", "/a 3 -| xyz |-", 0, true, {{8, 3}}},
    {"no number", "/x -| abc", 0, true, {}},
    {"letters do not count", "/g7 -| ABCDEFG", 0, true, {{7, 7}}},
    {"no SPACE after the bar", "/a 3 -|x", 0, false, {}},
    {"failure after a charstring", "/a 2 -| xy /b 1 -|z", 0, false, {{8, 2}}},
    {"no lead", "no lead here 123 at all -x |- RD", 0, true, {}},
    {"RD is not a lead", "/a 3 RD xyz ND", 0, true, {}},
    {"digit right before -|", "/a 3-| xyz", 0, true, {}},
    {"two spaces", "/a 3  -| xyz", 0, true, {}},
    {"LF before the lead", "/a 3\n -| xyz", 0, true, {}},
    {"number wraps at 32 bits", "4294967299 -| abcdef", 0, true, {{14, 3}}},
    {"wraps to zero", "/a 4294967296 -| abc", 0, true, {}},
    {"digits after data extend the length", "/a 3 -| xyz2 -| " + x32, 0, true,
     {{8, 3}, {16, 32}}},
    {"lead after data reuses the length", "/a 2 -| xy -| ab", 0, true, {{8, 2}, {14, 2}}},
    {"lead inside data is data", "/a 5 -| 1 -| /b 2 -| xy", 0, true, {{8, 5}, {21, 2}}},
    {"data ends at the limit", "/a 3 -| xyz", 0, true, {{8, 3}}},
    {"number right before the sentinel", "/a 3", 0, true, {}},
    {"empty lead at the limit", "abc -| ", 0, true, {}},
    {"empty text", "", 0, true, {}},
    {"start skips earlier digits", "12 -| abcdefghijkl", 1, true, {{6, 2}}},
    {"start at zero", "12 -| abcdefghijkl", 0, true, {{6, 12}}},
    // Hardening: data must end within the scanned text.
    {"data one past the limit", "/a 4 -| xyz", 0, false, {}},
    {"data into the sentinel", "/a 2 -| x", 0, false, {}},
    {"huge length", "/a 4000000000 -| xyz", 0, false, {}},
    {"wrapped length still too long", "4294967306 -| abc", 0, false, {}},
    {"text ends with SPACE -|", "/a -|", 0, false, {}},
    {"text ends with a number and SPACE -|", "/a 3 -|", 0, false, {}},
    {"reused length runs past the limit", "/a 2 -| xy -| a", 0, false, {{8, 2}}},
};

Bytes expected_after(const ScanCase& c, bool encrypt)
{
    // Builds the expectation from the offsets in the table, without a walk of its own. Each
    // charstring is a separate call and so begins again from charstring_key; bytes outside the
    // listed ranges stay as they were.
    Bytes out = bytes_of(c.text);
    for (auto [offset, length] : c.transformed)
        if (encrypt)
            reference::encrypt(out.data() + offset, length, qxf::charstring_key);
        else
            reference::decrypt(out.data() + offset, length, qxf::charstring_key);
    return out;
}

TEST(CoreScanCharstrings, Table)
{
    // The size is given because the canary contains a NUL. Its bytes resemble a lead and a digit,
    // so a walk that ran past the sentinel would find something to act on.
    const Bytes canary = bytes_of(std::string("\xA5Z-| 9\x00\xff", 8));
    Bytes tail = bytes_of(std::string(qxf::scan_sentinel));
    tail.insert(tail.end(), canary.begin(), canary.end());
    for (bool encrypt : {false, true}) {
        for (const auto& c : scan_cases) {
            SCOPED_TRACE(std::string(c.what) + (encrypt ? " (encrypt)" : " (decrypt)"));
            Bytes buf = bytes_of(c.text);
            // limit is taken before the sentinel is appended: it counts the text alone, and the
            // sentinel has to stand exactly at that offset for the walk to stop.
            const std::size_t limit = buf.size();
            buf.insert(buf.end(), qxf::scan_sentinel.begin(), qxf::scan_sentinel.end());
            buf.insert(buf.end(), canary.begin(), canary.end());
            bool ok = qxf::scan_charstrings(
                buf.data(), c.start, limit,
                encrypt ? qxf::Direction::encrypt : qxf::Direction::decrypt);
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + limit), expected_after(c, encrypt));
            // Sentinel and canary are compared in one piece. The sentinel must also survive the
            // walk, as callers may scan the same buffer again in the other direction.
            EXPECT_EQ(Bytes(buf.begin() + limit, buf.end()), tail)
                << "sentinel or canary changed";
        }
    }
}

// The sentinel ends the walk whatever follows it, and nothing after it is
// read: each text and sentinel sit flush against an inaccessible page, so a
// read or write past limit + 3 kills the test.
TEST(CoreScanCharstrings, StaysWithinTextAndSentinel)
{
    GuardPage page;
    // A fatal check, because without the page the pointer below has no usable memory before it.
    ASSERT_TRUE(page.ok());
    byte* guard = page.end();
    for (bool encrypt : {false, true}) {
        for (const auto& c : scan_cases) {
            SCOPED_TRACE(c.what);
            const std::size_t limit = c.text.size();
            // Counts back from the first inaccessible byte, so the last byte of the sentinel is
            // the last one that can be read. The start of the text therefore moves with its
            // length, and for the empty text the sentinel stands alone.
            byte* text = guard - limit - qxf::scan_sentinel.size();
            // The text is copied afresh for each case and direction, since the walk before it
            // changed the bytes in place.
            std::memcpy(text, c.text.data(), limit);
            std::memcpy(text + limit, qxf::scan_sentinel.data(), qxf::scan_sentinel.size());
            EXPECT_EQ(qxf::scan_charstrings(
                          text, c.start, limit,
                          encrypt ? qxf::Direction::encrypt : qxf::Direction::decrypt),
                      c.ok);
            EXPECT_EQ(Bytes(text, text + limit), expected_after(c, encrypt));
        }
    }
}

TEST(CoreScanCharstrings, RoundTripOfBothDirections)
{
    // A subroutine and a glyph with binary data that contains digits, leads
    // and sentinel-like bytes; encrypting after decrypting restores them.
    std::string text = "/Subrs 1 array\ndup 0 12 -| 7 -| 99 -|\n\x01 NP\n/A 6 -| ";
    // The glyph's six bytes start with a NUL and hold a complete lead. The explicit size is needed
    // to get past that NUL.
    text += std::string("\x00 -| \xff", 6);
    text += " ND\n";
    Bytes buf = bytes_of(text);
    const std::size_t limit = buf.size();
    buf.insert(buf.end(), qxf::scan_sentinel.begin(), qxf::scan_sentinel.end());
    // Taken with the sentinel already in place, so the last comparison also proves that neither
    // walk altered it.
    const Bytes original = buf;
    ASSERT_TRUE(qxf::scan_charstrings(buf.data(), 0, limit, qxf::Direction::decrypt));
    // Guards against a walk that finds nothing: it would return true twice and leave the buffer
    // equal without any cipher work.
    EXPECT_NE(buf, original);
    ASSERT_TRUE(qxf::scan_charstrings(buf.data(), 0, limit, qxf::Direction::encrypt));
    EXPECT_EQ(buf, original);
}

// ---- Record header ---------------------------------------------------------

struct HeaderRun {
    // The step at which feeding stopped. It is not more as long as the reader settles the matter
    // when told that the input has ended.
    qxf::HeaderStep step;
    std::size_t consumed;  // bytes fed before the reader stopped asking
};

HeaderRun feed_all(qxf::HeaderParse& parse, const std::string& input)
{
    // Resetting here lets a test hand the same parse in again for the next record, as a reader of
    // a stream of records does.
    qxf::header_begin(parse);
    for (std::size_t i = 0; i < input.size(); ++i) {
        qxf::HeaderStep step = qxf::header_feed(parse, byte(input[i]));
        // The byte that brought the decision counts as consumed, hence i + 1. For a finished
        // header this is the LF or NUL after the name, so the body begins at exactly this offset.
        if (step != qxf::HeaderStep::more)
            return {step, i + 1};
    }
    // Here the whole input was taken without a decision. The end marker is not a byte of the input
    // and is not counted.
    return {qxf::header_feed(parse, qxf::end_of_input), input.size()};
}

// Gives the steps readable names, so a failed row prints "incomplete_len" and not a bare number.
const char* step_name(qxf::HeaderStep s)
{
    switch (s) {
    case qxf::HeaderStep::more: return "more";
    case qxf::HeaderStep::done: return "done";
    case qxf::HeaderStep::end_of_stream: return "end_of_stream";
    case qxf::HeaderStep::not_qxf: return "not_qxf";
    case qxf::HeaderStep::incomplete_len: return "incomplete_len";
    case qxf::HeaderStep::incomplete_name: return "incomplete_name";
    case qxf::HeaderStep::name_too_long: return "name_too_long";
    }
    // Reached for a value outside the enumeration. The switch has no default, which lets a
    // compiler point out a step added later without a name.
    return "?";
}

TEST(CoreRecordHeader, ReadingRules)
{
    using S = qxf::HeaderStep;
    // The largest 32-bit value is also what lengths beyond the range become: 4294967296 gives it
    // and does not wrap to 0. A minus sign negates within 32 bits, so -1 gives this value too and
    // -4294967295 gives 1.
    const std::uint32_t max = 4294967295u;
    // 79 bytes is the longest name accepted. The 80th byte settles the matter at once, so a name
    // of 80 is too long with or without its line end, while 79 bytes and no line end are an
    // incomplete name.
    const std::string n79(79, 'n'), n80(80, 'n');
    // Rows that end in an error leave out the last three fields. The length stops at the first
    // byte that is no digit, so "0x10 a" is length 0 and name "x10 a". The whitespace after it may
    // include LFs, which makes "3 \nabc\nXYZ" read the name abc, whereas a NUL in that place ends
    // an empty name.
    const struct {
        std::string input;
        S step;
        std::uint32_t length = 0;  // for done
        std::string name = {};     // for done
        std::string rest = {};     // for done: what is left for the body
    } rows[] = {
        {"%!qxf 5 a.pfb\nBODY", S::done, 5, "a.pfb", "BODY"},
        {"", S::end_of_stream},
        {"%", S::not_qxf},
        {"%!qxf", S::not_qxf},
        {"%!qxf5 a\n", S::not_qxf},
        {"%!QXF 5 a\n", S::not_qxf},
        {" %!qxf 5 a\n", S::not_qxf},
        {"\n", S::not_qxf},
        {std::string("%!qxf\0 5 a\n", 11), S::not_qxf},
        // The length.
        {"%!qxf \t\v\f\r\n 5 a\n", S::done, 5, "a", ""},
        {"%!qxf +5 a\n", S::done, 5, "a", ""},
        {"%!qxf -1 a\n", S::done, max, "a", ""},
        {"%!qxf -4294967295 a\n", S::done, 1, "a", ""},
        {"%!qxf -0 a\n", S::done, 0, "a", ""},
        {"%!qxf 0 a\n", S::done, 0, "a", ""},
        {"%!qxf 4294967295 a\n", S::done, max, "a", ""},
        {"%!qxf 4294967296 a\n", S::done, max, "a", ""},
        {"%!qxf 99999999999999999999999 a\n", S::done, max, "a", ""},
        {"%!qxf -4294967296 a\n", S::done, max, "a", ""},
        {"%!qxf -99999999999999999999 a\n", S::done, max, "a", ""},
        {"%!qxf 000000000000000000000000000012 a\n", S::done, 12, "a", ""},
        {"%!qxf 0x10 a\n", S::done, 0, "x10 a", ""},
        {"%!qxf a\n", S::incomplete_len},
        {"%!qxf ", S::incomplete_len},
        {"%!qxf \n\n", S::incomplete_len},
        {"%!qxf +", S::incomplete_len},
        {"%!qxf -a\n", S::incomplete_len},
        {"%!qxf + 5 a\n", S::incomplete_len},
        {"%!qxf +-5 a\n", S::incomplete_len},
        {"%!qxf --5 a\n", S::incomplete_len},
        // Whitespace after the length, and the name.
        {"%!qxf 12name\nrest", S::done, 12, "name", "rest"},
        {"%!qxf 12 \n\r\t\v\f name\n", S::done, 12, "name", ""},
        {"%!qxf 12 a b\tc\v\n", S::done, 12, "a b\tc\v", ""},
        {"%!qxf 3 name\r\nXYZ", S::done, 3, "name\r", "XYZ"},
        {std::string("%!qxf 3 name\0rest\n", 18), S::done, 3, "name", "rest\n"},
        {std::string("%!qxf 3 \0abc", 12), S::done, 3, "", "abc"},
        {"%!qxf 3 \nabc\nXYZ", S::done, 3, "abc", "XYZ"},  // empty name runs on
        {"%!qxf 1 \xff\xfe\n", S::done, 1, "\xff\xfe", ""},
        {"%!qxf 1 " + n79 + "\nB", S::done, 1, n79, "B"},
        {"%!qxf 1 " + n80 + "\n", S::name_too_long},
        {"%!qxf 1 " + n80, S::name_too_long},
        {"%!qxf 1 " + n79, S::incomplete_name},
        {"%!qxf 12 name", S::incomplete_name},
        {"%!qxf 12", S::incomplete_name},
        {"%!qxf 12 \n", S::incomplete_name},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE('"' + r.input + '"');
        qxf::HeaderParse parse;
        HeaderRun run = feed_all(parse, r.input);
        EXPECT_STREQ(step_name(run.step), step_name(r.step));
        // A header that was not finished has no fields worth comparing. A step that differs from
        // the table has been reported above, and going on would add misleading failures.
        if (r.step != S::done || run.step != S::done)
            continue;
        EXPECT_EQ(parse.header.length, r.length);
        EXPECT_EQ(std::string(parse.header.name), r.name);
        // What follows the consumed bytes must be the body, untouched. One byte too many or too
        // few here would shift the whole body of a record.
        EXPECT_EQ(r.input.substr(run.consumed), r.rest);
    }
}

// The writer's header is what the reader takes back, consumed exactly, at
// the ends of the length and of the name.
TEST(CoreRecordHeader, WrittenHeaderReadsBack)
{
    // One byte of name_capacity belongs to the terminator, so this is the longest name that fits.
    // Together with the ten-digit length it makes the longest plain header and puts
    // header_capacity to the test.
    const std::string longest(qxf::name_capacity - 1, 'n');
    const struct {
        std::string name;
        std::size_t length;
    } rows[] = {
        {"a.pfb", 0}, {"fonts/lmr10.pfb", 118587}, {longest, 4294967295u},
        {"/abs", 9}, {"(stdin).pfb", 1000000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        char out[qxf::header_capacity];
        std::size_t n = qxf::write_header(out, r.name, r.length);
        std::string header(out, n);
        EXPECT_EQ(header, "%!qxf " + std::to_string(r.length) + " " + r.name + "\n");
        qxf::HeaderParse parse;
        // The word body follows directly, so the reader has to stop at the header's own LF. Having
        // consumed n bytes shows that it did.
        HeaderRun run = feed_all(parse, header + "body");
        ASSERT_STREQ(step_name(run.step), step_name(qxf::HeaderStep::done));
        EXPECT_EQ(parse.header.length, r.length);
        EXPECT_EQ(std::string(parse.header.name), r.name);
        EXPECT_EQ(run.consumed, n);
    }
}

TEST(CoreRecordHeader, BeginResetsForTheNextRecord)
{
    // The first header leaves the larger length and the longer name behind. If the reset missed
    // either, the second would not come out as 7 and "b".
    const std::string stream = "%!qxf -1 first.pfb\n%!qxf 7 b\n";
    qxf::HeaderParse parse;
    HeaderRun first = feed_all(parse, stream);
    ASSERT_EQ(first.step, qxf::HeaderStep::done);
    EXPECT_EQ(parse.header.length, 4294967295u);
    // The first header takes 19 bytes, LF included, and the second begins right there. These
    // records carry no body bytes in this stream; a real reader would first have to pass over the
    // body.
    HeaderRun second = feed_all(parse, stream.substr(first.consumed));
    ASSERT_EQ(second.step, qxf::HeaderStep::done);
    EXPECT_EQ(parse.header.length, 7u);
    EXPECT_STREQ(parse.header.name, "b");
    // And the stream ends cleanly at the boundary after it.
    EXPECT_EQ(feed_all(parse, "").step, qxf::HeaderStep::end_of_stream);
    // A cut inside the next magic is not a boundary.
    for (std::size_t cut = 1; cut < qxf::record_magic.size(); ++cut)
        EXPECT_EQ(feed_all(parse, std::string(qxf::record_magic.substr(0, cut))).step,
                  qxf::HeaderStep::not_qxf)
            << cut;
}

TEST(CoreRecordHeader, StatusOfEachStep)
{
    using S = qxf::HeaderStep;
    // The status is what the unpacker exits with and the message goes with it, so both are visible
    // to scripts. A finished header maps to status 0 and an empty message, which lets callers use
    // the same path for success.
    const struct {
        S step;
        int status;
        const char* message;
    } rows[] = {
        {S::not_qxf, 2, "qxfunpack: stdin is not a .qxf\n"},
        {S::incomplete_len, 3, "qxfunpack: incomplete len\n"},
        {S::incomplete_name, 4, "qxfunpack: incomplete filename\n"},
        {S::name_too_long, 5, "qxfunpack: filename too long\n"},
        {S::done, 0, ""},
    };
    for (const auto& r : rows) {
        // The step is first turned into the unpacker's failure value and that into its exit entry.
        // A mistake in either mapping shows up as a wrong number or text in this row.
        const auto& f = qxf::unpack::exit_for(qxf::unpack::failure_of(r.step));
        EXPECT_EQ(f.status, r.status) << step_name(r.step);
        EXPECT_STREQ(f.message, r.message) << step_name(r.step);
    }
}

}  // namespace

// A name the packer writes must read back as itself: the rules, and the
// status and reason qxfpack gives each refusal.
TEST(CoreRecordName, RulesAndTheirFailures)
{
    using C = qxf::NameCheck;
    // Only a whole path component of two dots is unsafe, so "a/..b/c" passes while "../a.pfb" does
    // not. The whitespace in " \t/.." does not hide the component after it. The two length rows
    // differ by one byte, since name_capacity has to hold the terminator as well.
    const struct {
        std::string name;
        C check;
        int status;
        const char* reason;
    } rows[] = {
        {"fonts/a.pfb", C::ok, 0, ""},
        {std::string(qxf::name_capacity - 1, 'n'), C::ok, 0, ""},
        {std::string(qxf::name_capacity, 'n'), C::too_long, 19, "filename too long"},
        {"a\nb.pfb", C::newline, 20, "newline in filename"},
        {"../a.pfb", C::unsafe, 23, "unsafe filename"},
        {" \t/..", C::unsafe, 23, "unsafe filename"},
        {"a/..b/c", C::ok, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The name is passed as a C string and so ends at its first NUL; the names in the table
        // contain none.
        EXPECT_EQ(qxf::check_record_name(r.name.c_str()), r.check);
        // The check's result passes through two mappings, to the font file reason and from there
        // to the packer's failure. The text is compared at both stages, so the wording kept for
        // the reason and the one kept for the packer cannot drift apart.
        qxf::fontfile::Reason reason = qxf::fontfile::reason_of(r.check);
        qxf::pack::Failure f = qxf::pack::failure_of(reason);
        EXPECT_EQ(qxf::pack::exit_for(f).status, r.status);
        EXPECT_EQ(qxf::pack::failure_reason(f), r.reason);
        EXPECT_EQ(qxf::fontfile::reason_text(reason), r.reason);
    }
}
