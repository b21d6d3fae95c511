#include "qxfcore.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qxf {

namespace {

constexpr bool is_digit(byte b)
{
    return b >= '0' && b <= '9';
}

// The first SPACE, "-", "|" at or after pos; the sentinel at limit bounds
// the search.
inline std::size_t find_lead(const byte* text, std::size_t pos,
                             [[maybe_unused]] std::size_t limit)
{
#if defined(__SSE2__)
    // "|" is rare in font text and in charstring data alike, so the vectors
    // look for it alone, as the third byte of a lead, and only a bar found
    // is looked at closer. A block at pos needs the bytes up to pos + 17,
    // which stay within the text and its sentinel.
    const __m128i bar = _mm_set1_epi8('|');
    auto bars = [&](std::size_t at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + 2));
        return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar)));
    };
    auto lead_among = [&](std::size_t at, std::uint32_t hits) {
        for (; hits != 0; hits &= hits - 1) {
            std::size_t i = at + unsigned(std::countr_zero(hits));
            if (text[i] == ' ' && text[i + 1] == '-')
                return i;
        }
        return no_match;
    };
    // Two blocks a round, their hits tested at once.
    for (; pos + 31 <= limit; pos += 32) {
        std::uint32_t hits = bars(pos) | std::uint32_t(bars(pos + 16)) << 16;
        if (hits != 0) {
            std::size_t i = lead_among(pos, hits);
            if (i != no_match)
                return i;
        }
    }
    for (; pos + 15 <= limit; pos += 16) {
        std::size_t i = lead_among(pos, bars(pos));
        if (i != no_match)
            return i;
    }
#endif
    while (!(text[pos] == ' ' && text[pos + 1] == '-' && text[pos + 2] == '|'))
        ++pos;
    return pos;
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

// Finds the next charstring from cursor on and moves the cursor past it,
// never reading its data.
//
// Byte by byte, the length is the number the digits just before a lead
// spell, every other byte clearing it. Only leads need it, so the walk jumps
// from lead to lead and reads the digits back from each: a run of digits
// that reaches back to where the walk resumed extends the length carried
// over from the charstring before.
inline Found next_charstring(const byte* text, std::size_t limit, Cursor& cursor)
{
    std::size_t pos = cursor.pos;
    std::size_t lead = find_lead(text, pos, limit);
    if (lead >= limit)
        return {Next::end, 0, 0};  // the sentinel
    if (text[lead + 3] != ' ')
        return {Next::malformed, 0, 0};
    // Read backwards, the digits weigh 1, 10, 100 ... modulo 2^32, which is
    // what the byte-by-byte reading gives.
    std::uint32_t length = 0;
    std::uint32_t weight = 1;
    std::size_t first = lead;
    while (first > pos && is_digit(text[first - 1])) {
        --first;
        length += unsigned(text[first] - '0') * weight;
        weight *= 10;
    }
    if (first == pos)
        length += cursor.carried * weight;
    std::size_t data = lead + 4;
    // Data must stay inside the scanned text: a length written by a hostile
    // font may not reach the sentinel or what lies beyond.
    if (data + length > limit)
        return {Next::malformed, 0, 0};
    // The length is kept: digits or a lead right after the data continue
    // from it, as the format defines.
    cursor = {data + length, length};
    return {Next::charstring, data, length};
}

// Applies transform(data, length) to each charstring in text order. The
// next charstring is found before the current one is transformed: the two
// are independent, and issued in this order the processor overlaps the
// walk's chain of loads with the cipher's arithmetic.
template <typename Transform>
bool walk_charstrings(const byte* text, std::size_t start, std::size_t limit, Transform transform)
{
    Cursor cursor{start, 0};
    Found current = next_charstring(text, limit, cursor);
    while (current.next == Next::charstring) {
        Found following = next_charstring(text, limit, cursor);
        transform(current.data, current.length);
        current = following;
    }
    return current.next == Next::end;
}

}  // namespace

bool scan_charstrings(byte* text, std::size_t start, std::size_t limit, Direction direction)
{
    if (direction == Direction::decrypt)
        return walk_charstrings(text, start, limit, [text](std::size_t data, std::size_t length) {
            type1_decrypt_run(text + data, length, charstring_key);
        });
    return walk_charstrings(text, start, limit, [text](std::size_t data, std::size_t length) {
        type1_encrypt_run(text + data, length, charstring_key);
    });
}

bool check_charstrings(const byte* text, std::size_t start, std::size_t limit)
{
    return walk_charstrings(text, start, limit, [](std::size_t, std::size_t) {});
}

bool scan_charstrings_eexec(byte* text, std::size_t start, std::size_t limit,
                            std::uint16_t& eexec_state)
{
    std::uint16_t state = eexec_state;
    std::size_t done = start;  // text[start, done) is encrypted
    bool ok = walk_charstrings(text, start, limit, [&](std::size_t data, std::size_t length) {
        state = type1_encrypt_run(text + done, data - done, state);
        state = type1_encrypt_nested(text + data, length, state);
        done = data + length;
    });
    if (!ok)
        return false;
    eexec_state = type1_encrypt_run(text + done, limit - done, state);
    return true;
}

bool encrypt_charstrings_together(byte* text, std::size_t start, std::size_t limit)
{
    // Enough runs to keep every lane busy while lanes refill.
    constexpr std::size_t batch = 64;
    CipherRun runs[batch];
    std::size_t n = 0;
    bool ok = walk_charstrings(text, start, limit, [&](std::size_t data, std::size_t length) {
        runs[n++] = {text + data, length, charstring_key};
        if (n == batch) {
            type1_encrypt_runs(runs, n);
            n = 0;
        }
    });
    type1_encrypt_runs(runs, n);
    return ok;
}

}  // namespace qxf
