// The fast paths of the core against byte-at-a-time references written here:
// the vector eexec decryption, the carried-state runs, the nested
// charstring-in-eexec encryption, the lead-to-lead charstring walk and the
// unpacker's single-pass walk. Inputs are random, with lengths and offsets
// chosen to cross every block boundary of the vector code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qxfcore.h"
#include "guard_page.h"

namespace {

using qxf::byte;
using Bytes = std::vector<byte>;

std::uint16_t reference_decrypt(byte* p, std::size_t n, std::uint16_t r)
{
    for (std::size_t i = 0; i < n; ++i) {
        byte c = p[i];
        p[i] = byte(c ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
    }
    return r;
}

std::uint16_t reference_encrypt(byte* p, std::size_t n, std::uint16_t r)
{
    for (std::size_t i = 0; i < n; ++i) {
        byte c = byte(p[i] ^ (r >> 8));
        p[i] = c;
        r = std::uint16_t((c + r) * 52845u + 22719u);
    }
    return r;
}

// The walk as the format states it, one byte at a time.
bool reference_walk(byte* text, std::size_t start, std::size_t limit, bool encrypt)
{
    std::uint32_t length = 0;
    for (std::size_t pos = start;;) {
        byte b = text[pos];
        if (b >= '0' && b <= '9') {
            length = length * 10 + unsigned(b - '0');
            ++pos;
        } else if (b == ' ' && text[pos + 1] == '-' && text[pos + 2] == '|') {
            if (pos >= limit)
                return true;
            if (text[pos + 3] != ' ' || pos + 4 + std::size_t(length) > limit)
                return false;
            if (encrypt)
                reference_encrypt(text + pos + 4, length, 4330);
            else
                reference_decrypt(text + pos + 4, length, 4330);
            pos += 4 + length;
        } else {
            length = 0;
            ++pos;
        }
    }
}

Bytes random_bytes(std::mt19937& random, std::size_t n)
{
    std::uniform_int_distribution<int> any(0, 255);
    Bytes out(n);
    for (byte& b : out)
        b = byte(any(random));
    return out;
}

TEST(CipherPaths, DecryptRunAgreesWithReferenceAtEveryLengthAndOffset)
{
    std::mt19937 random(1);
    const Bytes source = random_bytes(random, 4096);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n)
        lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 255, 256, 257, 1000, 4000})
        lengths.push_back(n);
    for (std::size_t n : lengths)
        for (std::size_t offset : {0, 1, 7, 15}) {
            std::uint16_t state = std::uint16_t(random());
            SCOPED_TRACE("length " + std::to_string(n) + " offset " + std::to_string(offset) +
                         " state " + std::to_string(state));
            Bytes want(source.begin() + offset, source.begin() + offset + n);
            std::uint16_t want_state = reference_decrypt(want.data(), n, state);

            Bytes fast = source, portable = source;
            EXPECT_EQ(qxf::type1_decrypt_run(fast.data() + offset, n, state), want_state);
            EXPECT_EQ(qxf::type1_decrypt_portable(portable.data() + offset, n, state), want_state);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), fast.begin() + offset));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), portable.begin() + offset));
            // Nothing outside the range changes.
            EXPECT_TRUE(std::equal(source.begin(), source.begin() + offset, fast.begin()));
            EXPECT_TRUE(std::equal(source.begin() + offset + n, source.end(),
                                   fast.begin() + offset + n));
        }
}

TEST(CipherPaths, RunsInPiecesEqualOneRun)
{
    std::mt19937 random(2);
    const Bytes source = random_bytes(random, 3000);
    for (int trial = 0; trial < 200; ++trial) {
        std::size_t cut = random() % source.size();
        Bytes whole = source, pieces = source;
        std::uint16_t dw = reference_decrypt(whole.data(), whole.size(), 55665);
        std::uint16_t dp = qxf::type1_decrypt_run(pieces.data(), cut, 55665);
        dp = qxf::type1_decrypt_run(pieces.data() + cut, pieces.size() - cut, dp);
        EXPECT_EQ(dp, dw);
        EXPECT_EQ(pieces, whole);

        whole = source;
        pieces = source;
        std::uint16_t ew = reference_encrypt(whole.data(), whole.size(), 4330);
        std::uint16_t ep = qxf::type1_encrypt_run(pieces.data(), cut, 4330);
        ep = qxf::type1_encrypt_run(pieces.data() + cut, pieces.size() - cut, ep);
        EXPECT_EQ(ep, ew);
        EXPECT_EQ(pieces, whole);
    }
}

TEST(CipherPaths, NestedEncryptionEqualsCharstringThenEexec)
{
    std::mt19937 random(3);
    for (std::size_t n : {0, 1, 2, 15, 16, 17, 300}) {
        Bytes source = random_bytes(random, n);
        std::uint16_t state = std::uint16_t(random());
        Bytes want = source;
        reference_encrypt(want.data(), n, 4330);
        std::uint16_t want_state = reference_encrypt(want.data(), n, state);
        Bytes got = source;
        EXPECT_EQ(qxf::type1_encrypt_nested(got.data(), n, state), want_state) << n;
        EXPECT_EQ(got, want) << n;
    }
}

