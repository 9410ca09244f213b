// The backup archive: a tar archive (pax, ustar where nothing needs pax)
// that tar lists and extracts, laid out as the store is, so that an archive
// made of the store with `tar -C ~/.local/share -cf FILE vurodoze` restores
// too (gzip, bzip2, xz or zstd compressed as well):
//   vurodoze/              the store directory (0700)
//   vurodoze/<id>.key      every key under its id name (0600, a key file of
//                          protect/key_file.h: 85 bytes plain, 109 bytes
//                          wrapped, as the store holds it)
//   vurodoze/protectors    only from a locked store: its protectors file
//                          (protect/protectors.h), as it is
//   vurodoze/current       a hard link to the key that is current; in an
//                          archive made by tar, either name may come first
//                          and the other be the link
// Anything else in an archive is refused by restore, whole.
#pragma once

#include <cstddef>

inline constexpr const char* ARCHIVE_FOLDER = "vurodoze";
// The largest number of entries restore takes from one archive: far more
// keys than rotations a person makes, and a bound on its memory.
inline constexpr size_t ARCHIVE_ENTRIES_MAX = 4096;
