// SPDX-License-Identifier: MIT
// The listing's path book. See path_book.h.
#include "path_book.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qxf::unpack {

namespace {

constexpr std::uint8_t file_flag = 0x80;  // names are shorter than 128 bytes
static_assert(name_capacity <= file_flag);

std::uint64_t rotl(std::uint64_t x, int b)
{
    return x << b | x >> (64 - b);
}

void sip_round(std::uint64_t (&v)[4])
{
    v[0] += v[1];
    v[1] = rotl(v[1], 13) ^ v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17) ^ v[2];
    v[2] = rotl(v[2], 32);
}

void sip_absorb(std::uint64_t (&v)[4], std::uint64_t m)
{
    v[3] ^= m;
    sip_round(v);
    v[0] ^= m;
}

// SipHash-1-3 of (parent, name) under the run's key: a stream cannot
// choose names that share slots without knowing the key, which no stream
// sees, so every lookup stays a few probes however the names are made.
std::size_t hash_of(const PathBook& book, std::uint32_t parent, std::string_view name)
{
    std::uint64_t v[4] = {book.key[0] ^ 0x736f6d6570736575ull, book.key[1] ^ 0x646f72616e646f6dull,
                          book.key[0] ^ 0x6c7967656e657261ull, book.key[1] ^ 0x7465646279746573ull};
    sip_absorb(v, parent);
    std::uint64_t word = 0;
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        std::memcpy(&word, name.data() + i, 8);
        sip_absorb(v, word);
    }
    word = std::uint64_t(name.size() & 0xff) << 56;
    for (std::size_t j = 0; i + j < name.size(); ++j)
        word |= std::uint64_t(static_cast<unsigned char>(name[i + j])) << (8 * j);
    sip_absorb(v, word);
    v[2] ^= 0xff;
    sip_round(v);
    sip_round(v);
    sip_round(v);
    return std::size_t(v[0] ^ v[1] ^ v[2] ^ v[3]);
}

std::string_view name_of(const PathBook& book, std::uint32_t index)
{
    return {book.names + book.name_at[index], std::size_t(book.length_file[index] & ~file_flag)};
}

// The slot that holds parent's child called name, or the free slot where it
// would go; the table has a free slot.
std::uint32_t& slot_of(PathBook& book, std::uint32_t parent, std::string_view name)
{
    std::size_t mask = book.slot_count - 1;
    for (std::size_t i = hash_of(book, parent, name) & mask;; i = (i + 1) & mask) {
        std::uint32_t& s = book.slots[i];
        if (s == 0 || (book.parent[s - 1] == parent && name_of(book, s - 1) == name))
            return s;
    }
}

template <typename T>
bool grow(T*& array, std::size_t room)
{
    void* p = std::realloc(array, room * sizeof(T));
    if (!p)
        return false;
    array = static_cast<T*>(p);
    return true;
}

// Room for more components and name bytes, the table at a load of at most
// five eighths. The arrays grow by half, so that a large book holds little
// room it does not use.
bool reserve(PathBook& book, std::size_t more, std::size_t bytes)
{
    std::size_t need = std::size_t(book.count) + more;
    if (need > UINT32_MAX - 1 || book.names_used + bytes > UINT32_MAX)
        return false;
    if (need > book.room) {
        std::size_t room = book.room < 64 ? 64 : book.room + book.room / 2;
        while (room < need)
            room += room / 2;
        if (room > UINT32_MAX - 1)
            room = UINT32_MAX - 1;
        if (!grow(book.parent, room) || !grow(book.name_at, room) || !grow(book.length_file, room))
            return false;
        book.room = std::uint32_t(room);
    }
    if (book.names_used + bytes > book.names_room) {
        std::size_t room = book.names_room < 1024 ? 1024 : book.names_room + book.names_room / 2;
        while (room < book.names_used + bytes)
            room += room / 2;
        if (!grow(book.names, room))
            return false;
        book.names_room = room;
    }
    std::size_t slots = book.slot_count ? book.slot_count : 64;
    while (8 * need > 5 * slots)
        slots *= 2;
    if (slots == book.slot_count)
        return true;
    auto* table = static_cast<std::uint32_t*>(std::calloc(slots, sizeof(std::uint32_t)));
    if (!table)
        return false;
    std::free(book.slots);
    book.slots = table;
    book.slot_count = slots;
    for (std::uint32_t i = 0; i < book.count; ++i)
        slot_of(book, book.parent[i], name_of(book, i)) = i + 1;
    return true;
}

}  // namespace

Failure book_path(PathBook& book, const char* path)
{
    if (!book.keyed)
        path_book_key(book);
    if (names_no_file(path))
        return Failure::cannot_rewrite;

    // The components as the file system resolves them; the last one is the
    // file.
    std::string_view parts[name_capacity];
    std::size_t count = 0, bytes = 0;
    std::size_t at = 0;
    for (std::string_view c; !(c = next_component(path, at)).empty(); bytes += c.size())
        parts[count++] = c;

    // The components booked already, from the top; each must be what this
    // path makes of it.
    std::uint32_t parent = 0;
    std::size_t known = 0;
    for (; known < count && book.slot_count > 0; ++known) {
        std::uint32_t s = slot_of(book, parent, parts[known]);
        if (s == 0)
            break;
        bool file = (book.length_file[s - 1] & file_flag) != 0;
        if (file != (known + 1 == count))
            return Failure::cannot_rewrite;
        parent = s;
    }
    if (known == count)
        return Failure::none;
    if (!reserve(book, count - known, bytes))
        return Failure::out_of_memory;
    for (std::size_t i = known; i < count; ++i) {
        std::uint32_t index = book.count++;
        book.parent[index] = parent;
        book.name_at[index] = std::uint32_t(book.names_used);
        book.length_file[index] = std::uint8_t(parts[i].size() | (i + 1 == count ? file_flag : 0));
        std::memcpy(book.names + book.names_used, parts[i].data(), parts[i].size());
        book.names_used += parts[i].size();
        slot_of(book, parent, parts[i]) = index + 1;
        parent = index + 1;
    }
    return Failure::none;
}

void path_book_key(PathBook& book)
{
    book.keyed = true;
    if (getrandom(book.key, sizeof book.key, 0) == ssize_t(sizeof book.key))
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    book.key[0] = std::uint64_t(now.tv_nsec) << 32 ^ std::uint64_t(now.tv_sec);
    book.key[1] = std::uint64_t(getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&now);
}

void free_path_book(PathBook& book)
{
    std::free(book.parent);
    std::free(book.name_at);
    std::free(book.length_file);
    std::free(book.names);
    std::free(book.slots);
    book = PathBook{};
}

}  // namespace qxf::unpack
