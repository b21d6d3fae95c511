// SPDX-License-Identifier: MIT
// The core's paths for every instruction set this machine runs against the
// byte-at-a-time references of reference.h: the vector eexec decryption, the
// carried-state runs, the nested charstring-in-eexec encryption, the
// many-run encryption kernels, the three-byte search, the lead-to-lead
// charstring walk and the unpacker's single-pass walk. Inputs are random,
// with lengths and offsets chosen to cross every block boundary of the
// vector code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guard_page.h"
#include "qxfcore.h"
#include "reference.h"

namespace {

using qxf::byte;
using qxf::CpuLevel;
using Bytes = std::vector<byte>;

struct Level {
    const char* name;
    CpuLevel level;
};

// Every level this machine runs and this build allows, narrowest first: a
// capped build tests only up to its cap.
std::vector<Level> levels()
{
    std::vector<Level> all = {{"scalar", CpuLevel::scalar},
                              {"sse2", CpuLevel::sse2},
                              {"avx2", CpuLevel::avx2},
                              {"avx512", CpuLevel::avx512}};
    std::erase_if(all, [](const Level& l) { return l.level > qxf::cpu_level(); });
    return all;
}

TEST(CpuDetection, IsWhatTheProcessorRunsWithinTheBuildsCap)
{
    // Asked here of the compiler's runtime, apart from the core's own asking.
    CpuLevel runs = CpuLevel::scalar;
#if defined(__SSE2__)
    runs = CpuLevel::sse2;
#if defined(__GNUC__)
    if (__builtin_cpu_supports("avx2"))
        runs = CpuLevel::avx2;
    if (runs == CpuLevel::avx2 && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw"))
        runs = CpuLevel::avx512;
#endif
#endif
#if defined(QXF_TEST_CPU_CAP)
    runs = std::min(runs, CpuLevel::QXF_TEST_CPU_CAP);
#endif
    EXPECT_EQ(int(qxf::cpu_level()), int(runs));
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
            Bytes want(source.begin() + offset, source.begin() + offset + n);
            std::uint16_t want_state = reference::decrypt(want.data(), n, state);
            for (const Level& level : levels()) {
                SCOPED_TRACE(std::string(level.name) + " length " + std::to_string(n) +
                             " offset " + std::to_string(offset) + " state " +
                             std::to_string(state));
                Bytes got = source;
                EXPECT_EQ(qxf::type1_decrypt_run(got.data() + offset, n, state, level.level),
                          want_state);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + offset));
                // Nothing outside the range changes.
                EXPECT_TRUE(std::equal(source.begin(), source.begin() + offset, got.begin()));
                EXPECT_TRUE(std::equal(source.begin() + offset + n, source.end(),
                                       got.begin() + offset + n));
            }
        }
}

TEST(CipherPaths, RunsInPiecesEqualOneRun)
{
    std::mt19937 random(2);
    const Bytes source = random_bytes(random, 3000);
    for (int trial = 0; trial < 200; ++trial) {
        std::size_t cut = random() % source.size();
        Bytes whole = source, pieces = source;
        std::uint16_t dw = reference::decrypt(whole.data(), whole.size(), 55665);
        for (const Level& level : levels()) {
            pieces = source;
            std::uint16_t dp = qxf::type1_decrypt_run(pieces.data(), cut, 55665, level.level);
            dp = qxf::type1_decrypt_run(pieces.data() + cut, pieces.size() - cut, dp, level.level);
            EXPECT_EQ(dp, dw) << level.name;
            EXPECT_EQ(pieces, whole) << level.name;
        }

        whole = source;
        pieces = source;
        std::uint16_t ew = reference::encrypt(whole.data(), whole.size(), 4330);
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
        reference::encrypt(want.data(), n, 4330);
        std::uint16_t want_state = reference::encrypt(want.data(), n, state);
        Bytes got = source;
        EXPECT_EQ(qxf::type1_encrypt_nested(got.data(), n, state), want_state) << n;
        EXPECT_EQ(got, want) << n;
    }
}

// ---- Many runs at once -------------------------------------------------------

struct RunSet {
    std::string name;
    std::vector<std::size_t> lengths;
};

