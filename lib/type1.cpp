// SPDX-License-Identifier: MIT
// The PFB block header, and the font's whitespace and the matching of its
// closing tokens.
#include "qxfcore.h"

namespace qxf {

void put_block_header(byte out[pfb_header_size], BlockType type, std::uint32_t length)
{
    out[0] = pfb_marker;
    out[1] = byte(type);
    out[2] = byte(length);
    out[3] = byte(length >> 8);
    out[4] = byte(length >> 16);
    out[5] = byte(length >> 24);
}

std::size_t trim_white_tail(const byte* bytes, std::size_t end)
{
    while (end > 0 && is_font_white(bytes[end - 1]))
        --end;
    return end;
}

std::size_t match_tail_token(const byte* bytes, std::size_t end, std::string_view token)
{
    std::size_t pos = trim_white_tail(bytes, end);
    std::size_t t = token.size();
    if (t == 0 || pos == 0)
        return no_match;
    // Backwards over the token. Every SPACE in a token sits between two
    // non-space bytes, so taking the whole whitespace run is never wrong.
    while (t > 0) {
        byte want = byte(token[t - 1]);
        if (want == ' ') {
            std::size_t run = pos;
            while (pos > 0 && is_font_white(bytes[pos - 1]))
                --pos;
            if (pos == run)
                return no_match;
        } else {
            if (pos == 0 || bytes[pos - 1] != want)
                return no_match;
            --pos;
        }
        --t;
    }
    return pos;
}

std::size_t match_closing_sequence(const byte* bytes, std::size_t end,
                                   const std::string_view* tokens, std::size_t count,
                                   std::size_t& failed)
{
    for (std::size_t i = count; i > 0; --i) {
        std::size_t at = match_tail_token(bytes, end, tokens[i - 1]);
        if (at == no_match) {
            failed = i - 1;
            return no_match;
        }
        end = at;
    }
    failed = count;
    return trim_white_tail(bytes, end);
}

}  // namespace qxf
