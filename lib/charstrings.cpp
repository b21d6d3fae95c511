// SPDX-License-Identifier: MIT
// The charstring walk: the search for leads, the lengths read back from the
// digits before them, and the walks that decrypt, encrypt or only check the
// charstrings they find, alone or with the eexec chain.
#include <bit>
#include <cstring>

#include "isa.h"
#include "qxfcore.h"

namespace qxf {

namespace {

constexpr bool is_digit(byte b)
{
    return b >= '0' && b <= '9';
}

// One candidate at a time up to the match.
std::size_t find_three_scalar(const byte* bytes, std::size_t pos, byte a, byte b, byte c)
{
    while (!(bytes[pos] == a && bytes[pos + 1] == b && bytes[pos + 2] == c))
        ++pos;
    return pos;
}

#if defined(QXF_SSE2_PATHS)

// Sixteen candidates a round while their bytes stay below readable: the
// first match, or no_match with pos where the rounds stopped.
inline std::size_t find_three_rounds(const byte* bytes, std::size_t& pos, std::size_t readable,
                                     byte a, byte b, byte c)
{
    const __m128i va = _mm_set1_epi8(char(a));
    const __m128i vb = _mm_set1_epi8(char(b));
    const __m128i vc = _mm_set1_epi8(char(c));
    for (; pos + 18 <= readable; pos += 16) {
        const byte* at = bytes + pos;
        __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), va);
        __m128i y = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), vb);
        __m128i z = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)), vc);
        unsigned hits = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(x, y), z)));
        if (hits != 0)
            return pos + unsigned(std::countr_zero(hits));
    }
    return no_match;
}

// The rounds, then one at a time up to the match. Apart from find_three, so
// that the walk passes no level: six arguments travel in registers, a
// seventh would go on the stack at every lead.
std::size_t find_three_sse2(const byte* bytes, std::size_t pos, std::size_t readable, byte a,
                            byte b, byte c)
{
    std::size_t hit = find_three_rounds(bytes, pos, readable, a, b, c);
    return hit != no_match ? hit : find_three_scalar(bytes, pos, a, b, c);
}

#endif

// The first index at or after pos where a, b, c stand in a row inside
// bytes[0, end), or end: bounded, for a text with no sentinel.
std::size_t find_three_within(const byte* bytes, std::size_t pos, std::size_t end, byte a, byte b,
                              byte c, [[maybe_unused]] CpuLevel level)
{
#if defined(QXF_SSE2_PATHS)
    if (level >= CpuLevel::sse2) {
        std::size_t hit = find_three_rounds(bytes, pos, end, a, b, c);
        if (hit != no_match)
            return hit;
    }
#endif
    for (; pos + 3 <= end; ++pos)
        if (bytes[pos] == a && bytes[pos + 1] == b && bytes[pos + 2] == c)
            return pos;
    return end;
}

inline std::size_t find_three_at(const byte* bytes, std::size_t pos,
                                 [[maybe_unused]] std::size_t readable, byte a, byte b, byte c,
                                 [[maybe_unused]] CpuLevel level)
{
#if defined(QXF_SSE2_PATHS)
    if (level >= CpuLevel::sse2)
        return find_three_sse2(bytes, pos, readable, a, b, c);
#endif
    return find_three_scalar(bytes, pos, a, b, c);
}

}  // namespace

std::size_t find_three(const byte* bytes, std::size_t pos, std::size_t readable, byte a, byte b,
                       byte c, CpuLevel level)
{
    return find_three_at(bytes, pos, readable, a, b, c, level);
}