// Run counts around every lane width (8, 16 and 32, and 2 and 4 where the
// last lanes are scalar), lengths around the 16-byte step.
std::vector<RunSet> run_sets()
{
    std::mt19937 random(8);
    const std::size_t edges[] = {0, 1, 15, 16, 17, 31, 32, 33};
    auto cycling = [&](std::size_t n) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(edges[(i * 5 + n) % std::size(edges)]);
        return out;
    };
    auto randomly = [&](std::size_t n, std::size_t most) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(random() % (most + 1));
        return out;
    };
    std::vector<RunSet> sets = {{"none", {}}, {"one empty", {0}}, {"one byte", {1}}};
    for (std::size_t n : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 29, 31, 32, 33, 53, 101}) {
        sets.push_back({std::to_string(n) + " of the edge lengths", cycling(n)});
        sets.push_back({std::to_string(n) + " random to 3 KiB", randomly(n, 3000)});
    }
    for (std::size_t n : {8, 33})
        for (std::size_t length : {0, 16, 47})
            sets.push_back({std::to_string(n) + " all " + std::to_string(length),
                            std::vector<std::size_t>(n, length)});
    // Long runs whose ends lie a few steps apart: stretches in which no run
    // starts or ends, at every width, each broken by an end or by a run
    // taken from those waiting.
    for (std::size_t n : {3, 12, 20, 37}) {
        std::vector<std::size_t> staggered;
        for (std::size_t i = 0; i < n; ++i)
            staggered.push_back(300 + 97 * i + i % 3);
        sets.push_back({std::to_string(n) + " staggered long", staggered});
    }
    // More runs than 32 lanes, shorter than a kilobyte on average, so that
    // the widest kernel takes them, with a stretch before the first ends.
    std::vector<std::size_t> staggered_short;
    for (std::size_t i = 0; i < 40; ++i)
        staggered_short.push_back(500 + 13 * i);
    sets.push_back({"40 staggered short", staggered_short});
    // The long run goes last and first in the array, among short ones.
    std::vector<std::size_t> short_runs = randomly(60, 200);
    std::vector<std::size_t> long_last = short_runs, long_first = short_runs;
    long_last.push_back(300000);
    long_first.insert(long_first.begin(), 300000);
    sets.push_back({"long among short, last", long_last});
    sets.push_back({"long among short, first", long_first});
    sets.push_back({"two long among short", [&] {
                        std::vector<std::size_t> v = randomly(40, 100);
                        v[3] = 70000;
                        v[30] = 50001;
                        return v;
                    }()});
    return sets;
}

// Where the runs live: each in a buffer of exactly its size (the sanitizer
// sees any access past it), packed edge to edge in one buffer, or in one
// buffer with guard bytes between them that must not change.
enum class Layout { own_buffers, packed, guarded };

// Checks each run as it is told of: whole and final then, told once, and
// with the hit of want_hit where that is given. The runs are found by their
// place in the array.
class EndsCheck final : public qxf::RunEnds {
public:
    EndsCheck(const qxf::CipherRun* runs, const std::vector<Bytes>& want,
              const std::vector<std::uint16_t>& want_state, std::vector<bool> want_hit = {})
        : runs_(runs), want_(want), want_state_(want_state), want_hit_(std::move(want_hit)),
          told_(want.size(), 0)
    {
    }

    void ended(qxf::CipherRun& run) override
    {
        std::size_t i = std::size_t(&run - runs_);
        ASSERT_LT(i, want_.size());
        ++told_[i];
        EXPECT_TRUE(std::equal(want_[i].begin(), want_[i].end(), run.bytes))
            << "run " << i << " of " << run.count << " bytes told of before it was done";
        EXPECT_EQ(run.state, want_state_[i]) << "run " << i << " told of before its state";
        if (!want_hit_.empty()) {
            EXPECT_EQ(run.hit, want_hit_[i]) << "run " << i << " of " << run.count << " bytes";
        }
    }

    void expect_each_told_once() const
    {
        for (std::size_t i = 0; i < told_.size(); ++i)
            EXPECT_EQ(told_[i], 1) << "run " << i;
    }

private:
    const qxf::CipherRun* runs_;
    const std::vector<Bytes>& want_;
    const std::vector<std::uint16_t>& want_state_;
    const std::vector<bool> want_hit_;
    std::vector<int> told_;
};

