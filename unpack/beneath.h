// SPDX-License-Identifier: MIT
// The folders of a record's path, opened below the run's folder through no
// symbolic link: each one relative to the one checked before it, so nothing
// that is swapped in meanwhile redirects what is made in them.
#ifndef QXF_BENEATH_H
#define QXF_BENEATH_H

namespace qxf::unpack {

// The length of name's directory part, up to and with its last "/"; 0 for
// a name in the run's folder itself.
int directory_length(const char* name);

// Opens the folder that name[0, length), a directory part, names below cwd
// (a descriptor of the run's folder, or AT_FDCWD) as an O_PATH descriptor.
// A folder part that crosses a symbolic link fails. With make, the missing
// folders are made, with 0777 less the umask, as tar makes them; without
// it, the deepest folder that stands is opened. Returns cwd itself when the
// part names the run's folder (""; "./", "//" and the like), or -1.
int open_folder(int cwd, const char* name, int length, bool make);

// Closes what open_folder returned, unless it is cwd or -1.
void close_folder(int cwd, int dir);

// Opens ".", with flags and mode as openat() takes them, in the deepest
// folder of name[0, length) that stands, resolved as open_folder resolves
// it: where openat2 is to be had, in one call for a folder that stands.
int open_in_deepest_folder(int cwd, const char* name, int length, int flags, unsigned mode);

}  // namespace qxf::unpack

#endif
