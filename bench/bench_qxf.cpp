// SPDX-License-Identifier: MIT
// Kernels and in-memory transforms of qxfpack and qxfunpack, in bytes per
// second, on a real font and on a large synthetic one. The plain
// byte-at-a-time cipher loops below are the baseline the fast paths are
// measured against, so both always come from the same run.
//
//   QXF_BENCH_FONT=/path/to/font.pfb ./qxf_bench
//
// The many-run encryption (type1_encrypt_runs and each of its widths) is
// measured against type1_encrypt_run on each run in turn, on sets of runs
// shaped like eexec portions and charstrings, and on 1 to 16 runs of one
// length (kernel_ratios.py tabulates those by the number of runs).
//
// The kernels transform their input in place again and again, which costs
// the same whatever the bytes are. The whole transforms start every
// iteration from a fresh copy, as the programs do; memcpy_font shows what
// that copy costs. The Debian fonts introduce their charstrings with RD,
// not " -| ", so on them the walk is the search for leads alone; the
// synthetic font is where charstrings are decrypted and encrypted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack.h"
#include "reference.h"
#include "unpack.h"

namespace {

using qxf::byte;
using Bytes = std::vector<byte>;

// ---- Baseline: the cipher one byte at a time -----------------------------

[[gnu::noinline]] void plain_decrypt(byte* p, std::size_t n, std::uint16_t r)
{
    reference::decrypt(p, n, r);
}

[[gnu::noinline]] void plain_encrypt(byte* p, std::size_t n, std::uint16_t r)
{
    reference::encrypt(p, n, r);
}

// The charstring walk with the plain loops: the baseline for the product's
// walk. Same rules, without the product's length checks (inputs here are
// well formed).
template <typename Cipher>
void plain_walk(byte* text, std::size_t limit, Cipher cipher)
{
    std::uint32_t length = 0;
    for (std::size_t pos = 0;;) {
        byte b = text[pos];
        if (b >= '0' && b <= '9') {
            length = length * 10 + unsigned(b - '0');
            ++pos;
        } else if (b == ' ' && text[pos + 1] == '-' && text[pos + 2] == '|') {
            if (pos >= limit)
                return;
            cipher(text + pos + 4, length, 4330);
            pos += 4 + length;
        } else {
            length = 0;
            ++pos;
        }
    }
}

// ---- Inputs ---------------------------------------------------------------

void append(Bytes& out, std::string_view s)
{
    out.insert(out.end(), s.begin(), s.end());
}

void append_block(Bytes& out, qxf::BlockType type, const Bytes& data)
{
    byte h[qxf::pfb_header_size];
    qxf::put_block_header(h, type, std::uint32_t(data.size()));
    out.insert(out.end(), h, h + sizeof h);
    out.insert(out.end(), data.begin(), data.end());
}

// A font shaped like the real ones (subroutines, then glyphs, each a
// charstring of a few dozen to a few hundred bytes), scaled up to about
// target bytes of eexec text. Built with the plain loops above, so the
// product's cipher is not checked against itself.
Bytes synthetic_font(std::size_t target)
{
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::geometric_distribution<int> extra(1.0 / 90);
    Bytes text(4, 0);  // lead bytes
    append(text, "dup /Private 8 dict dup begin\n/RD{string currentfile exch readstring pop}"
                 " executeonly def\n/lenIV 4 def\n/Subrs 4000 array\n");
    for (unsigned n = 0; text.size() < target; ++n) {
        std::size_t length = 12 + std::size_t(extra(random)) % 2000;
        Bytes data(length);
        for (byte& b : data)
            b = byte(any_byte(random));
        plain_encrypt(data.data(), data.size(), 4330);
        char head[48];
        std::snprintf(head, sizeof head, n % 3 ? "/g%u %zu -| " : "dup %u %zu -| ", n, length);
        append(text, head);
        text.insert(text.end(), data.begin(), data.end());
        append(text, n % 3 ? " |-\n" : " |\n");
    }
    append(text, "end\nend\nreadonly put\nnoaccess put\n"
                 "dup/FontName get exch definefont pop\nmark currentfile closefile\n");
    plain_encrypt(text.data(), text.size(), 55665);

    Bytes plain;
    append(plain, "%!PS-AdobeFont-1.0: Synthetic 001.000\n/FontName /Synthetic def\n"
                  "currentfile eexec\n");
    Bytes trailer;
    for (int i = 0; i < 8; ++i)
        append(trailer, "0000000000000000000000000000000000000000000000000000000000000000\n");
    append(trailer, "cleartomark\n");
    Bytes font;
    append_block(font, qxf::BlockType::ascii, plain);
    append_block(font, qxf::BlockType::binary, text);
    append_block(font, qxf::BlockType::ascii, trailer);
    font.push_back(qxf::pfb_marker);
    font.push_back(byte(qxf::BlockType::end));
    return font;
}

Bytes read_file(const char* path)
{
    Bytes out;
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return out;
    byte chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

// One font and everything derived from it that the benchmarks start from.
struct Subject {
    std::string error;  // non-empty when the font is unusable
    Bytes font;
    Bytes eexec_cipher;  // the binary block as stored
    Bytes eexec_plain;   // decrypted text up to the closing lines, then LF and the sentinel
    std::size_t eexec_limit = 0;
    Bytes body;          // the record body qxfpack makes of the font
    std::vector<std::pair<std::size_t, std::size_t>> charstrings;  // in eexec_plain
    std::size_t charstring_bytes = 0;
};

Subject make_subject(Bytes font)
{
    Subject s;
    s.font = std::move(font);
    if (s.font.size() < 12 || s.font[0] != qxf::pfb_marker) {
        s.error = "not a PFB font";
        return s;
    }
    // The first binary block.
    for (std::size_t at = 0; at + qxf::pfb_header_size <= s.font.size();) {
        const byte* h = s.font.data() + at;
        if (h[0] != qxf::pfb_marker || h[1] == byte(qxf::BlockType::end))
            break;
        std::size_t length = qxf::read_u32_le(h + 2);
        const byte* data = h + qxf::pfb_header_size;
        bool whole = data + length <= s.font.data() + s.font.size();
        if (h[1] == byte(qxf::BlockType::binary) && whole) {
            s.eexec_cipher.assign(data, data + length);
            break;
        }
        at += qxf::pfb_header_size + length;
    }
    Bytes work = s.font;
    std::size_t body_length = 0;
    if (s.eexec_cipher.empty() ||
        qxf::pack_font(work.data(), work.size(), body_length) != qxf::PackResult::ok) {
        s.error = "font does not pack";
        return s;
    }
    s.body.assign(work.begin(), work.begin() + std::ptrdiff_t(body_length));

    // The walk's input: the decrypted block without its closing lines.
    s.eexec_plain = s.eexec_cipher;
    plain_decrypt(s.eexec_plain.data(), s.eexec_plain.size(), 55665);
    std::string_view text(reinterpret_cast<const char*>(s.eexec_plain.data()),
                          s.eexec_plain.size());
    std::size_t cut = text.rfind("dup");
    s.eexec_limit = cut == std::string_view::npos ? s.eexec_plain.size() : cut;
    s.eexec_plain.resize(s.eexec_limit);
    append(s.eexec_plain, "\n -| ");
    ++s.eexec_limit;
    Bytes scratch = s.eexec_plain;
    plain_walk(scratch.data(), s.eexec_limit, [&](byte* data, std::size_t n, std::uint16_t) {
        if (n > 0)
            s.charstrings.emplace_back(std::size_t(data - scratch.data()), n);
        s.charstring_bytes += n;
    });
    return s;
}

const Subject& real_font()
{
    static const Subject s = [] {
        const char* path = std::getenv("QXF_BENCH_FONT");
        if (!path || !*path)
            path = QXF_BENCH_DEFAULT_FONT;
        Bytes font = read_file(path);
        Subject subject = make_subject(font);
        if (font.empty())
            subject.error = std::string("cannot read ") + path + " (set QXF_BENCH_FONT)";
        return subject;
    }();
    return s;
}

const Subject& synthetic()
{
    static const Subject s = make_subject(synthetic_font(std::size_t(32) << 20));
    return s;
}

int current_subject = 0;  // 0: the real font, 1: the synthetic one

const Subject& subject_of(const benchmark::State&)
{
    return current_subject == 0 ? real_font() : synthetic();
}

bool usable(benchmark::State& state, const Subject& s)
{
    if (s.error.empty()) {
        return true;
    }
    state.SkipWithError(s.error.c_str());
    return false;
}

void count_bytes(benchmark::State& state, std::size_t per_iteration)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(per_iteration));
}