namespace {

// The first SPACE, "-", "|" at or after pos; the sentinel at limit bounds
// the search.
inline std::size_t find_lead_narrow(const byte* text, std::size_t pos, std::size_t limit,
                                    CpuLevel level)
{
    return find_three_at(text, pos, limit + 3, ' ', '-', '|', level);
}

#if defined(QXF_AVX2_PATHS)

// The same 64 candidates a round, for the walk's time goes to crossing the
// text between leads, most of it with none. All three bytes of a lead are
// compared, not only the rare bar: a test that is nearly always false costs
// no mispredicted branch.
// All ones at each of the 32 bytes from at that starts a lead.
__attribute__((target("avx2"), always_inline)) inline __m256i leads_avx2(const byte* at)
{
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i dash = _mm256_set1_epi8('-');
    const __m256i bar = _mm256_set1_epi8('|');
    __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), space);
    __m256i b =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)), dash);
    __m256i c =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2)), bar);
    return _mm256_and_si256(_mm256_and_si256(a, b), c);
}

__attribute__((target("avx2"))) std::size_t find_lead_avx2(const byte* text, std::size_t pos,
                                                           std::size_t limit)
{
    // The next lead nearly always stands within 32 bytes of the charstring
    // before, where the search starts, and the walk waits on the answer:
    // half a round first, which gives it a few cycles sooner. A half round
    // at pos needs the bytes up to pos + 33.
    if (pos + 31 <= limit) {
        std::uint32_t hits = std::uint32_t(_mm256_movemask_epi8(leads_avx2(text + pos)));
        if (hits != 0)
            return pos + unsigned(std::countr_zero(hits));
        pos += 32;
    }
    // A round at pos needs the bytes up to pos + 65.
    for (; pos + 63 <= limit; pos += 64) {
        __m256i low = leads_avx2(text + pos), high = leads_avx2(text + pos + 32);
        __m256i both = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(both, both)) {
            std::uint64_t hits = std::uint32_t(_mm256_movemask_epi8(low)) |
                                 std::uint64_t(std::uint32_t(_mm256_movemask_epi8(high))) << 32;
            return pos + unsigned(std::countr_zero(hits));
        }
    }
    // The compiler leaves the upper halves of the vector registers dirty
    // before this tail call, and SSE code without VEX (the walk's own, and
    // the SSE2 lanes of the cipher after it) then ran a fifth slower.
    _mm256_zeroupper();
    return find_three_sse2(text, pos, limit + 3, ' ', '-', '|');
}

#endif

inline std::size_t find_lead(const byte* text, std::size_t pos, std::size_t limit, CpuLevel level)
{
#if defined(QXF_AVX2_PATHS)
    if (level >= CpuLevel::avx2)
        return find_lead_avx2(text, pos, limit);
#endif
    return find_lead_narrow(text, pos, limit, level);
}

// Where the walk stands: the next byte to read and the length carried over
// from the charstring before it.
struct Cursor {
    std::size_t pos;
    std::uint32_t carried;
};

enum class Next : byte { charstring, end, malformed };

struct Found {
    Next next;
    std::size_t data;
    std::size_t length;
};

// The charstring whose lead starts at lead and whose data starts at data;
// moves the cursor past it.
//
// Byte by byte, the length is the number the digits just before a lead
// spell, every other byte clearing it. Only leads need it, so the walk jumps
// from lead to lead and reads the digits back from each: a run of digits
// that reaches back to where the walk resumed extends the length carried
// over from the charstring before.
inline Found charstring_at(const byte* text, std::size_t limit, Cursor& cursor, std::size_t lead,
                           std::size_t data)
{
    // Read backwards, the digits weigh 1, 10, 100 ... modulo 2^32, which is
    // what the byte-by-byte reading gives.
    std::uint32_t length = 0;
    std::uint32_t weight = 1;
    std::size_t first = lead;
    while (first > cursor.pos && is_digit(text[first - 1])) {
        --first;
        length += unsigned(text[first] - '0') * weight;
        weight *= 10;
    }
    if (first == cursor.pos)
        length += cursor.carried * weight;
    // Data must stay inside the scanned text: a length written by a hostile
    // font may not reach the sentinel or what lies beyond.
    if (data + length > limit)
        return {Next::malformed, 0, 0};
    // The length is kept: digits or a lead right after the data continue
    // from it, as the format defines.
    cursor = {data + length, length};
    return {Next::charstring, data, length};
}

