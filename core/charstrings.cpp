#include "qxfcore.h"

namespace qxf {

bool scan_charstrings(byte* text, std::size_t start, std::size_t limit, Direction direction)
{
    std::uint32_t length = 0;  // the number written just before a lead
    std::size_t pos = start;
    for (;;) {
        byte b = text[pos];
        if (b >= '0' && b <= '9') {
            length = length * 10 + unsigned(b - '0');
            ++pos;
            continue;
        }
        if (b == ' ' && text[pos + 1] == '-' && text[pos + 2] == '|') {
            if (pos >= limit)
                return true;  // the sentinel
            if (text[pos + 3] != ' ')
                return false;
            std::size_t data = pos + 4;
            // Data must stay inside the scanned text: a length written by
            // a hostile font may not reach the sentinel or what lies beyond.
            if (data + length > limit)
                return false;
            if (direction == Direction::decrypt)
                type1_decrypt(text + data, length, charstring_key);
            else
                type1_encrypt(text + data, length, charstring_key);
            // The length is kept: digits or a lead right after the data
            // continue from it, as the format defines.
            pos = data + length;
            continue;
        }
        length = 0;
        ++pos;
    }
}

}  // namespace qxf