// ---- Cipher kernels -------------------------------------------------------

template <void (*Cipher)(byte*, std::size_t, std::uint16_t)>
void cipher_on_eexec(benchmark::State& state)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    Bytes work = s.eexec_cipher;
    for (auto _ : state) {
        Cipher(work.data(), work.size(), qxf::eexec_key);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, work.size());
}

void plain_loop_decrypt(benchmark::State& state)
{
    cipher_on_eexec<plain_decrypt>(state);
}
void type1_decrypt(benchmark::State& state)
{
    cipher_on_eexec<qxf::type1_decrypt>(state);
}
void plain_loop_encrypt(benchmark::State& state)
{
    cipher_on_eexec<plain_encrypt>(state);
}
void type1_encrypt_from_key(byte* p, std::size_t n, std::uint16_t key)
{
    qxf::type1_encrypt_run(p, n, key);
}
void type1_encrypt(benchmark::State& state)
{
    cipher_on_eexec<type1_encrypt_from_key>(state);
}

// ---- Charstring walk ------------------------------------------------------

// Walks the decrypted eexec text; the walk's bytes per second count the
// whole text, charstrings and the text between them.
template <typename Walk>
void walk_eexec_text(benchmark::State& state, Walk walk)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    Bytes work = s.eexec_plain;
    for (auto _ : state) {
        walk(work.data(), s.eexec_limit);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, s.eexec_limit);
}