// The narrower levels are also the last steps of the wider ones. Runs in
// one buffer are also told of one by one as they end.
TEST(CipherRuns, EveryLevelEqualsOneChainPerRun)
{
    std::mt19937 random(9);
    const std::vector<RunSet> sets = run_sets();
    for (const Level& level : levels())
        for (const RunSet& set : sets)
            for (Layout layout : {Layout::own_buffers, Layout::packed, Layout::guarded}) {
                SCOPED_TRACE(std::string(level.name) + ", " + set.name + ", layout " +
                             std::to_string(int(layout)));
                const std::size_t n = set.lengths.size();
                const std::size_t guard = layout == Layout::guarded ? 7 : 0;
                std::vector<Bytes> own(n);
                std::size_t total = guard;
                for (std::size_t length : set.lengths)
                    total += length + guard;
                Bytes shared = random_bytes(random, total);
                std::vector<qxf::CipherRun> runs(n);
                for (std::size_t i = 0, at = guard; i < n; ++i) {
                    std::size_t length = set.lengths[i];
                    if (layout == Layout::own_buffers) {
                        own[i] = random_bytes(random, length);
                        runs[i].bytes = own[i].data();
                    } else {
                        runs[i].bytes = shared.data() + at;
                        at += length + guard;
                    }
                    runs[i].count = length;
                    runs[i].state = std::uint16_t(random());
                }
                // The array order is not the order in memory.
                std::shuffle(runs.begin(), runs.end(), random);

                const Bytes shared_before = shared;
                std::vector<Bytes> want(n);
                std::vector<std::uint16_t> want_state(n);
                for (std::size_t i = 0; i < n; ++i) {
                    want[i].assign(runs[i].bytes, runs[i].bytes + runs[i].count);
                    want_state[i] =
                        reference::encrypt(want[i].data(), runs[i].count, runs[i].state);
                }
                if (layout == Layout::own_buffers) {
                    qxf::type1_encrypt_runs(runs.data(), n, level.level);
                } else {
                    EndsCheck ends(runs.data(), want, want_state);
                    qxf::type1_encrypt_runs(runs.data(), n, ends, level.level);
                    ends.expect_each_told_once();
                }
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(runs[i].count, want[i].size());
                    ASSERT_TRUE(std::equal(want[i].begin(), want[i].end(), runs[i].bytes))
                        << "run " << i << " of " << runs[i].count << " bytes";
                    ASSERT_EQ(runs[i].state, want_state[i]) << "run " << i;
                }
                // The guard before each run and the one after the last.
                for (std::size_t i = 0, at = 0; guard != 0 && i <= n; ++i) {
                    for (std::size_t g = at; g < at + guard; ++g)
                        ASSERT_EQ(shared[g], shared_before[g]) << "guard byte at " << g;
                    if (i < n)
                        at += guard + set.lengths[i];
                }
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
            Bytes want = text;
            bool want_ok = reference::walk(want.data(), start, n, encrypt);
            for (const Level& level : levels()) {
                Bytes got = text;
                bool got_ok = qxf::scan_charstrings(
                    got.data(), start, n,
                    encrypt ? qxf::Direction::encrypt : qxf::Direction::decrypt, level.level);
                ASSERT_EQ(got_ok, want_ok) << level.name;
                ASSERT_EQ(got, want) << level.name;
            }
            (want_ok ? successes : failures)++;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(successes, 1000);
    EXPECT_GT(failures, 1000);
}

// Long text where leads are few and far apart, with bars that lead nothing
// ("|" alone, "-|", " |") anywhere in the blocks the search takes at once.
TEST(CipherPaths, WalkFindsSparseLeadsAmongStrayBars)
{
    static const std::string pieces[] = {"x", "x", "x", "x", "x", "x", "|", "-|", " |",
                                         "\xff", " ", "7", " 2 -| ", " 40 -| "};
    std::mt19937 random(6);
    int leads = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        std::size_t n = random() % 400;
        Bytes text;
        while (text.size() < n) {
            // Leads one piece in forty; other pieces as often as drawn.
            std::size_t k = random() % std::size(pieces);
            if (k >= std::size(pieces) - 2 && random() % 20 != 0)
                k = 0;
            text.insert(text.end(), pieces[k].begin(), pieces[k].end());
        }
        text.resize(n);
        text.insert(text.end(), {' ', '-', '|'});
        std::size_t start = n ? random() % (n + 1) : 0;
        SCOPED_TRACE(std::string(text.begin(), text.end()) + " from " + std::to_string(start));
        Bytes want = text;
        bool want_ok = reference::walk(want.data(), start, n, true);
        for (const Level& level : levels()) {
            SCOPED_TRACE(level.name);
            Bytes got = text;
            ASSERT_EQ(qxf::scan_charstrings(got.data(), start, n, qxf::Direction::encrypt,
                                            level.level),
                      want_ok);
            ASSERT_EQ(got, want);
            Bytes together = text;
            ASSERT_EQ(qxf::encrypt_charstrings_together(together.data(), start, n, level.level),
                      want_ok);
            ASSERT_EQ(together, want);
            ASSERT_EQ(qxf::check_charstrings(text.data(), start, n, level.level), want_ok);
        }
        leads += want != text;
    }
    // Some texts had charstrings to encrypt.
    EXPECT_GT(leads, 200);
}