// Text dense in the bytes the walk reacts to: digits, SPACE, "-", "|", and
// whole leads, with some other bytes among them.
Bytes walk_text(std::mt19937& random, std::size_t n)
{
    static const std::string pieces[] = {"0", "1", "2", "5", "9", " ", "-", "|", "x", "\n",
                                         " -| ", " -| ", " -|", "-|", " 3 -| ", "12", "\xff"};
    Bytes out;
    while (out.size() < n) {
        const std::string& p = pieces[random() % std::size(pieces)];
        out.insert(out.end(), p.begin(), p.end());
    }
    out.resize(n);
    return out;
}

TEST(CipherPaths, WalkAgreesWithByteByByteWalk)
{
    std::mt19937 random(4);
    int successes = 0, failures = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::size_t n = random() % 120;
        Bytes text = walk_text(random, n);
        text.insert(text.end(), {' ', '-', '|'});
        std::size_t start = n ? random() % (n + 1) : 0;
        for (bool encrypt : {false, true}) {
            SCOPED_TRACE(std::string(text.begin(), text.end()) + " from " + std::to_string(start));
            Bytes want = text, got = text;
            bool want_ok = reference_walk(want.data(), start, n, encrypt);
            bool got_ok = qxf::scan_charstrings(
                got.data(), start, n, encrypt ? qxf::Direction::encrypt : qxf::Direction::decrypt);
            ASSERT_EQ(got_ok, want_ok);
            ASSERT_EQ(got, want);
            (want_ok ? successes : failures)++;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(successes, 1000);
    EXPECT_GT(failures, 1000);
}

TEST(CipherPaths, SinglePassEqualsCharstringsThenEexec)
{
    std::mt19937 random(5);
    int compared = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::size_t n = random() % 200;
        Bytes text = walk_text(random, n);
        text.insert(text.end(), {' ', '-', '|'});
        std::size_t start = n ? random() % (n + 1) : 0;
        std::uint16_t state = std::uint16_t(random());

        Bytes want = text;
        bool want_ok = reference_walk(want.data(), start, n, true);
        std::uint16_t want_state = reference_encrypt(want.data() + start, n - start, state);
        Bytes got = text;
        std::uint16_t got_state = state;
        bool got_ok = qxf::scan_charstrings_eexec(got.data(), start, n, got_state);
        ASSERT_EQ(got_ok, want_ok) << std::string(text.begin(), text.end());
        if (!want_ok)
            continue;
        ++compared;
        ASSERT_EQ(got, want) << std::string(text.begin(), text.end());
        ASSERT_EQ(got_state, want_state);
    }
    EXPECT_GT(compared, 1000);
}

TEST(CipherPaths, LongCharstringsCrossVectorBlocks)
{
    // Lengths around the vector width, with the lead at every alignment.
    std::mt19937 random(6);
    for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 250}) {
        for (std::size_t shift = 0; shift < 16; ++shift) {
            Bytes text(shift, 'x');
            std::string head = "/g " + std::to_string(length) + " -| ";
            text.insert(text.end(), head.begin(), head.end());
            Bytes data = random_bytes(random, length);
            text.insert(text.end(), data.begin(), data.end());
            text.insert(text.end(), {' ', '|', '-', '\n'});
            std::size_t limit = text.size();
            text.insert(text.end(), {' ', '-', '|'});
            for (bool encrypt : {false, true}) {
                Bytes want = text, got = text;
                ASSERT_TRUE(reference_walk(want.data(), 0, limit, encrypt));
                ASSERT_TRUE(qxf::scan_charstrings(got.data(), 0, limit,
                                                  encrypt ? qxf::Direction::encrypt
                                                          : qxf::Direction::decrypt));
                EXPECT_EQ(got, want) << length << " at " << shift;
            }
        }
    }
}

// The vector search reads ahead; text and sentinel flush against an
// inaccessible page show that it never reads past limit + 3, at any length.
TEST(CipherPaths, WalksStayWithinTextAndSentinel)
{
    GuardPage page;
    ASSERT_TRUE(page.ok());
    byte* guard = page.end();
    std::mt19937 random(7);
    for (std::size_t n = 0; n < 100; ++n)
        for (int trial = 0; trial < 20; ++trial) {
            Bytes source = walk_text(random, n);
            byte* text = guard - n - 3;
            std::copy(source.begin(), source.end(), text);
            std::memcpy(text + n, " -|", 3);
            Bytes want(text, text + n + 3);
            bool ok = reference_walk(want.data(), 0, n, false);
            EXPECT_EQ(qxf::check_charstrings(text, 0, n), ok);
            EXPECT_TRUE(std::equal(source.begin(), source.end(), text));
            EXPECT_EQ(qxf::scan_charstrings(text, 0, n, qxf::Direction::decrypt), ok);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), text));
            std::uint16_t state = 55665;
            std::copy(source.begin(), source.end(), text);
            EXPECT_EQ(qxf::scan_charstrings_eexec(text, 0, n, state), ok);
        }
}

}  // namespace
