// The listing's path book. See path_book.h.
#include "path_book.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qxf {

namespace {

constexpr std::uint8_t file_flag = 0x80;  // names are shorter than 128 bytes
static_assert(name_capacity <= file_flag);

std::size_t hash_of(std::uint32_t parent, std::string_view name)
{
    std::uint64_t h = 14695981039346656037ull ^ parent;  // FNV-1a
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return std::size_t(h ^ h >> 32);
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
    for (std::size_t i = hash_of(parent, name) & mask;; i = (i + 1) & mask) {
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
        if (!grow(book.parent, room) || !grow(book.name_at, room) ||
            !grow(book.length_file, room))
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

UnpackStatus book_path(PathBook& book, const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    if (*last == 0 || std::strcmp(last, ".") == 0)
        return UnpackStatus::cannot_rewrite;

    // The components as the file system resolves them; the last one is the
    // file.
    std::string_view parts[name_capacity];
    std::size_t count = 0, bytes = 0;
    for (const char* p = path; *p;) {
        std::size_t n = std::strcspn(p, "/");
        if (n > 0 && !(n == 1 && *p == '.')) {
            parts[count++] = {p, n};
            bytes += n;
        }
        p += n + (p[n] == '/');
    }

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
            return UnpackStatus::cannot_rewrite;
        parent = s;
    }
    if (known == count)
        return UnpackStatus::ok;
    if (!reserve(book, count - known, bytes))
        return UnpackStatus::out_of_memory;
    for (std::size_t i = known; i < count; ++i) {
        std::uint32_t index = book.count++;
        book.parent[index] = parent;
        book.name_at[index] = std::uint32_t(book.names_used);
        book.length_file[index] =
            std::uint8_t(parts[i].size() | (i + 1 == count ? file_flag : 0));
        std::memcpy(book.names + book.names_used, parts[i].data(), parts[i].size());
        book.names_used += parts[i].size();
        slot_of(book, parent, parts[i]) = index + 1;
        parent = index + 1;
    }
    return UnpackStatus::ok;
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

}  // namespace qxf
