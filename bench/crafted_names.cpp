// SPDX-License-Identifier: MIT
// Writes a stream of tiny records for timing qxfunpack --list: with
// "crafted", twelve-byte names whose unkeyed FNV-1a hash, folded to 32
// bits, has bits 10 to 18 clear, the names that once piled into a few
// slots of the listing's table; with "random", names drawn at random.
// Usage: crafted_names crafted|random COUNT > STREAM
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

std::uint32_t folded_fnv(const char* name, std::size_t n)
{
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(name[i])) * 1099511628211ull;
    return std::uint32_t(h ^ h >> 32);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "crafted") != 0 && std::strcmp(argv[1], "random") != 0)) {
        std::fprintf(stderr, "usage: crafted_names crafted|random COUNT\n");
        return 2;
    }
    const bool crafted = argv[1][0] == 'c';
    const long count = std::atol(argv[2]);
    static const char body[] =
        "%!PS-AdobeFont-1.0: Crafted 001\n%% a plain part of more than 32 bytes\ne\n"
        "/Private 1 dict begin end\n";
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 random(12345);
    char name[13] = "xxxxxxxx.pfb";
    for (long made = 0; made < count;) {
        for (int i = 0; i < 8; ++i)
            name[i] = letters[random() % 36];
        if (crafted && (folded_fnv(name, 12) >> 10 & 0x1ff) != 0)
            continue;
        std::printf("%%!qxf %zu %s\n%s", sizeof body - 1, name, body);
        ++made;
    }
    return 0;
}
