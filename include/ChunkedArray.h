// An array that grows and shrinks a block at a time: growing never copies the
// elements, so appending costs the same bounded time at any size (a vector
// would copy all of them when it doubles).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <vector>

template <typename T, size_t BlockElements = 4096>
class ChunkedArray {
  static_assert((BlockElements & (BlockElements - 1)) == 0, "a power of two");

 public:
  ChunkedArray() = default;
  ~ChunkedArray() {
    for (T *block : blocks) free(block);
  }
  ChunkedArray(const ChunkedArray &) = delete;
  ChunkedArray &operator=(const ChunkedArray &) = delete;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T &operator[](size_t i) { return blocks[i / BlockElements][i % BlockElements]; }
  const T &operator[](size_t i) const { return blocks[i / BlockElements][i % BlockElements]; }
  T &back() { return (*this)[count - 1]; }

  // False without memory, the array unchanged.
  bool push_back(const T &value) {
    if (count == blocks.size() * BlockElements) {
      T *block = static_cast<T *>(malloc(BlockElements * sizeof(T)));
      if (!block) return false;
      try {
        blocks.push_back(block);  // the list of blocks is small: one per BlockElements
      } catch (...) {
        free(block);
        return false;
      }
    }
    (*this)[count++] = value;
    return true;
  }
  // Keeps one empty block in reserve, so that an entry added and removed at a
  // block's edge does not allocate each time.
  void pop_back() {
    count--;
    size_t needed = (count + BlockElements - 1) / BlockElements + 1;
    if (blocks.size() > needed) {
      free(blocks.back());
      blocks.pop_back();
    }
  }
  void clear() {
    for (T *block : blocks) free(block);
    blocks.clear();
    count = 0;
  }

 private:
  std::vector<T *> blocks;
  size_t count = 0;
};
