// SPDX-License-Identifier: MIT
// In-memory drivers shared by the fuzz targets: the packer's and the
// unpacker's transforms run the way their mains run them, but with every
// buffer sized exactly, so that the sanitizers see any access past the bytes
// a transform was given.
#ifndef QXF_FUZZ_SUPPORT_H
#define QXF_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack.h"
#include "unpack.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// A broken property is a crash: that is what the fuzzer looks for and what
// the replay test reports.
[[noreturn]] inline void fail_check(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::fuzz::fail_check(#cond, __FILE__, __LINE__))

// Every instruction-set level this machine runs, narrowest first: the
// targets that reach the core's paths directly take each in turn.
inline std::vector<qxf::CpuLevel> levels()
{
    std::vector<qxf::CpuLevel> out;
    for (qxf::CpuLevel level : {qxf::CpuLevel::scalar, qxf::CpuLevel::sse2, qxf::CpuLevel::avx2,
                                qxf::CpuLevel::avx512})
        if (level <= qxf::cpu_level())
            out.push_back(level);
    return out;
}

// Heap copy of exactly size bytes (one byte for an empty input, never read).
inline std::unique_ptr<std::uint8_t[]> exact_copy(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(p.get(), data, size);
    return p;
}

inline bool valid_pack_result(qxf::PackResult s)
{
    int i = static_cast<int>(s);
    return i >= 0 && i <= int(qxf::PackResult::bad_charstring_lead);
}

// pack_font over a copy of font; on success body holds the record body.
inline qxf::PackResult pack(const std::uint8_t* font, std::size_t size, Bytes& body)
{
    auto buffer = exact_copy(font, size);
    std::size_t length = ~std::size_t(0);
    qxf::PackResult s = qxf::pack_font(buffer.get(), size, length);
    FUZZ_CHECK(valid_pack_result(s));
    if (s == qxf::PackResult::ok) {
        // The body is compacted inside the input buffer.
        FUZZ_CHECK(length <= size);
        body.assign(buffer.get(), buffer.get() + length);
    }
    return s;
}

inline qxf::PackResult pack(const Bytes& font, Bytes& body)
{
    return pack(font.data(), font.size(), body);
}

inline Bytes make_record(const Bytes& body, const char* name = "f.pfb")
{
    char header[160];
    int n = std::snprintf(header, sizeof header, "%%!qxf %lu %s\n",
                          static_cast<unsigned long>(body.size()), name);
    Bytes out(header, header + n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Walks the blocks of a rebuilt PFB: exactly ASCII, binary, ASCII, end, with
// lengths that add up to the file.
inline void check_rebuilt_layout(const Bytes& pfb)
{
    static const std::uint8_t types[] = {1, 2, 1};
    std::size_t pos = 0;
    for (std::uint8_t type : types) {
        FUZZ_CHECK(pfb.size() - pos >= qxf::pfb_header_size);
        FUZZ_CHECK(pfb[pos] == 128 && pfb[pos + 1] == type);
        std::size_t length = qxf::read_u32_le(&pfb[pos + 2]);
        FUZZ_CHECK(length <= pfb.size() - pos - qxf::pfb_header_size);
        pos += qxf::pfb_header_size + length;
    }
    FUZZ_CHECK(pfb.size() - pos == 2 && pfb[pos] == 128 && pfb[pos + 1] == 3);
}

inline Bytes file_of(const qxf::RebuiltPfb& pfb)
{
    std::span<const std::uint8_t> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    Bytes file;
    for (const auto& part : parts)
        file.insert(file.end(), part.begin(), part.end());
    return file;
}

// A compact body rebuilt in one pass, as the unpacker rebuilds it: its
// eexec run beside another record's, and the rebuild again where the run
// saw a lead of the plain body's walk. file is set when the status is ok.
inline qxf::UnpackStatus rebuild_compact(const std::uint8_t* body, std::size_t length,
                                         std::string_view token, Bytes& file)
{
    auto buffer = std::make_unique<std::uint8_t[]>(length + qxf::body_spare);
    std::memcpy(buffer.get(), body, length);
    qxf::RebuiltPfb pfb;
    qxf::CipherRun eexec{};
    qxf::UnpackStatus s = qxf::rebuild_begin_compact(buffer.get(), length, token, pfb, eexec);
    if (s != qxf::UnpackStatus::ok)
        return s;
    std::uint8_t other[3] = {1, 2, 3};
    qxf::CipherRun runs[] = {{other, 3, 7}, eexec};
    qxf::type1_encrypt_runs(runs, 2);
    FUZZ_CHECK(!runs[0].hit);
    s = qxf::rebuild_compact_end(buffer.get(), length, runs[1]);
    if (s == qxf::UnpackStatus::ok)
        file = file_of(pfb);
    return s;
}

// One rebuilt file of a stream.
struct File {
    std::string name;
    Bytes body;  // as the record carried it
    Bytes pfb;
};

// How a stream ends: every record rebuilt (status ok), at a body that does
// not rebuild (its status), or cut: at a header that does not read, or a
// body shorter than its length.
struct Ending {
    bool cut = false;
    qxf::UnpackStatus status = qxf::UnpackStatus::ok;
};

// The unpacker's record loop over data[0, size): every record whose body
// rebuilds becomes a File. A length beyond the remaining bytes ends as a
// short body without allocating it.
inline Ending unpack_stream(const std::uint8_t* data, std::size_t size,
                                       std::vector<File>& files)
{
    std::size_t pos = 0;
    for (;;) {
        qxf::HeaderParse parse;
        qxf::header_begin(parse);
        qxf::HeaderStep step;
        std::size_t fed = 0;
        do {
            int c = pos < size ? data[pos++] : qxf::end_of_input;
            step = qxf::header_feed(parse, c);
            // A header is bounded by its input: end of input always ends it.
            FUZZ_CHECK(++fed <= size + 2);
        } while (step == qxf::HeaderStep::more);
        if (step == qxf::HeaderStep::end_of_stream)
            return {};
        if (step != qxf::HeaderStep::done) {
            FUZZ_CHECK(step == qxf::HeaderStep::not_qxf || step == qxf::HeaderStep::incomplete_len ||
                       step == qxf::HeaderStep::incomplete_name ||
                       step == qxf::HeaderStep::name_too_long);
            return {true};
        }
        const qxf::RecordHeader& header = parse.header;
        const void* nul = std::memchr(header.name, 0, sizeof header.name);
        FUZZ_CHECK(nul != nullptr);
        std::size_t name_length = static_cast<const char*>(nul) - header.name;
        std::size_t length = header.length;
        if (length > size - pos)
            return {true};

        auto buffer = std::make_unique<std::uint8_t[]>(length + qxf::body_spare);
        std::memcpy(buffer.get(), data + pos, length);
        pos += length;
        // A compact record is first made the plain body it stands for; all
        // that follows is as for a plain record. Rebuilt in one pass, it
        // gives the same decision and the same file.
        const bool compact = header.token.length != 0;
        Bytes one_pass_file;
        qxf::UnpackStatus one_pass = qxf::UnpackStatus::ok;
        if (compact) {
            one_pass = rebuild_compact(buffer.get(), length, header.token.view(), one_pass_file);
            qxf::UnpackStatus e =
                qxf::expand_compact_body(buffer.get(), length, header.token.view());
            FUZZ_CHECK(e == qxf::UnpackStatus::ok || one_pass == e);
            if (e != qxf::UnpackStatus::ok) {
                FUZZ_CHECK(e == qxf::UnpackStatus::incomplete_plain ||
                           e == qxf::UnpackStatus::plain_too_short ||
                           e == qxf::UnpackStatus::bad_charstring_lead ||
                           e == qxf::UnpackStatus::block_too_long);
                return {false, e};
            }
        }
        // The plain body, as the buffer holds it before the rebuild.
        Bytes body(buffer.get(), buffer.get() + length);
        // A listing checks the body instead of rebuilding it: the same
        // decision, the body untouched. Copies come from the buffer, which
        // holds the body until the rebuild and, unlike an empty body's
        // data(), is never null.
        auto checked = std::make_unique<std::uint8_t[]>(length + qxf::body_spare);
        std::memcpy(checked.get(), buffer.get(), length);
        qxf::UnpackStatus check = qxf::check_pfb(checked.get(), length);
        FUZZ_CHECK(std::memcmp(checked.get(), buffer.get(), length) == 0);
        // Rebuilt beside other records, in two steps, a body gives the same
        // decision and the same file.
        auto twice = std::make_unique<std::uint8_t[]>(length + qxf::body_spare);
        std::memcpy(twice.get(), buffer.get(), length);
        qxf::RebuiltPfb two_step;
        qxf::CipherRun eexec{};
        qxf::UnpackStatus begun = qxf::rebuild_begin(twice.get(), length, two_step, eexec);
        qxf::RebuiltPfb rebuilt;
        qxf::UnpackStatus s = qxf::rebuild_pfb(buffer.get(), length, rebuilt);
        FUZZ_CHECK(check == s);
        FUZZ_CHECK(begun == s);
        FUZZ_CHECK(!compact || one_pass == s);
        if (s != qxf::UnpackStatus::ok) {
            FUZZ_CHECK(s == qxf::UnpackStatus::incomplete_plain ||
                       s == qxf::UnpackStatus::plain_too_short ||
                       s == qxf::UnpackStatus::bad_charstring_lead ||
                       s == qxf::UnpackStatus::block_too_long);
            return {false, s};
        }
        std::span<const std::uint8_t> parts[qxf::rebuilt_parts];
        qxf::rebuilt_pfb_parts(rebuilt, parts);
        File file{std::string(header.name, name_length), std::move(body), {}};
        for (const auto& part : parts) {
            // Every range lies in the body buffer, the rebuilt struct or
            // static data; ASan checks the first, this checks the count.
            const std::uint8_t* lo = buffer.get();
            const std::uint8_t* hi = lo + length + qxf::body_spare;
            if (part.data() >= lo && part.data() < hi)
                FUZZ_CHECK(part.size() <= std::size_t(hi - part.data()));
            file.pfb.insert(file.pfb.end(), part.begin(), part.end());
        }
        check_rebuilt_layout(file.pfb);
        std::uint8_t other[3] = {1, 2, 3};
        qxf::CipherRun runs[] = {{other, 3, 7}, eexec};
        qxf::type1_encrypt_runs(runs, 2);
        FUZZ_CHECK(file_of(two_step) == file.pfb);
        FUZZ_CHECK(!compact || one_pass_file == file.pfb);
        files.push_back(std::move(file));
    }
}

inline Ending unpack_stream(const Bytes& stream, std::vector<File>& files)
{
    return unpack_stream(stream.data(), stream.size(), files);
}

}  // namespace fuzz

#endif