// Finds the next charstring from cursor on and moves the cursor past it,
// never reading its data.
inline Found next_charstring(const byte* text, std::size_t limit, Cursor& cursor, CpuLevel level)
{
    std::size_t lead = find_lead(text, cursor.pos, limit, level);
    if (lead >= limit)
        return {Next::end, 0, 0};  // the sentinel
    if (text[lead + 3] != ' ')
        return {Next::malformed, 0, 0};
    return charstring_at(text, limit, cursor, lead, lead + 4);
}

// Applies transform(data, length) to each charstring in text order. The
// next charstring is found before the current one is transformed: the two
// are independent, and issued in this order the processor overlaps the
// walk's chain of loads with the cipher's arithmetic.
template <typename NextOf, typename Transform>
bool walk_with(std::size_t start, NextOf next, Transform transform)
{
    Cursor cursor{start, 0};
    Found current = next(cursor);
    while (current.next == Next::charstring) {
        Found following = next(cursor);
        transform(current.data, current.length);
        current = following;
    }
    return current.next == Next::end;
}

template <typename Transform>
bool walk_charstrings(const byte* text, std::size_t start, std::size_t limit, CpuLevel level,
                      Transform transform)
{
    return walk_with(
        start, [=](Cursor& cursor) { return next_charstring(text, limit, cursor, level); },
        transform);
}

// The next charstring led by SPACE, token, SPACE, bounded by limit alone.
inline Found next_led_charstring(const byte* text, std::size_t limit, Cursor& cursor,
                                 std::string_view token, CpuLevel level)
{
    const std::size_t seen = token.size() + 1;  // SPACE and the token
    const byte first = byte(token[0]);
    for (std::size_t pos = cursor.pos; pos + seen <= limit;) {
        // SPACE and the token's first two bytes, or its only one and the
        // byte after it, which must be SPACE or the end to be a lead at all.
        std::size_t lead;
        if (token.size() >= 2) {
            lead = find_three_within(text, pos, limit, ' ', first, byte(token[1]), level);
        } else {
            lead = pos;
            while (lead + seen <= limit && !(text[lead] == ' ' && text[lead + 1] == first))
                ++lead;
        }
        if (lead + seen > limit)
            break;
        // The search matched the first two bytes of the token already.
        if (token.size() > 2 &&
            std::memcmp(text + lead + 3, token.data() + 2, token.size() - 2) != 0) {
            pos = lead + 1;
            continue;
        }
        // The end of the range stands for the sentinel's SPACE.
        if (lead + seen < limit && text[lead + seen] != ' ')
            return {Next::malformed, 0, 0};
        return charstring_at(text, limit, cursor, lead, lead + seen + 1);
    }
    return {Next::end, 0, 0};
}

// next_led_charstring over text[0, limit), for walk_with and mark_with.
auto led_finder(const byte* text, std::size_t limit, std::string_view token)
{
    return [=, level = cpu_level()](Cursor& cursor) {
        return next_led_charstring(text, limit, cursor, token, level);
    };
}

template <typename Transform>
bool walk_led_charstrings(const byte* text, std::size_t start, std::size_t limit,
                          std::string_view token, Transform transform)
{
    return walk_with(start, led_finder(text, limit, token), transform);
}

// Skips font whitespace from pos; returns where it ends.
std::size_t skip_white(const byte* text, std::size_t pos, std::size_t end)
{
    while (pos < end && is_font_white(text[pos]))
        ++pos;
    return pos;
}

