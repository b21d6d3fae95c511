// SPDX-License-Identifier: MIT
// The reductions of pack.h: the block walk of a PFB font, each ASCII block
// cut to its cleartext and each binary block decrypted, in place.
#include "pack.h"

#include <cstring>

namespace qxf {

namespace {

constexpr std::size_t zeros_run = 32;  // zeros that identify the trailer block

bool starts_with_zeros(const byte* data, std::size_t length)
{
    if (length < zeros_run)
        return false;
    for (std::size_t i = 0; i < zeros_run; ++i)
        if (data[i] != '0')
            return false;
    return true;
}

// Many fonts start the trailer block with a line end before the zeros.
bool is_zeros_after_white(const byte* data, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && is_font_white(data[i]))
        ++i;
    return starts_with_zeros(data + i, length - i);
}

constexpr std::string_view eexec_switch_tokens[] = {"currentfile", "eexec"};

// The first closing line is two tokens so that "dup /FontName" and a line
// break after "dup" match too.
constexpr std::string_view closing_tokens[] = {"dup", "/FontName get exch definefont pop",
                                               "mark currentfile closefile"};
constexpr std::size_t closefile_token = 2;

constexpr std::size_t eexec_min_length = 32;
constexpr std::size_t lead_bytes = 4;

}  // namespace

PackResult reduce_plain_block(byte* data, std::size_t length, byte* out, std::size_t& written)
{
    if (starts_with_zeros(data, length))
        return PackResult::ok;
    std::size_t failed;
    std::size_t kept = match_closing_sequence(data, length, eexec_switch_tokens, 2, failed);
    if (kept == no_match)
        return is_zeros_after_white(data, length) ? PackResult::ok : PackResult::no_eexec_switch;
    // The matched tokens lie after kept, so the marker fits inside the block.
    std::memcpy(data + kept, eexec_marker.data(), eexec_marker.size());
    std::memmove(out + written, data, kept + eexec_marker.size());
    written += kept + eexec_marker.size();
    return PackResult::ok;
}

PackResult reduce_eexec_block(byte* data, std::size_t length, byte* out, std::size_t& written)
{
    if (length < eexec_min_length)
        return PackResult::eexec_too_short;
    type1_decrypt(data, length, eexec_key);
    std::size_t failed;
    std::size_t kept = match_closing_sequence(data, length, closing_tokens, 3, failed);
    if (kept == no_match)
        return failed == closefile_token ? PackResult::no_closefile : PackResult::no_definefont;
    // Fewer than three kept bytes means the lead bytes themselves decrypted
    // to whitespace: there is no text to keep, not even the final LF.
    if (kept < lead_bytes - 1)
        return PackResult::eexec_too_short;
    // LF and sentinel overwrite only the cut-off closing lines.
    data[kept] = '\n';
    std::memcpy(data + kept + 1, scan_sentinel.data(), scan_sentinel.size());
    data[kept + 1 + scan_sentinel.size()] = 0;
    // The walk starts after the lead bytes: the unpacker never sees them, so
    // digits or a lead among them would make the two walks find different
    // charstrings and the rebuilt font would come back damaged.
    if (!scan_charstrings(data, lead_bytes, kept + 1, Direction::decrypt))
        return PackResult::bad_charstring_lead;
    std::size_t count = kept + 1 - lead_bytes;  // bytes 4 .. kept, the LF included
    std::memmove(out + written, data + lead_bytes, count);
    written += count;
    return PackResult::ok;
}

PackResult check_block_header(const byte* head, std::size_t remainder)
{
    if (remainder < 2 || head[0] != pfb_marker)
        return PackResult::bad_block_header;
    if (head[1] == byte(BlockType::end))
        return PackResult::ok;
    if (remainder < pfb_header_size ||
        (head[1] != byte(BlockType::ascii) && head[1] != byte(BlockType::binary)))
        return PackResult::bad_block_header;
    std::uint64_t length = read_u32_le(head + 2);
    // 64-bit sizes: length + 6 cannot wrap. The 32-bit limit of the
    // container still holds for the block as a whole.
    if (length + pfb_header_size > UINT32_MAX || length + pfb_header_size > remainder)
        return PackResult::eof_within_block;
    return PackResult::ok;
}

PackResult pack_font(byte* font, std::size_t size, std::size_t& body_length)
{
    std::size_t read = 0;
    std::size_t written = 0;
    for (;;) {
        const byte* head = font + read;
        PackResult s = check_block_header(head, size - read);
        if (s != PackResult::ok)
            return s;
        if (head[1] == byte(BlockType::end))
            break;
        std::size_t length = read_u32_le(head + 2);
        byte* data = font + read + pfb_header_size;
        s = head[1] == byte(BlockType::ascii) ? reduce_plain_block(data, length, font, written)
                                              : reduce_eexec_block(data, length, font, written);
        if (s != PackResult::ok)
            return s;
        read += pfb_header_size + length;
    }
    body_length = written;
    return PackResult::ok;
}

bool compact_body(byte* body, std::size_t length, CharstringToken& token)
{
    // An empty body may have no buffer at all.
    const void* marker =
        length < eexec_marker.size()
            ? nullptr
            : memmem(body, length, eexec_marker.data(), eexec_marker.size());
    if (!marker)
        return false;
    std::size_t start = std::size_t(static_cast<const byte*>(marker) - body) + eexec_marker.size();
    CharstringToken found;
    if (!find_charstring_token(body + start, length - start, found) ||
        found.view() == plain_token)
        return false;
    // A walk that fails half way must leave the plain body: the same walk
    // encrypting finds the same charstrings up to the same failure, since
    // it never reads their data, and so puts them back.
    std::size_t count = 0;
    if (!decrypt_led_charstrings(body, start, length, found.view(), count)) {
        LedText undo{body, start, length, found.view()};
        encrypt_led_charstrings(&undo, 1);
        return false;
    }
    if (count == 0)
        return false;
    token = found;
    return true;
}

}  // namespace qxf
