// SPDX-License-Identifier: MIT
// The rebuild of unpack.h: a record body becomes the ranges of a PFB file.
#include "unpack.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qxf {

namespace {

constexpr std::size_t trailer_size = trailer_lines * trailer_line.size() + trailer_end.size();
static_assert(trailer_size == 532);

// The fixed trailer block and the end block, written as one range; with
// restore, the trailer closes the cleartext's conditional save.
template <bool restore>
constexpr auto make_trailer()
{
    constexpr std::size_t size = trailer_size + (restore ? trailer_restore.size() : 0);
    std::array<byte, pfb_header_size + size + 2> t{};
    std::size_t i = 0;
    t[i++] = pfb_marker;
    t[i++] = byte(BlockType::ascii);
    for (std::size_t shift = 0; shift < 32; shift += 8)
        t[i++] = byte(size >> shift);
    for (std::size_t line = 0; line < trailer_lines; ++line)
        for (char c : trailer_line)
            t[i++] = byte(c);
    for (char c : trailer_end)
        t[i++] = byte(c);
    if (restore)
        for (char c : trailer_restore)
            t[i++] = byte(c);
    t[i++] = pfb_marker;
    t[i++] = byte(BlockType::end);
    return t;
}

constexpr auto trailer = make_trailer<false>();
constexpr auto trailer_with_restore = make_trailer<true>();
static_assert(trailer_with_restore.size() - pfb_header_size - 2 == 544);

std::span<const byte> bytes_of(std::string_view s)
{
    return {reinterpret_cast<const byte*>(s.data()), s.size()};
}

constexpr std::size_t lead_bytes = 4;

// Where the body splits and the sizes of the two blocks it becomes.
struct Layout {
    std::size_t marker;  // of the LF, "e", LF after the plain part
    std::uint64_t plain_block;
    std::uint64_t eexec_length;
};

// The checks of the body's layout, shared by the rebuild and the check so
// that both decide alike; places the guard after the body.
UnpackStatus check_layout(byte* buffer, std::size_t length, Layout& layout)
{
    // Scan sentinel, then a marker and NUL that end the split search.
    static constexpr byte guard[8] = {' ', '-', '|', ' ', '\n', 'e', '\n', 0};
    std::memcpy(buffer + length, guard, sizeof guard);

    // The guard guarantees a match and may be read: byte by byte, this
    // search cost more than the rest of the checks.
    std::size_t m = find_three(buffer, 0, length + sizeof guard, '\n', 'e', '\n');
    if (m > length)
        return UnpackStatus::incomplete_plain;
    if (m < min_plain_length)
        return UnpackStatus::plain_too_short;

    layout.marker = m;
    layout.eexec_length = std::uint64_t(length) + closing_lines.size() - (m - 1);
    layout.plain_block = std::uint64_t(m) + 1 + eexec_switch.size();
    if (layout.eexec_length > UINT32_MAX || layout.plain_block > UINT32_MAX)
        return UnpackStatus::block_too_long;
    return UnpackStatus::ok;
}

}  // namespace

void rebuilt_pfb_parts(const RebuiltPfb& pfb, std::span<const byte> parts[rebuilt_parts])
{
    parts[0] = {pfb.block1_header, pfb_header_size};
    parts[1] = pfb.plain;
    parts[2] = {pfb.plain_end, 2};
    parts[3] = bytes_of(eexec_switch);
    parts[4] = {pfb.block2_header, pfb_header_size};
    parts[5] = pfb.eexec;
    parts[6] = pfb.trailer;
}

void expand_compact_bodies(CompactBody* bodies, std::size_t n)
{
    // A text of a body that fails its layout is walked as an empty one.
    constexpr std::size_t group = 64;
    LedText texts[group];
    for (std::size_t first = 0; first < n; first += group) {
        std::size_t count = n - first < group ? n - first : group;
        for (std::size_t i = 0; i < count; ++i) {
            CompactBody& b = bodies[first + i];
            Layout layout;
            b.status = check_layout(b.buffer, b.length, layout);
            std::size_t start = b.status == UnpackStatus::ok
                                    ? layout.marker + eexec_marker.size()
                                    : b.length;
            texts[i] = {b.buffer, start, b.length, b.token};
        }
        encrypt_led_charstrings(texts, count);
        for (std::size_t i = 0; i < count; ++i)
            if (bodies[first + i].status == UnpackStatus::ok && !texts[i].ok)
                bodies[first + i].status = UnpackStatus::bad_charstring_lead;
    }
}

UnpackStatus expand_compact_body(byte* buffer, std::size_t length, std::string_view token)
{
    CompactBody one{buffer, length, token};
    expand_compact_bodies(&one, 1);
    return one.status;
}

UnpackStatus check_pfb(byte* buffer, std::size_t length)
{
    Layout layout;
    UnpackStatus status = check_layout(buffer, length, layout);
    if (status != UnpackStatus::ok)
        return status;
    if (!check_charstrings(buffer, layout.marker + eexec_marker.size(), length))
        return UnpackStatus::bad_charstring_lead;
    return UnpackStatus::ok;
}