// The reading procedure's body after its name, from pos; returns whether it
// is there. Words need whitespace between them, braces need none.
bool reads_a_string(const byte* text, std::size_t pos, std::size_t end)
{
    static constexpr std::string_view words[] = {"string", "currentfile", "exch", "readstring",
                                                 "pop"};
    pos = skip_white(text, pos, end);
    if (pos == end || text[pos] != '{')
        return false;
    pos = skip_white(text, pos + 1, end);
    for (std::size_t i = 0; i < std::size(words); ++i) {
        std::string_view w = words[i];
        if (i > 0) {
            std::size_t after = skip_white(text, pos, end);
            if (after == pos)
                return false;
            pos = after;
        }
        if (end - pos < w.size() || std::memcmp(text + pos, w.data(), w.size()) != 0)
            return false;
        pos += w.size();
    }
    pos = skip_white(text, pos, end);
    return pos < end && text[pos] == '}';
}

}  // namespace

bool scan_charstrings(byte* text, std::size_t start, std::size_t limit, Direction direction,
                      CpuLevel level)
{
    if (direction == Direction::decrypt)
        return walk_charstrings(text, start, limit, level,
                                [text, level](std::size_t data, std::size_t length) {
                                    type1_decrypt_run(text + data, length, charstring_key, level);
                                });
    return walk_charstrings(text, start, limit, level,
                            [text](std::size_t data, std::size_t length) {
                                type1_encrypt_run(text + data, length, charstring_key);
                            });
}

bool check_charstrings(const byte* text, std::size_t start, std::size_t limit, CpuLevel level)
{
    return walk_charstrings(text, start, limit, level, [](std::size_t, std::size_t) {});
}

bool find_charstring_token(const byte* text, std::size_t length, CharstringToken& token)
{
    for (std::size_t pos = 0; pos < length;) {
        const void* hit = memchr(text + pos, '/', length - pos);
        if (!hit)
            return false;
        std::size_t name = std::size_t(static_cast<const byte*>(hit) - text) + 1;
        std::size_t end = name;
        while (end < length && end - name <= token_capacity && is_token_byte(text[end]))
            ++end;
        if (end > name && end - name <= token_capacity && reads_a_string(text, end, length)) {
            token.length = byte(end - name);
            std::memcpy(token.bytes, text + name, end - name);
            return true;
        }
        pos = name;
    }
    return false;
}

void encrypt_led_charstrings(LedText* texts, std::size_t n)
{
    // Runs of every text share the lanes: a font's charstrings are short,
    // and the lanes stay full only across fonts. 512 runs are 16 KiB of
    // stack.
    constexpr std::size_t batch = 512;
    CipherRun runs[batch];
    std::size_t queued = 0;
    for (std::size_t i = 0; i < n; ++i) {
        LedText& t = texts[i];
        t.ok = walk_led_charstrings(t.text, t.start, t.limit, t.token,
                                    [&](std::size_t data, std::size_t length) {
                                        runs[queued++] = {t.text + data, length, charstring_key};
                                        if (queued == batch) {
                                            type1_encrypt_runs(runs, queued);
                                            queued = 0;
                                        }
                                    });
    }
    if (queued != 0)
        type1_encrypt_runs(runs, queued);
}

bool decrypt_led_charstrings(byte* text, std::size_t start, std::size_t limit,
                             std::string_view token, std::size_t& count)
{
    count = 0;
    return walk_led_charstrings(text, start, limit, token,
                                [&](std::size_t data, std::size_t length) {
                                    type1_decrypt_run(text + data, length, charstring_key);
                                    ++count;
                                });
}

bool scan_charstrings_eexec(byte* text, std::size_t start, std::size_t limit,
                            std::uint16_t& eexec_state, CpuLevel level)
{
    std::uint16_t state = eexec_state;
    std::size_t done = start;  // text[start, done) is encrypted
    bool ok =
        walk_charstrings(text, start, limit, level, [&](std::size_t data, std::size_t length) {
            state = type1_encrypt_run(text + done, data - done, state);
            state = type1_encrypt_nested(text + data, length, state);
            done = data + length;
        });
    if (!ok)
        return false;
    eexec_state = type1_encrypt_run(text + done, limit - done, state);
    return true;
}