void plain_loop_charstrings(benchmark::State& state)
{
    walk_eexec_text(state, [](byte* text, std::size_t limit) {
        plain_walk(text, limit, plain_decrypt);
    });
}

// Repeating a direction garbles the charstring bytes but not the text
// between them, so every pass finds the same charstrings.
template <qxf::Direction Way>
void scan_charstrings(benchmark::State& state)
{
    walk_eexec_text(state, [](byte* text, std::size_t limit) {
        if (!qxf::scan_charstrings(text, 0, limit, Way))
            std::abort();
    });
}

void scan_charstrings_decrypt(benchmark::State& state)
{
    scan_charstrings<qxf::Direction::decrypt>(state);
}
void scan_charstrings_encrypt(benchmark::State& state)
{
    scan_charstrings<qxf::Direction::encrypt>(state);
}

// The cipher alone on every charstring of the text, each chain starting
// afresh from the charstring key: short runs, where a vector path has the
// least room.
template <void (*Cipher)(byte*, std::size_t, std::uint16_t)>
void cipher_on_charstrings(benchmark::State& state)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    if (s.charstrings.empty()) {
        state.SkipWithError("no charstrings introduced by \" -| \"");
        return;
    }
    Bytes work = s.eexec_plain;
    for (auto _ : state) {
        for (const auto& [at, n] : s.charstrings)
            Cipher(work.data() + at, n, qxf::charstring_key);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, s.charstring_bytes);
}

void plain_loop_charstring_decrypt(benchmark::State& state)
{
    cipher_on_charstrings<plain_decrypt>(state);
}
void charstring_decrypt(benchmark::State& state)
{
    cipher_on_charstrings<qxf::type1_decrypt>(state);
}

// ---- Whole transforms -----------------------------------------------------

void memcpy_font(benchmark::State& state)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    Bytes work(s.font.size());
    for (auto _ : state) {
        std::memcpy(work.data(), s.font.data(), s.font.size());
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, s.font.size());
}

void pack_font(benchmark::State& state)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    Bytes work(s.font.size());
    for (auto _ : state) {
        std::memcpy(work.data(), s.font.data(), s.font.size());
        std::size_t body_length = 0;
        if (qxf::pack_font(work.data(), work.size(), body_length) != qxf::PackResult::ok)
            std::abort();
        benchmark::DoNotOptimize(body_length);
        benchmark::ClobberMemory();
    }
    count_bytes(state, s.font.size());
}

void rebuild_pfb(benchmark::State& state)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    Bytes work(s.body.size() + qxf::body_spare);
    for (auto _ : state) {
        std::memcpy(work.data(), s.body.data(), s.body.size());
        qxf::RebuiltPfb pfb;
        if (qxf::rebuild_pfb(work.data(), s.body.size(), pfb) != qxf::UnpackStatus::ok)
            std::abort();
        benchmark::DoNotOptimize(pfb.eexec.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, s.body.size());
}

// The unpacker's encryption in two passes, charstrings first and the whole
// eexec portion afterwards, with the core's own primitives: what
// rebuild_pfb's single pass is measured against.
void rebuild_two_passes(benchmark::State& state)
{
    const Subject& s = subject_of(state);
    if (!usable(state, s))
        return;
    std::string_view body(reinterpret_cast<const char*>(s.body.data()), s.body.size());
    std::size_t m = body.find(qxf::eexec_marker);
    std::size_t length = s.body.size();
    std::size_t portion = length + qxf::closing_lines.size() - (m - 1);
    Bytes work(s.body.size() + qxf::body_spare);
    for (auto _ : state) {
        std::memcpy(work.data(), s.body.data(), s.body.size());
        std::memcpy(work.data() + length, qxf::scan_sentinel.data(), qxf::scan_sentinel.size());
        if (!qxf::scan_charstrings(work.data(), m + qxf::eexec_marker.size(), length,
                                   qxf::Direction::encrypt))
            std::abort();
        std::memcpy(work.data() + length, qxf::closing_lines.data(), qxf::closing_lines.size());
        std::memset(work.data() + m - 1, 0, 4);
        qxf::type1_encrypt_run(work.data() + m - 1, portion, qxf::eexec_key);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, s.body.size());
}