// Texts of more charstrings than one call of the many-run cipher takes,
// around the count where the calls split, with a bad lead late or none.
TEST(CipherPaths, CharstringsTogetherAcrossBatches)
{
    std::mt19937 random(10);
    for (std::size_t count : {1, 255, 256, 257, 511, 513, 900})
        for (bool bad_lead : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (bad_lead ? " with a bad lead" : ""));
            std::string text;
            for (std::size_t i = 0; i < count; ++i) {
                if (bad_lead && i == count - count / 4 - 1)
                    text += "/bad 3 -|x";
                std::size_t length = random() % 60;
                text += "/g" + std::to_string(i) + " " + std::to_string(length) + " -| ";
                for (std::size_t j = 0; j < length; ++j)
                    text += char(random());
                text += " |-\n";
            }
            std::size_t n = text.size();
            text += " -|";
            Bytes want(text.begin(), text.end());
            bool want_ok = reference::walk(want.data(), 0, n, true);
            EXPECT_EQ(want_ok, !bad_lead);
            for (const Level& level : levels()) {
                Bytes got(text.begin(), text.end());
                EXPECT_EQ(qxf::encrypt_charstrings_together(got.data(), 0, n, level.level),
                          want_ok)
                    << level.name;
                EXPECT_TRUE(got == want) << level.name;
            }
        }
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
        bool want_ok = reference::walk(want.data(), start, n, true);
        std::uint16_t want_state = reference::encrypt(want.data() + start, n - start, state);
        for (const Level& level : levels()) {
            SCOPED_TRACE(level.name);
            Bytes got = text;
            std::uint16_t got_state = state;
            bool got_ok = qxf::scan_charstrings_eexec(got.data(), start, n, got_state, level.level);
            ASSERT_EQ(got_ok, want_ok) << std::string(text.begin(), text.end());
            if (!want_ok)
                continue;
            ASSERT_EQ(got, want) << std::string(text.begin(), text.end());
            ASSERT_EQ(got_state, want_state);
        }
        compared += want_ok;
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
                Bytes want = text;
                ASSERT_TRUE(reference::walk(want.data(), 0, limit, encrypt));
                for (const Level& level : levels()) {
                    Bytes got = text;
                    ASSERT_TRUE(qxf::scan_charstrings(
                        got.data(), 0, limit,
                        encrypt ? qxf::Direction::encrypt : qxf::Direction::decrypt,
                        level.level));
                    EXPECT_EQ(got, want) << level.name << ": " << length << " at " << shift;
                }
            }
        }
    }
}

// A font's eexec text as the lanes see it: charstrings of 0 to a few hundred
// bytes (now and then a few thousand) between gaps of stray bars and digits,
// the last bytes of a gap at times spelling a lead's fourth byte wrong.
// With long_charstring or long_gap, one charstring or gap is too long for a
// mark. The run's first bytes (lead bytes, say) come before the text.
struct FontText {
    Bytes bytes;  // run bytes, then the sentinel
    std::size_t start, limit;
};