namespace {

constexpr std::size_t mark_size = 4;
constexpr byte lead_text[mark_size] = {' ', '-', '|', ' '};
constexpr std::size_t mark_none = 0xffff;

void put_mark(byte* lead, std::size_t length, std::size_t gap)
{
    lead[0] = byte(length);
    lead[1] = byte(length >> 8);
    lead[2] = byte(gap);
    lead[3] = byte(gap >> 8);
}

// Restores the leads marked from first up to, not including, stop.
void unmark(byte* first, const byte* stop, const byte* lead_bytes)
{
    for (byte* lead = first; lead != stop;) {
        std::size_t length = lead[0] | std::size_t(lead[1]) << 8;
        std::size_t gap = lead[2] | std::size_t(lead[3]) << 8;
        std::memcpy(lead, lead_bytes, mark_size);
        lead += mark_size + length + gap;
    }
}

// Marks the charstrings that next finds, each in the four bytes before its
// data, which hold lead_bytes.
template <typename NextOf>
Marking mark_with(byte* text, std::size_t start, byte*& first, const byte* lead_bytes, NextOf next)
{
    first = nullptr;
    Cursor cursor{start, 0};
    Found current = next(cursor);
    if (current.next != Next::charstring)
        return current.next == Next::end ? Marking::marked : Marking::malformed;
    first = text + current.data - mark_size;
    // A lead is marked once the next is found: the walk reads back only as
    // far as the end of the charstring before, never into a mark.
    for (;;) {
        Found following = next(cursor);
        if (following.next == Next::malformed)
            return Marking::malformed;
        byte* lead = text + current.data - mark_size;
        std::size_t gap = following.next == Next::charstring
                              ? following.data - mark_size - (current.data + current.length)
                              : mark_none;
        if (current.length > 0xffff || (following.next == Next::charstring && gap >= mark_none)) {
            unmark(first, lead, lead_bytes);
            first = nullptr;
            return Marking::unmarkable;
        }
        put_mark(lead, current.length, gap);
        if (following.next == Next::end)
            return Marking::marked;
        current = following;
    }
}

}  // namespace

Marking mark_charstrings(byte* text, std::size_t start, std::size_t limit, byte*& first,
                         CpuLevel level)
{
    return mark_with(text, start, first, lead_text,
                     [=](Cursor& cursor) { return next_charstring(text, limit, cursor, level); });
}

void led_mark_bytes(std::string_view token, byte lead[4])
{
    // SPACE, token, SPACE ends with the token's last three bytes and SPACE,
    // or with SPACE, both bytes of a token of two and SPACE.
    const std::size_t n = token.size();
    lead[0] = n == 2 ? byte(' ') : byte(token[n - 3]);
    lead[1] = byte(token[n - 2]);
    lead[2] = byte(token[n - 1]);
    lead[3] = ' ';
}

Marking mark_led_charstrings(byte* text, std::size_t start, std::size_t limit,
                             std::string_view token, byte*& first)
{
    byte lead_bytes[mark_size];
    led_mark_bytes(token, lead_bytes);
    return mark_with(text, start, first, lead_bytes, led_finder(text, limit, token));
}

bool encrypt_charstrings_together(byte* text, std::size_t start, std::size_t limit, CpuLevel level)
{
    // Each call ends with its lanes emptying one by one: 256 runs (6 KiB
    // of stack) keep them full for most of it, where 64 left a 2,000
    // charstring text 14% slower.
    constexpr std::size_t batch = 256;
    CipherRun runs[batch];
    std::size_t n = 0;
    bool ok =
        walk_charstrings(text, start, limit, level, [&](std::size_t data, std::size_t length) {
            runs[n++] = {text + data, length, charstring_key};
            if (n == batch) {
                type1_encrypt_runs(runs, n, level);
                n = 0;
            }
        });
    // A text whose charstrings take another lead has none to encrypt.
    if (n != 0)
        type1_encrypt_runs(runs, n, level);
    return ok;
}

}  // namespace qxf