// ---- Many runs -------------------------------------------------------------

// Run lengths laid end to end in one buffer; every run of an iteration starts
// from the same key, as charstrings and fonts do.
struct RunsInput {
    Bytes bytes;
    std::vector<std::size_t> lengths;
    std::uint16_t key;
};

RunsInput make_runs(std::vector<std::size_t> lengths, std::uint16_t key)
{
    std::size_t total = 0;
    for (std::size_t n : lengths)
        total += n;
    std::mt19937 random(7);
    Bytes bytes(total);
    for (byte& b : bytes)
        b = byte(random());
    return {std::move(bytes), std::move(lengths), key};
}

// Eight eexec portions of 4 MiB: as few runs as the narrowest vector has
// lanes, each long.
const RunsInput& eight_long_runs()
{
    static const RunsInput r = make_runs(std::vector<std::size_t>(8, std::size_t(4) << 20),
                                         qxf::eexec_key);
    return r;
}

// 2,000 charstrings of 60 to 400 bytes.
const RunsInput& charstring_runs()
{
    static const RunsInput r = [] {
        std::mt19937 random(11);
        std::uniform_int_distribution<std::size_t> length(60, 400);
        std::vector<std::size_t> lengths(2000);
        for (std::size_t& n : lengths)
            n = length(random);
        return make_runs(std::move(lengths), qxf::charstring_key);
    }();
    return r;
}

// 160 eexec portions drawn from the lengths of the binary blocks of the 233
// Type 1 fonts of a Debian TeX installation (every 5th percentile, clamped to
// 30 KB .. 350 KB): most near 120 KB, a few three times that.
const RunsInput& font_runs()
{
    static const RunsInput r = [] {
        static const double percentiles[] = {
            30000,  30000,  89684,  99217,  101236, 103336, 105473,
            107352, 110669, 113202, 117119, 119239, 121122, 122956,
            125077, 127338, 131382, 138911, 151176, 180134, 350000};
        std::mt19937 random(13);
        std::uniform_real_distribution<double> at(0, 20);
        std::vector<std::size_t> lengths(160);
        for (std::size_t& n : lengths) {
            double x = at(random);
            int i = int(x);
            n = std::size_t(percentiles[i] + (x - i) * (percentiles[i + 1] - percentiles[i]));
        }
        return make_runs(std::move(lengths), qxf::eexec_key);
    }();
    return r;
}

template <typename Encrypt>
void encrypt_runs(benchmark::State& state, const RunsInput& input, Encrypt encrypt)
{
    Bytes work = input.bytes;
    std::vector<qxf::CipherRun> runs(input.lengths.size());
    for (auto _ : state) {
        byte* at = work.data();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            runs[i] = {at, input.lengths[i], input.key};
            at += input.lengths[i];
        }
        encrypt(runs.data(), runs.size());
        benchmark::DoNotOptimize(runs.data());
        benchmark::ClobberMemory();
    }
    count_bytes(state, work.size());
}

void one_chain_each(qxf::CipherRun* runs, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        runs[i].state = qxf::type1_encrypt_run(runs[i].bytes, runs[i].count, runs[i].state);
}

void picked_level(qxf::CipherRun* runs, std::size_t n)
{
    qxf::type1_encrypt_runs(runs, n);
}
void scalar_level(qxf::CipherRun* runs, std::size_t n)
{
    qxf::type1_encrypt_runs(runs, n, qxf::CpuLevel::scalar);
}
void sse2_level(qxf::CipherRun* runs, std::size_t n)
{
    qxf::type1_encrypt_runs(runs, n, qxf::CpuLevel::sse2);
}
void avx2_level(qxf::CipherRun* runs, std::size_t n)
{
    qxf::type1_encrypt_runs(runs, n, qxf::CpuLevel::avx2);
}

struct RunsWay {
    const char* name;
    void (*encrypt)(qxf::CipherRun*, std::size_t);
    qxf::CpuLevel needs;
};

