// A set of files by identity, for a batch to remember which files it has
// written.
#pragma once

#include <cstddef>
#include <vector>

#include "disk/disk.h"

// A FileId's hash: ids sameFile finds equal hash alike, and no two files of
// one device, nor one file number on two devices, share a hash where size_t
// has 64 bits.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const;
};

// The files in one array, found by linear probing: a look-up reads one
// place in memory, mostly one cache line, where a set of nodes reads a
// bucket and then each node of its chain. In a long batch each of those
// reads is a cache miss, since the system calls between two look-ups
// leave little of the set in the cache.
struct FileIdSet {
  // Makes room for `n` files in all, so that adding them never grows the
  // array. (Running out of memory ends the program, as for any container.)
  void reserve(std::size_t n);
  // Adds `id`. Returns false when it was there already.
  bool insert(const FileId& id);
  // Takes `id` out. Returns false when it was not there.
  bool erase(const FileId& id);
  bool contains(const FileId& id) const;
  std::size_t size() const { return count; }

 private:
  // Where `id` is, or the free slot where it would go.
  std::size_t find(const FileId& id) const;
  void grow(std::size_t slotCount);

  // A power of two of them, at most half taken, so that a search for a
  // missing id meets a free slot soon. A free slot holds kFree, an id no
  // file has (no system numbers its devices that high); should one come,
  // it is kept aside in hasFreeId, not in the array.
  std::vector<FileId> slots;
  std::size_t count = 0;
  bool hasFreeId = false;
};
