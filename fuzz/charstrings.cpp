// SPDX-License-Identifier: MIT
// The charstring walk in both directions at every instruction-set level,
// and the cipher under it, against the byte-at-a-time references.
#include <vector>

#include "fuzz_support.h"
#include "reference.h"

#if defined(__SANITIZE_ADDRESS__)
#define QXF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXF_ASAN 1
#endif
#endif
#ifdef QXF_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr std::size_t canary = 16;  // guard bytes before start and after the sentinel

struct Scratch {
    fuzz::Bytes bytes;
    std::size_t start, limit;
    Scratch(const std::uint8_t* data, std::size_t size)
        : bytes(canary + size + qxf::scan_sentinel.size() + canary, 0xA5),
          start(canary), limit(canary + size)
    {
        if (size)
            std::memcpy(&bytes[start], data, size);
        std::memcpy(&bytes[limit], qxf::scan_sentinel.data(), qxf::scan_sentinel.size());
    }
    // The product walk with everything outside the text and its sentinel
    // poisoned, so that a stray read fails as loudly as a stray write.
    bool walk(qxf::Direction d, qxf::CpuLevel level)
    {
        std::uint8_t* p = bytes.data();
        std::size_t tail = limit + qxf::scan_sentinel.size();
        POISON(p, start);
        POISON(p + tail, bytes.size() - tail);
        bool ok = qxf::scan_charstrings(p, start, limit, d, level);
        UNPOISON(p, bytes.size());
        return ok;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Scratch original(data, size);
    for (qxf::CpuLevel level : fuzz::levels())
        for (qxf::Direction d : {qxf::Direction::decrypt, qxf::Direction::encrypt}) {
            Scratch product = original, model = original;
            bool ok = product.walk(d, level);
            FUZZ_CHECK(ok == reference::walk(model.bytes.data(), model.start, model.limit,
                                             d == qxf::Direction::encrypt));
            // Canaries and sentinel are part of the comparison.
            FUZZ_CHECK(product.bytes == model.bytes);
            // Charstring bytes are never read as text, so the other direction
            // takes the same path, reaches the same verdict and undoes it all.
            qxf::Direction back =
                d == qxf::Direction::decrypt ? qxf::Direction::encrypt : qxf::Direction::decrypt;
            FUZZ_CHECK(product.walk(back, level) == ok);
            FUZZ_CHECK(product.bytes == original.bytes);
        }

    // The cipher alone over the whole input, keyed by its first two bytes.
    if (size >= 2) {
        std::uint16_t key = std::uint16_t(data[0] | data[1] << 8);
        fuzz::Bytes plain(data + 2, data + size), model = plain;
        reference::decrypt(model.data(), model.size(), key);
        for (qxf::CpuLevel level : fuzz::levels()) {
            fuzz::Bytes product(data + 2, data + size);
            qxf::type1_decrypt_run(product.data(), product.size(), key, level);
            FUZZ_CHECK(product == model);
        }
        fuzz::Bytes product = plain;
        model = plain;
        qxf::type1_encrypt_run(product.data(), product.size(), key);
        reference::encrypt(model.data(), model.size(), key);
        FUZZ_CHECK(product == model);
    }
    return 0;
}