// The names of the levels are those kernel_ratios.py and the figures in
// docs/performance.md know them by.
const RunsWay runs_ways[] = {
    {"type1_encrypt_run_each", one_chain_each, qxf::CpuLevel::scalar},
    {"type1_encrypt_runs", picked_level, qxf::CpuLevel::scalar},
    {"type1_encrypt_runs_portable", scalar_level, qxf::CpuLevel::scalar},
    {"type1_encrypt_runs_sse2", sse2_level, qxf::CpuLevel::sse2},
    {"type1_encrypt_runs_avx2", avx2_level, qxf::CpuLevel::avx2},
};

// One 4 MiB run among the charstrings, handed over last: its chain alone
// bounds the time, which must stay that of one plain chain.
const RunsInput& long_among_short_runs()
{
    static const RunsInput r = [] {
        std::vector<std::size_t> lengths = charstring_runs().lengths;
        lengths.push_back(std::size_t(4) << 20);
        return make_runs(std::move(lengths), qxf::eexec_key);
    }();
    return r;
}

const std::pair<const char*, const RunsInput& (*)()> runs_inputs[] = {
    {"8x4MiB", eight_long_runs},
    {"2000_charstrings", charstring_runs},
    {"160_fonts", font_runs},
    {"4MiB_among_2000_charstrings", long_among_short_runs},
};

// Runs of one length, as many as a stream hands the kernel at once: 1 to 16
// eexec portions of a typical font (64 KiB) or of a large one (1 MiB). Too
// few runs leave lanes empty, so this is where the width shows or not.
constexpr std::size_t equal_run_counts[] = {1, 2, 4, 8, 16};
constexpr std::pair<const char*, std::size_t> equal_run_lengths[] = {
    {"64KiB", std::size_t(64) << 10},
    {"1MiB", std::size_t(1) << 20},
};

// Made when first measured, like the inputs above, so that a filtered run
// allocates only what it measures.
const RunsInput& equal_runs(std::size_t count, std::size_t length)
{
    static std::map<std::pair<std::size_t, std::size_t>, RunsInput> made;
    auto at = made.find({count, length});
    if (at == made.end())
        at = made.emplace(std::pair(count, length),
                          make_runs(std::vector<std::size_t>(count, length), qxf::eexec_key))
                 .first;
    return at->second;
}

using Body = void (*)(benchmark::State&);

}  // namespace

int main(int argc, char** argv)
{
    static const std::pair<const char*, Body> benchmarks[] = {
        {"plain_loop_decrypt", plain_loop_decrypt},
        {"type1_decrypt", type1_decrypt},
        {"plain_loop_encrypt", plain_loop_encrypt},
        {"type1_encrypt", type1_encrypt},
        {"plain_loop_charstring_decrypt", plain_loop_charstring_decrypt},
        {"charstring_decrypt", charstring_decrypt},
        {"plain_loop_charstrings", plain_loop_charstrings},
        {"scan_charstrings_decrypt", scan_charstrings_decrypt},
        {"scan_charstrings_encrypt", scan_charstrings_encrypt},
        {"memcpy_font", memcpy_font},
        {"pack_font", pack_font},
        {"rebuild_two_passes", rebuild_two_passes},
        {"rebuild_pfb", rebuild_pfb},
    };
    for (const auto& [name, body] : benchmarks)
        for (int subject = 0; subject < 2; ++subject) {
            std::string full = std::string(name) + (subject ? "/synthetic" : "/real_font");
            auto run = [body = body, subject](benchmark::State& state) {
                current_subject = subject;
                body(state);
            };
            benchmark::RegisterBenchmark(full.c_str(), run)->MinTime(0.5);
        }
    for (const auto& [input_name, input] : runs_inputs)
        for (const RunsWay& way : runs_ways) {
            if (way.needs > qxf::cpu_level())
                continue;
            std::string full = std::string(way.name) + "/" + input_name;
            auto run = [input = input, encrypt = way.encrypt](benchmark::State& state) {
                encrypt_runs(state, input(), encrypt);
            };
            benchmark::RegisterBenchmark(full.c_str(), run)->MinTime(0.5);
        }
    for (const auto& [length_name, length] : equal_run_lengths)
        for (std::size_t count : equal_run_counts) {
            for (const RunsWay& way : runs_ways) {
                if (way.needs > qxf::cpu_level())
                    continue;
                std::string full = std::string(way.name) + "/equal_" + std::to_string(count) +
                                   "x" + length_name;
                auto run = [count = count, length = length,
                            encrypt = way.encrypt](benchmark::State& state) {
                    encrypt_runs(state, equal_runs(count, length), encrypt);
                };
                benchmark::RegisterBenchmark(full.c_str(), run)->MinTime(0.25);
            }
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
