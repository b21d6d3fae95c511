// SPDX-License-Identifier: MIT
// The listing's path book: every path a listing has seen, so that it fails
// where unpacking the same stream into an empty folder would fail.
#ifndef QXF_PATH_BOOK_H
#define QXF_PATH_BOOK_H

#include <cstddef>
#include <cstdint>

#include "unpack_failures.h"

namespace qxf::unpack {

// A listing writes nothing, yet fails where unpacking into an empty folder
// fails: at a path where no file can stand (empty, ending in "/" or "."),
// or where an earlier record's file stands in the way of a folder, or its
// folder in the way of a file. Paths are taken as the file system resolves
// them, with empty and "." components dropped.
//
// The book is a tree held in flat arrays: each component once, under its
// parent, as a file or a folder. A path costs only its components that no
// earlier path has: about 20 bytes each, with their bytes, however deep.
struct PathBook {
    // Per component, by index: its parent (index + 1; 0 for the top), where
    // its bytes start in names, and its length with the file flag on top.
    std::uint32_t* parent = nullptr;
    std::uint32_t* name_at = nullptr;
    std::uint8_t* length_file = nullptr;
    std::uint32_t count = 0;
    std::uint32_t room = 0;  // components the three arrays hold
    char* names = nullptr;
    std::size_t names_used = 0;
    std::size_t names_room = 0;
    // Open addressing over (parent, name): index + 1 of a component, or 0.
    std::uint32_t* slots = nullptr;
    std::size_t slot_count = 0;  // a power of two, or 0
    // The hash key, drawn afresh for every book before its first path
    // (path_book_key): the book's answers do not depend on it, only where
    // its components sit.
    std::uint64_t key[2] = {};
    bool keyed = false;
};

// Draws a key for book from the kernel; where none can be had, from the
// clock and the process, which a stream cannot see either. book_path draws
// one itself for a book that has none yet.
void path_book_key(PathBook& book);

// Takes a record's output path into the book: ok, cannot_rewrite where
// unpacking would fail, or out_of_memory. A path refused either way leaves
// the book as it was.
Failure book_path(PathBook& book, const char* path);

void free_path_book(PathBook& book);

}  // namespace qxf::unpack

#endif
