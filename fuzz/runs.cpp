// SPDX-License-Identifier: MIT
// The many-run encryption at every instruction-set level against the
// reference cipher, one chain per run. The input cuts itself into runs: each
// byte gives the length of the run of bytes after it (codes from 240 up
// stand for longer runs), so the fuzzer steers how many runs there are, how
// long each is and where they end. Each run lies in a buffer of exactly its
// size, so that the sanitizer sees any access past it. Every third input
// has its runs watched: each must tell whether it holds SPACE, "-", "|".
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    struct Piece {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t count;
        std::uint16_t state;
    };
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < size;) {
        std::size_t code = data[at++];
        std::size_t count = code < 240 ? code : (code - 239) * 300;
        count = std::min(count, size - at);
        std::uint16_t state = std::uint16_t(code * 257 + at);
        pieces.push_back({fuzz::exact_copy(data + at, count), count, state});
        at += count;
    }
    for (qxf::CpuLevel level : fuzz::levels()) {
        std::vector<Piece> product;
        std::vector<qxf::CipherRun> runs;
        for (const Piece& p : pieces) {
            product.push_back({fuzz::exact_copy(p.bytes.get(), p.count), p.count, p.state});
            runs.push_back({product.back().bytes.get(), p.count, p.state});
            runs.back().watch = size % 3 == 0;
        }
        // The array order need not be the order of the input.
        if (size % 2)
            std::reverse(runs.begin(), runs.end());
        qxf::type1_encrypt_runs(runs.data(), runs.size(), level);
        if (size % 2)
            std::reverse(runs.begin(), runs.end());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            fuzz::Bytes model(pieces[i].bytes.get(), pieces[i].bytes.get() + pieces[i].count);
            std::uint16_t state = reference::encrypt(model.data(), model.size(), pieces[i].state);
            FUZZ_CHECK(runs[i].state == state);
            std::string_view text(reinterpret_cast<const char*>(pieces[i].bytes.get()),
                                  pieces[i].count);
            FUZZ_CHECK(runs[i].hit == (runs[i].watch && text.find(" -|") != text.npos));
            FUZZ_CHECK(std::equal(model.begin(), model.end(), product[i].bytes.get()));
        }
    }
    return 0;
}