FontText font_text(std::mt19937& random, std::size_t charstrings, bool long_charstring,
                   bool long_gap, bool bad_lead)
{
    // No piece ends in a SPACE, so no two spell a lead.
    static const std::string gaps[] = {"x", " ND\n/a", " |-\n", "x-|", " |", "\n", "\xff",
                                       " NP\ndup 5"};
    FontText f;
    f.start = random() % 6;
    f.bytes = random_bytes(random, f.start);
    // A gap follows a charstring: the odd one is never the first.
    const std::size_t odd_one = charstrings > 1 ? 1 + random() % (charstrings - 1) : 0;
    for (std::size_t i = 0; i < charstrings; ++i) {
        std::string gap = gaps[random() % std::size(gaps)];
        for (unsigned more = random() % 4; more-- > 0;)
            gap += gaps[random() % std::size(gaps)];
        if (long_gap && i == odd_one)
            gap.append(70000, 'g');
        std::size_t length = random() % 8 == 0 ? random() % 4 : random() % 300;
        if (random() % 64 == 0)
            length = 1000 + random() % 5000;
        if (long_charstring && i == odd_one)
            length = 65536 + random() % 3;
        if (i == 0 && random() % 2 == 0)
            gap.clear();  // a lead where the text starts
        std::string lead = gap + " " + std::to_string(length) + " -| ";
        if (bad_lead && i == odd_one)
            lead.back() = 'x';
        f.bytes.insert(f.bytes.end(), lead.begin(), lead.end());
        Bytes data = random_bytes(random, length);
        f.bytes.insert(f.bytes.end(), data.begin(), data.end());
    }
    const std::string tail = " ND\nend\n";
    f.bytes.insert(f.bytes.end(), tail.begin(), tail.end());
    f.limit = f.bytes.size();
    f.bytes.insert(f.bytes.end(), {' ', '-', '|'});
    return f;
}

// Marked runs, the charstrings encrypted in the eexec lanes' own pass, equal
// the charstrings encrypted first and the whole run afterwards, at every
// level, among plain runs, however many runs share the lanes and however
// long they are; runs that are too long to mark or malformed are told so.
TEST(CipherRuns, MarkedRunsEqualCharstringsThenEexec)
{
    struct Case {
        const char* name;
        std::size_t runs, least, most;  // charstrings a run
        std::size_t plain;              // plain runs beside them
    };
    static const Case cases[] = {
        {"one", 1, 0, 40, 0},
        {"two long", 2, 100, 400, 0},
        {"few long", 3, 100, 400, 0},
        {"four long, one of them plain", 3, 100, 400, 1},
        {"many short", 40, 0, 6, 5},
        {"a lane's worth and more", 17, 20, 200, 3},
        {"more than two vectors", 70, 1, 30, 10},
        // Every lane of the widest kernel busy through long stretches
        // without plans, charstrings crossing from one to the next.
        {"a wide vector of long runs", 40, 150, 300, 4},
        {"uneven", 24, 0, 600, 2},
    };
    std::mt19937 random(12);
    for (const Case& c : cases)
        // A dozen trials: a charstring that ends with a lane's block just
        // before the run moves to the plain chain took about ten to show.
        for (int trial = 0; trial < 12; ++trial) {
            SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
            std::vector<FontText> texts;
            std::vector<Bytes> want;
            std::vector<std::uint16_t> want_state, state;
            for (std::size_t i = 0; i < c.runs + c.plain; ++i) {
                if (i < c.runs)
                    texts.push_back(font_text(random, c.least + random() % (c.most - c.least + 1),
                                              false, false, false));
                else
                    texts.push_back({random_bytes(random, random() % 3000), 0, 0});
                if (i >= c.runs)
                    texts.back().limit = texts.back().bytes.size();
                state.push_back(std::uint16_t(random()));
                Bytes w = texts.back().bytes;
                if (i < c.runs) {
                    ASSERT_TRUE(reference::walk(w.data(), texts[i].start, texts[i].limit, true));
                }
                want_state.push_back(reference::encrypt(w.data(), texts[i].limit, state[i]));
                want.push_back(std::move(w));
            }
            for (const Level& level : levels()) {
                SCOPED_TRACE(level.name);
                std::vector<FontText> got = texts;
                std::vector<qxf::CipherRun> runs;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    byte* first = nullptr;
                    if (i < c.runs) {
                        ASSERT_EQ(qxf::mark_charstrings(got[i].bytes.data(), got[i].start,
                                                        got[i].limit, first, level.level),
                                  qxf::Marking::marked);
                    }
                    runs.push_back({got[i].bytes.data(), got[i].limit, state[i], first});
                }
                std::shuffle(runs.begin(), runs.end(), random);
                if (trial % 2 == 0) {
                    qxf::type1_encrypt_runs(runs.data(), runs.size(), level.level);
                } else {
                    // Told of as each ends, its charstrings' leads put back.
                    std::vector<Bytes> want_now;
                    std::vector<std::uint16_t> state_now;
                    for (const qxf::CipherRun& run : runs) {
                        std::size_t i = 0;
                        while (got[i].bytes.data() != run.bytes)
                            ++i;
                        want_now.push_back(Bytes(want[i].begin(), want[i].begin() + run.count));
                        state_now.push_back(want_state[i]);
                    }
                    EndsCheck ends(runs.data(), want_now, state_now);
                    qxf::type1_encrypt_runs(runs.data(), runs.size(), ends, level.level);
                    ends.expect_each_told_once();
                }
                for (const qxf::CipherRun& run : runs) {
                    std::size_t i = 0;
                    while (got[i].bytes.data() != run.bytes)
                        ++i;
                    ASSERT_TRUE(got[i].bytes == want[i]) << "run " << i;
                    ASSERT_EQ(run.state, want_state[i]) << "run " << i;
                }
            }
        }
}

