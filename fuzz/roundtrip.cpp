// SPDX-License-Identifier: MIT
// Whenever an input packs, its record must unpack, and packing and
// unpacking again must settle on one body and one font; its compact body
// must lead back to its plain one. For a font laid out
// as fonts are (cleartext, one eexec block, trailers of zeros) the first
// rebuilt font is already that fixed point.
#include <string_view>

#include "fuzz_support.h"
#include "reference.h"

namespace {

using fuzz::Bytes;
using qxf::PackResult;
using qxf::UnpackStatus;

bool white(std::uint8_t b)
{
    return b == '\t' || b == '\n' || b == '\r' || b == ' ';
}

std::size_t trim(const std::uint8_t* p, std::size_t end)
{
    while (end > 0 && white(p[end - 1]))
        --end;
    return end;
}

// Strips token and the whitespace before it from the end of p[0, end).
bool strip(const std::uint8_t* p, std::size_t& end, std::string_view token)
{
    end = trim(p, end);
    if (end < token.size() || std::memcmp(p + end - token.size(), token.data(), token.size()))
        return false;
    end -= token.size();
    return true;
}

bool zeros_first(const std::uint8_t* p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && white(p[i]))
        ++i;
    if (n - i < 32)
        return false;
    for (std::size_t j = i; j < i + 32; ++j)
        if (p[j] != '0')
            return false;
    return true;
}

bool neutral_lead(const std::uint8_t* cipher)
{
    std::uint8_t lead[4];
    std::memcpy(lead, cipher, sizeof lead);
    reference::decrypt(lead, sizeof lead, qxf::eexec_key);
    for (std::uint8_t b : lead) {
        // A digit, SPACE, "-" or "|" could start a length or a lead that the
        // packer's walk sees and the unpacker's never does.
        if ((b >= '0' && b <= '9') || b == ' ' || b == '-' || b == '|')
            return false;
    }
    return true;
}

// The usual layout: one cleartext block, one eexec block whose lead bytes
// cannot take part in the charstring walk, then only blocks of zeros. Sets
// plain to the length the cleartext keeps.
bool usual_layout(const std::uint8_t* font, std::size_t size, std::size_t& plain)
{
    std::size_t pos = 0, index = 0;
    for (;; ++index) {
        if (size - pos < 2 || font[pos] != 128)
            return false;
        std::uint8_t type = font[pos + 1];
        if (type == 3)
            return index >= 2;
        if (size - pos < 6)
            return false;
        const std::uint8_t* data = font + pos + 6;
        std::size_t length = qxf::read_u32_le(font + pos + 2);
        if (length > size - pos - 6)
            return false;
        if (index == 0) {
            std::size_t end = length;
            if (type != 1 || zeros_first(data, length) || !strip(data, end, "eexec") ||
                !strip(data, end, "currentfile"))
                return false;
            plain = trim(data, end);
        } else if (index == 1) {
            if (type != 2 || !neutral_lead(data))
                return false;
        } else if (type != 1 || !zeros_first(data, length)) {
            return false;
        }
        pos += 6 + length;
    }
}

std::size_t first_marker(const Bytes& body)
{
    for (std::size_t i = 0; i + 3 <= body.size(); ++i)
        if (body[i] == '\n' && body[i + 1] == 'e' && body[i + 2] == '\n')
            return i;
    return body.size();
}

// Unpacks one record of body; the rebuilt font goes to pfb.
UnpackStatus unpack(const Bytes& body, Bytes& pfb)
{
    std::vector<fuzz::File> files;
    fuzz::Ending ending = fuzz::unpack_stream(fuzz::make_record(body), files);
    FUZZ_CHECK(!ending.cut);
    UnpackStatus s = ending.status;
    if (s == UnpackStatus::ok) {
        FUZZ_CHECK(files.size() == 1 && files[0].name == "f.pfb");
        pfb = std::move(files[0].pfb);
    } else {
        // The limits of the format, not of a font that packed.
        FUZZ_CHECK(s == UnpackStatus::incomplete_plain || s == UnpackStatus::plain_too_short ||
                   s == UnpackStatus::bad_charstring_lead);
        FUZZ_CHECK(files.empty());
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes body;
    if (fuzz::pack(data, size, body) != PackResult::ok)
        return 0;

    // A compact body leads back to the plain one exactly; a body that
    // gains nothing stays as it is.
    Bytes compact = body;
    qxf::CharstringToken token;
    if (qxf::compact_body(compact.data(), compact.size(), token)) {
        FUZZ_CHECK(token.length > 0 && token.view() != qxf::plain_token);
        Bytes back = compact;
        back.resize(compact.size() + qxf::body_spare);
        UnpackStatus e = qxf::expand_compact_body(back.data(), compact.size(), token.view());
        back.resize(compact.size());
        if (e == UnpackStatus::ok)
            FUZZ_CHECK(back == body);
        else
            FUZZ_CHECK(e == UnpackStatus::plain_too_short || e == UnpackStatus::block_too_long);
    } else {
        FUZZ_CHECK(compact == body);
    }

    std::size_t plain = 0;
    if (usual_layout(data, size, plain) && first_marker(body) == plain) {
        Bytes font;
        UnpackStatus s = unpack(body, font);
        if (s != UnpackStatus::ok) {
            FUZZ_CHECK(s == UnpackStatus::plain_too_short && plain < qxf::min_plain_length);
            return 0;
        }
        // An eexec part of nothing at all is rebuilt with no text, which
        // packs to a single LF.
        Bytes again, font_again;
        FUZZ_CHECK(fuzz::pack(font, again) == PackResult::ok);
        if (body.size() == plain + qxf::eexec_marker.size()) {
            body.push_back('\n');
            FUZZ_CHECK(again == body);
            return 0;
        }
        FUZZ_CHECK(again == body);
        FUZZ_CHECK(unpack(again, font_again) == UnpackStatus::ok);
        FUZZ_CHECK(font_again == font);
        return 0;
    }

    // Anything else may be normalised on the way: whitespace before the
    // split is trimmed, which can move the split to an earlier marker, and
    // charstrings found by only one of the two walks are rewritten once.
    // Each round must either stop at a limit of the format, settle, or move
    // the split towards the start; one round may settle the eexec part at
    // an unchanged split, a second such round in a row is a fault.
    Bytes font;
    std::size_t split = first_marker(body);
    for (int round = 0, stalls = 0;; ++round) {
        Bytes next_font, next_body;
        if (unpack(body, next_font) != UnpackStatus::ok)
            return 0;
        if (round > 0 && next_font == font)
            return 0;
        PackResult s = fuzz::pack(next_font, next_body);
        if (s != PackResult::ok) {
            // Trimming before the closing lines can cut into a charstring
            // that ends in whitespace.
            FUZZ_CHECK(s == PackResult::bad_charstring_lead);
            return 0;
        }
        std::size_t next_split = first_marker(next_body);
        if (round > 0) {
            FUZZ_CHECK(next_split <= split);
            stalls = next_split == split ? stalls + 1 : 0;
            FUZZ_CHECK(stalls < 2);
        }
        split = next_split;
        font = std::move(next_font);
        body = std::move(next_body);
    }
}