namespace {

// Checks the body and lays out what is written around it, up to the
// encryption.
UnpackStatus rebuild_layout(byte* buffer, std::size_t length, RebuiltPfb& out, Layout& layout)
{
    UnpackStatus status = check_layout(buffer, length, layout);
    if (status != UnpackStatus::ok)
        return status;
    const std::size_t m = layout.marker;

    // Looked for before the lead bytes overwrite the plain part's end.
    bool restore = std::string_view(reinterpret_cast<const char*>(buffer), m)
                       .find(conditional_save) != std::string_view::npos;

    put_block_header(out.block1_header, BlockType::ascii, std::uint32_t(layout.plain_block));
    out.plain = {buffer, m - 1};
    out.plain_end[0] = buffer[m - 1];
    out.plain_end[1] = '\n';
    put_block_header(out.block2_header, BlockType::binary, std::uint32_t(layout.eexec_length));
    out.eexec = {buffer + m - 1, std::size_t(layout.eexec_length)};
    if (restore)
        out.trailer = {trailer_with_restore.data(), trailer_with_restore.size()};
    else
        out.trailer = {trailer.data(), trailer.size()};
    // The last plain byte and the marker become the four zero lead bytes.
    std::memset(buffer + m - 1, 0, lead_bytes);
    return UnpackStatus::ok;
}

// One eexec chain over the lead bytes at eexec, the text from there to
// length with its charstrings (each encrypted on the way) and the closing
// lines.
UnpackStatus encrypt_eexec(byte* buffer, byte* eexec, std::size_t length)
{
    std::memcpy(buffer + length, scan_sentinel.data(), scan_sentinel.size());
    std::uint16_t state = type1_encrypt_run(eexec, lead_bytes, eexec_key);
    const std::size_t start = std::size_t(eexec - buffer) + lead_bytes;
    if (!scan_charstrings_eexec(buffer, start, length, state))
        return UnpackStatus::bad_charstring_lead;
    std::memcpy(buffer + length, closing_lines.data(), closing_lines.size());
    type1_encrypt_run(buffer + length, closing_lines.size(), state);
    return UnpackStatus::ok;
}

// The run of rebuild_begin over a plain body whose layout is done, from its
// lead bytes at eexec.bytes on.
UnpackStatus begin_run(byte* buffer, std::size_t length, CipherRun& eexec)
{
    const std::size_t start = std::size_t(eexec.bytes - buffer) + lead_bytes;
    // The charstrings are marked for the eexec run to encrypt on its way, so
    // that every byte is loaded and stored once. A font whose marks would
    // not fit (a charstring or a gap of 64 KiB) has them encrypted first.
    switch (mark_charstrings(buffer, start, length, eexec.marks)) {
    case Marking::marked:
        break;
    case Marking::malformed:
        return UnpackStatus::bad_charstring_lead;
    case Marking::unmarkable:
        if (!encrypt_charstrings_together(buffer, start, length))
            return UnpackStatus::bad_charstring_lead;
        break;
    }
    std::memcpy(buffer + length, closing_lines.data(), closing_lines.size());
    return UnpackStatus::ok;
}

}  // namespace

UnpackStatus rebuild_pfb(byte* buffer, std::size_t length, RebuiltPfb& out)
{
    Layout layout;
    UnpackStatus status = rebuild_layout(buffer, length, out, layout);
    if (status != UnpackStatus::ok)
        return status;
    return encrypt_eexec(buffer, buffer + layout.marker - 1, length);
}

UnpackStatus rebuild_begin(byte* buffer, std::size_t length, RebuiltPfb& out, CipherRun& eexec)
{
    Layout layout;
    UnpackStatus status = rebuild_layout(buffer, length, out, layout);
    if (status != UnpackStatus::ok)
        return status;
    eexec = {buffer + layout.marker - 1, std::size_t(layout.eexec_length), eexec_key};
    return begin_run(buffer, length, eexec);
}

UnpackStatus rebuild_begin_compact(byte* buffer, std::size_t length, std::string_view token,
                                   RebuiltPfb& out, CipherRun& eexec)
{
    Layout layout;
    UnpackStatus status = rebuild_layout(buffer, length, out, layout);
    if (status != UnpackStatus::ok)
        return status;
    const std::size_t start = layout.marker + eexec_marker.size();
    eexec = {buffer + layout.marker - 1, std::size_t(layout.eexec_length), eexec_key};
    // The token's charstrings are marked for the run as the plain body's
    // are, and the run watches for a lead of the plain body's walk: where
    // none stands in the plain body, that walk finds nothing, and this run
    // gives its font.
    if (token.size() >= 2) {
        switch (mark_led_charstrings(buffer, start, length, token, eexec.marks)) {
        case Marking::marked:
            led_mark_bytes(token, eexec.lead);
            eexec.watch = true;
            std::memcpy(buffer + length, closing_lines.data(), closing_lines.size());
            return UnpackStatus::ok;
        case Marking::malformed:
            return UnpackStatus::bad_charstring_lead;
        case Marking::unmarkable:
            break;
        }
    }
    // A mark of a one-byte token would take a byte before its lead: the
    // charstrings are encrypted first, giving the plain body, and that is
    // rebuilt as any other.
    LedText text{buffer, start, length, token};
    encrypt_led_charstrings(&text, 1);
    if (!text.ok)
        return UnpackStatus::bad_charstring_lead;
    return begin_run(buffer, length, eexec);
}

UnpackStatus rebuild_compact_end(byte* buffer, std::size_t length, const CipherRun& eexec)
{
    if (!eexec.hit)
        return UnpackStatus::ok;
    // The run holds the plain body encrypted as though its walk had found
    // nothing: decrypted, it is that body again, with the zero lead bytes
    // and the closing lines, which the walk rebuilds in one pass.
    type1_decrypt_run(eexec.bytes, eexec.count, eexec_key);
    return encrypt_eexec(buffer, eexec.bytes, length);
}

}  // namespace qxf