TEST(CipherRuns, MarkingRefusesWhatTheWalkRefusesOrAMarkCannotHold)
{
    struct Case {
        const char* name;
        bool long_charstring, long_gap, bad_lead;
        qxf::Marking marking;
    };
    static const Case cases[] = {
        {"a charstring of 64 KiB", true, false, false, qxf::Marking::unmarkable},
        {"a gap of 64 KiB", false, true, false, qxf::Marking::unmarkable},
        {"a bad lead", false, false, true, qxf::Marking::malformed},
    };
    std::mt19937 random(13);
    for (const Case& c : cases)
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(c.name);
            FontText f = font_text(random, 2 + random() % 30, c.long_charstring, c.long_gap,
                                   c.bad_lead);
            Bytes w = f.bytes;
            EXPECT_EQ(reference::walk(w.data(), f.start, f.limit, true), !c.bad_lead);
            for (const Level& level : levels()) {
                Bytes got = f.bytes;
                byte* first = got.data();
                EXPECT_EQ(qxf::mark_charstrings(got.data(), f.start, f.limit, first, level.level),
                          c.marking)
                    << level.name;
                // Unmarked, the text is as it was and no run follows marks.
                if (c.marking == qxf::Marking::unmarkable) {
                    EXPECT_TRUE(got == f.bytes) << level.name;
                    EXPECT_EQ(first, nullptr) << level.name;
                }
            }
        }
}

// A compact record's eexec run: lead bytes of zero, then charstrings led by
// SPACE, token, SPACE between gaps of text, then a tail of text. plain is
// what the eexec chain must take, its charstrings as cipher; compact holds
// them decrypted, as the run does before the lanes encrypt them. The cipher
// is drawn first, so that a test may put SPACE, "-", "|" anywhere in it.
struct WatchedText {
    Bytes plain;
    std::vector<std::pair<std::size_t, std::size_t>> data;  // [begin, end) of each charstring
    std::string token;
    std::uint16_t state;  // the run's

    Bytes compact() const
    {
        Bytes out = plain;
        for (auto [begin, end] : data)
            reference::decrypt(out.data() + begin, end - begin, 4330);
        return out;
    }
    void put(std::size_t at, const std::string& s)
    {
        std::copy(s.begin(), s.end(), plain.begin() + std::ptrdiff_t(at));
    }
    bool has_lead() const
    {
        static const std::string lead = " -|";
        return std::search(plain.begin(), plain.end(), lead.begin(), lead.end()) != plain.end();
    }
};

WatchedText watched_text(std::mt19937& random, const std::string& token,
                         const std::vector<std::size_t>& lengths, const std::string& tail)
{
    // No gap holds SPACE, "-", "|", nor ends in SPACE or digits.
    static const std::string gaps[] = {"x", " ND\n/a", " |-\n", "x-|", "\n", "\xff", " NP\ndup 5x"};
    WatchedText t{Bytes(4, 0), {}, token, std::uint16_t(random())};
    for (std::size_t length : lengths) {
        std::string lead =
            gaps[random() % std::size(gaps)] + " " + std::to_string(length) + " " + token + " ";
        t.plain.insert(t.plain.end(), lead.begin(), lead.end());
        Bytes cipher = random_bytes(random, length);
        t.data.push_back({t.plain.size(), t.plain.size() + length});
        t.plain.insert(t.plain.end(), cipher.begin(), cipher.end());
    }
    t.plain.insert(t.plain.end(), tail.begin(), tail.end());
    return t;
}

