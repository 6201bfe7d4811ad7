#include "receipt_layout/image_cache.h"

#include <openssl/evp.h>

#include <array>

#include "base/error.h"

namespace tillport::receipt_layout {

namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

ImageCache::ImageCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

ImageCache& ImageCache::instance() {
  static ImageCache cache;
  return cache;
}

std::string ImageCache::key(std::string_view src) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), src.data(), src.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw Error("cannot compute the MD5 digest of an image source");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::shared_ptr<const Image> ImageCache::get(std::string_view src) {
  std::string k = key(src);
  {
    MutexLock lock(mutex_);
    if (const auto it = index_.find(k); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->image;
    }
  }

  const std::size_t comma = src.find(',');
  const std::string_view payload = comma == std::string_view::npos ? src : src.substr(comma + 1);
  auto image = std::make_shared<const Image>(decode_image(decode_base64(payload)));

  MutexLock lock(mutex_);
  if (const auto it = index_.find(k); it != index_.end()) {
    // Another thread decoded the same source meanwhile; keep one copy.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->image;
  }
  if (image->byte_size() <= capacity_) {
    lru_.push_front(Entry{k, image});
    index_.emplace(std::move(k), lru_.begin());
    size_bytes_ += image->byte_size();
    evict_locked();
  }
  return image;
}

void ImageCache::evict_locked() {
  while (size_bytes_ > capacity_ && !lru_.empty()) {
    const Entry& last = lru_.back();
    size_bytes_ -= last.image->byte_size();
    index_.erase(last.key);
    lru_.pop_back();
  }
}

void ImageCache::set_capacity(std::size_t capacity_bytes) {
  MutexLock lock(mutex_);
  capacity_ = capacity_bytes;
  evict_locked();
}

std::size_t ImageCache::capacity() const {
  MutexLock lock(mutex_);
  return capacity_;
}

std::size_t ImageCache::size_bytes() const {
  MutexLock lock(mutex_);
  return size_bytes_;
}

std::size_t ImageCache::entries() const {
  MutexLock lock(mutex_);
  return index_.size();
}

void ImageCache::clear() {
  MutexLock lock(mutex_);
  lru_.clear();
  index_.clear();
  size_bytes_ = 0;
}

}  // namespace tillport::receipt_layout
