// Decoded `img` sources, kept so that an image sent again with the same
// source text (a shop's logo on every receipt) is decoded once.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "receipt_layout/bounds.h"
#include "receipt_layout/image.h"

namespace tillport::receipt_layout {

// A cache of decoded images keyed by the lower-case hexadecimal MD5 digest
// of the whole source text. It holds at most capacity() bytes of decoded
// pixels: the least recently used images leave first, and an image larger
// than the whole capacity is decoded but not kept. Images are shared: an
// image handed out stays valid after it leaves the cache.
//
// Thread-safe. Decoding runs outside the lock, so two threads that ask for
// the same new source at once may both decode it.
class ImageCache {
 public:
  explicit ImageCache(std::size_t capacity_bytes = kDefaultImageCacheBytes);

  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The cache shared by every Layout of the process.
  static ImageCache& instance();

  // The image of `src`, from the cache or decoded: the text after the first
  // comma (all of it when there is none) is base64 of an image, whatever
  // media type the source names. Throws tillport::Error (see decode_base64
  // and decode_image) when it cannot be decoded; nothing is cached then.
  std::shared_ptr<const Image> get(std::string_view src);

  // Changes the bound, dropping least recently used images to meet it.
  void set_capacity(std::size_t capacity_bytes);
  std::size_t capacity() const;

  // Decoded bytes and number of images held.
  std::size_t size_bytes() const;
  std::size_t entries() const;

  void clear();

  // The key of `src`: 32 lower-case hexadecimal digits of its MD5 digest.
  static std::string key(std::string_view src);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Image> image;
  };

  // Drops least recently used entries until the bound holds.
  void evict_locked() TILLPORT_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::list<Entry> lru_ TILLPORT_GUARDED_BY(mutex_);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ TILLPORT_GUARDED_BY(mutex_);
  std::size_t size_bytes_ TILLPORT_GUARDED_BY(mutex_) = 0;
  std::size_t capacity_ TILLPORT_GUARDED_BY(mutex_);
};

}  // namespace tillport::receipt_layout