// Watched runs, their charstrings marked, report whether the bytes they fed
// the eexec chain hold SPACE, "-", "|": anywhere in a block or across two,
// in a run's last few bytes, across a charstring's end, in the text, in a
// run that ends on a narrower width than it started, and nowhere, with the
// lanes' staging holding the lead of another run that ended before.
TEST(CipherRuns, WatchedRunsTellWhetherTheChainTookALead)
{
    std::mt19937 random(14);
    const std::string tokens[] = {"RD", "rdx", "readit"};
    auto text = [&](const std::vector<std::size_t>& lengths, const std::string& tail = " ND\n") {
        return watched_text(random, tokens[random() % std::size(tokens)], lengths, tail);
    };
    // A lead at every place of a block, inside a charstring.
    auto at_every_place = [&](std::size_t from) {
        std::vector<WatchedText> out;
        for (std::size_t shift = 0; shift < 32; ++shift) {
            out.push_back(text({40, 1000, 30}));
            out.back().put(out.back().data[1].first + from + shift, " -|");
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<WatchedText> texts;
    };
    std::vector<Case> cases;
    cases.push_back({"none", {}});
    for (int i = 0; i < 20; ++i)
        cases.back().texts.push_back(text({std::size_t(random() % 500), 3, 0, 700}));
    cases.push_back({"in a charstring, at every place of a block", at_every_place(100)});
    cases.push_back({"a run's last bytes", {}});
    for (std::size_t length = 40; length < 56; ++length)
        for (std::size_t back : {3, 4, 9}) {
            cases.back().texts.push_back(text({20, length}, ""));
            cases.back().texts.back().put(cases.back().texts.back().plain.size() - back, " -|");
        }
    cases.push_back({"across a charstring's end, and in the text", {}});
    for (int i = 0; i < 12; ++i) {
        cases.back().texts.push_back(text({50, std::size_t(30 + i)}, "| ND\n"));
        cases.back().texts.back().put(cases.back().texts.back().data[1].second - 2, " -");
        cases.back().texts.push_back(text({50, std::size_t(30 + i)}, "/a 2 -| ab\n"));
    }
    // The lanes empty one by one, runs move between lanes and widths, and
    // the last goes to the plain chain: long staggered runs, each with a
    // lead near its start, in its middle or near its end, or with none.
    cases.push_back({"staggered long, ending on narrower widths", {}});
    for (std::size_t i = 0; i < 37; ++i) {
        const std::size_t length = 300 + 97 * i + i % 3;
        const std::size_t at[] = {5, length / 2, length - 9};
        WatchedText t = text({30, length, 20});
        if (i % 2 == 0)
            t.put(t.data[1].first + at[i / 2 % 3], " -|");
        cases.back().texts.push_back(t);
    }
    // A lane's staging keeps the last block of the run before, as it was
    // or as it was encrypted: a lead in the last 13 bytes of one run, or in
    // their cipher, must not count in the next run's last 5.
    cases.push_back({"a lead in staging", {}});
    for (int i = 0; i < 60; ++i) {
        WatchedText t = text({std::size_t(16 * (i % 5) + 97)}, "");
        const std::size_t last = i % 3 == 0 ? 5 : 13;
        std::string tail((last + 32 - (t.plain.size() + 3) % 16) % 16, 'x');
        tail += i % 3 == 1 ? " -|" : "xxx";
        t.plain.insert(t.plain.end(), tail.begin(), tail.end());
        if (i % 3 == 2) {
            // The bytes that encrypt to SPACE, "-", "|" where the run ends.
            Bytes head(t.plain.begin(), t.plain.end() - 3);
            std::uint16_t r = reference::encrypt(head.data(), head.size(), t.state);
            for (std::size_t j = t.plain.size() - 3; j < t.plain.size(); ++j) {
                byte cipher = byte(" -|"[j + 3 - t.plain.size()]);
                t.plain[j] = byte(cipher ^ (r >> 8));
                r = std::uint16_t((cipher + r) * 52845u + 22719u);
            }
        }
        cases.back().texts.push_back(t);
    }
    for (const Level& level : levels())
        for (const Case& c : cases)
            for (bool told : {false, true}) {
                SCOPED_TRACE(std::string(level.name) + ", " + c.name);
                // Against the plain body's bytes through one chain and a
                // search for SPACE, "-", "|" in them.
                std::vector<Bytes> bytes, want;
                std::vector<std::uint16_t> want_state;
                std::vector<bool> want_hit;
                std::vector<qxf::CipherRun> runs;
                for (const WatchedText& t : c.texts) {
                    bytes.push_back(t.compact());
                    want.push_back(t.plain);
                    want_state.push_back(
                        reference::encrypt(want.back().data(), want.back().size(), t.state));
                    want_hit.push_back(t.has_lead());
                }
                for (std::size_t i = 0; i < c.texts.size(); ++i) {
                    qxf::CipherRun r{bytes[i].data(), bytes[i].size(), c.texts[i].state};
                    ASSERT_EQ(qxf::mark_led_charstrings(bytes[i].data(), 4, bytes[i].size(),
                                                        c.texts[i].token, r.marks),
                              qxf::Marking::marked);
                    qxf::led_mark_bytes(c.texts[i].token, r.lead);
                    r.watch = true;
                    runs.push_back(r);
                }
                EndsCheck check(runs.data(), want, want_state, want_hit);
                if (told) {
                    qxf::type1_encrypt_runs(runs.data(), runs.size(), check, level.level);
                    check.expect_each_told_once();
                } else {
                    qxf::type1_encrypt_runs(runs.data(), runs.size(), level.level);
                    for (qxf::CipherRun& r : runs)
                        check.ended(r);
                }
            }
}

// The vector searches read ahead; text and sentinel flush against an
// inaccessible page show that no walk reads past limit + 3, at any length.
TEST(CipherPaths, WalksStayWithinTextAndSentinel)
{
    GuardPage page;
    ASSERT_TRUE(page.ok());
    byte* guard = page.end();
    std::mt19937 random(7);
    for (std::size_t n = 0; n < 160; ++n)
        for (int trial = 0; trial < 20; ++trial) {
            Bytes source = walk_text(random, n);
            byte* text = guard - n - 3;
            std::copy(source.begin(), source.end(), text);
            std::memcpy(text + n, " -|", 3);
            Bytes want(text, text + n + 3);
            bool ok = reference::walk(want.data(), 0, n, false);
            for (const Level& level : levels()) {
                SCOPED_TRACE(level.name);
                std::copy(source.begin(), source.end(), text);
                EXPECT_EQ(qxf::check_charstrings(text, 0, n, level.level), ok);
                EXPECT_TRUE(std::equal(source.begin(), source.end(), text));
                EXPECT_EQ(qxf::scan_charstrings(text, 0, n, qxf::Direction::decrypt, level.level),
                          ok);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), text));
                std::uint16_t state = 55665;
                std::copy(source.begin(), source.end(), text);
                EXPECT_EQ(qxf::scan_charstrings_eexec(text, 0, n, state, level.level), ok);
                std::copy(source.begin(), source.end(), text);
                EXPECT_EQ(qxf::encrypt_charstrings_together(text, 0, n, level.level), ok);
            }
        }
}

