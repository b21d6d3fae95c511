// SPDX-License-Identifier: MIT
// The unpacker's record loop and rebuild on an arbitrary stream, with the
// rebuilt files kept in memory.
#include <algorithm>
#include <string_view>

#include "fuzz_support.h"
#include "reference.h"

namespace {

using fuzz::Bytes;

bool ends_with(const Bytes& data, std::string_view tail)
{
    return data.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), data.end() - tail.size());
}

Bytes slice(const Bytes& data, std::size_t from, std::size_t to)
{
    return Bytes(data.begin() + from, data.begin() + to);
}

// The rebuilt file against the body it came from, through the references: block
// 1 is the plain part, an LF and the eexec switch; block 2 decrypts to four
// zero lead bytes, the eexec part with its charstrings encrypted again, and
// the closing lines; then the fixed trailer, closing the cleartext's
// conditional save if it opens one.
void check_against_body(const fuzz::File& file)
{
    const Bytes& pfb = file.pfb;
    const Bytes& body = file.body;
    std::size_t m = 0;
    while (!(body.at(m) == '\n' && body.at(m + 1) == 'e' && body.at(m + 2) == '\n'))
        ++m;

    std::size_t length1 = qxf::read_u32_le(&pfb[2]);
    Bytes block1 = slice(pfb, 6, 6 + length1);
    Bytes plain = slice(body, 0, m);
    plain.push_back('\n');
    plain.insert(plain.end(), qxf::eexec_switch.begin(), qxf::eexec_switch.end());
    FUZZ_CHECK(block1 == plain);

    std::size_t block2 = 6 + length1;
    std::size_t length2 = qxf::read_u32_le(&pfb[block2 + 2]);
    Bytes text = slice(pfb, block2 + 6, block2 + 6 + length2);
    reference::decrypt(text.data(), text.size(), qxf::eexec_key);
    const std::size_t eexec_part = body.size() - m - 3;
    FUZZ_CHECK(text.size() == 4 + eexec_part + qxf::closing_lines.size());
    FUZZ_CHECK(text[0] == 0 && text[1] == 0 && text[2] == 0 && text[3] == 0);
    FUZZ_CHECK(ends_with(text, qxf::closing_lines));
    // Decrypting the charstrings once more gives the body back.
    Bytes part = slice(text, 4, 4 + eexec_part);
    part.insert(part.end(), qxf::scan_sentinel.begin(), qxf::scan_sentinel.end());
    FUZZ_CHECK(reference::walk(part.data(), 0, eexec_part, false));
    part.resize(eexec_part);
    FUZZ_CHECK(part == slice(body, m + 3, body.size()));

    std::string trailer;
    for (std::size_t i = 0; i < qxf::trailer_lines; ++i)
        trailer += qxf::trailer_line;
    trailer += qxf::trailer_end;
    Bytes plain_part = slice(body, 0, m);
    if (std::search(plain_part.begin(), plain_part.end(), qxf::conditional_save.begin(),
                    qxf::conditional_save.end()) != plain_part.end())
        trailer += qxf::trailer_restore;
    std::size_t block3 = block2 + 6 + length2;
    FUZZ_CHECK(qxf::read_u32_le(&pfb[block3 + 2]) == trailer.size());
    FUZZ_CHECK(std::equal(trailer.begin(), trailer.end(), pfb.begin() + block3 + 6));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<fuzz::File> files;
    fuzz::unpack_stream(data, size, files);
    for (const fuzz::File& file : files)
        check_against_body(file);
    return 0;
}