// The three-byte search at every level against a plain search, with the
// readable bytes flush against an inaccessible page: the match anywhere
// from the first candidate to the last three bytes, behind near misses
// (two of the three bytes, or all three out of order).
TEST(CipherPaths, FindThreeFindsTheFirstMatchWithinReadable)
{
    GuardPage page;
    ASSERT_TRUE(page.ok());
    std::mt19937 random(11);
    static const std::string noise[] = {"x", "\n", "e", "\ne", "e\n", "\n\n", "ee", "\ne\n"};
    for (std::size_t readable = 3; readable < 120; ++readable)
        for (int trial = 0; trial < 20; ++trial) {
            // Noise, then a match at a random place or at the very end.
            std::string text;
            while (text.size() < readable)
                text += noise[random() % std::size(noise)];
            text.resize(readable);
            std::size_t at = trial % 4 == 0 ? readable - 3 : random() % (readable - 2);
            text.replace(at, 3, "\ne\n");
            std::size_t pos = random() % (text.find("\ne\n") + 1);
            byte* bytes = page.end() - readable;
            std::memcpy(bytes, text.data(), readable);
            for (const Level& level : levels())
                ASSERT_EQ(qxf::find_three(bytes, pos, readable, '\n', 'e', '\n', level.level),
                          text.find("\ne\n", pos))
                    << level.name << ": " << readable << " bytes from " << pos;
        }
}

}  // namespace
