#include "receipt_layout/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "receipt_layout/image_cache.h"
#include "receipt_layout/test_images.h"

namespace tillport::receipt_layout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

struct Base64Case {
  const char* name;
  std::string text;
  std::string bytes;
};

class DecodeBase64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(DecodeBase64Test, Decodes) { EXPECT_EQ(decode_base64(GetParam().text), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeBase64Test,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OnePadded", "QQ==", "A"},
                      Base64Case{"TwoPadded", "QUI=", "AB"}, Base64Case{"Full", "QUJD", "ABC"},
                      Base64Case{"AllBits", "+/8A", std::string("\xfb\xff\x00", 3)},
                      Base64Case{"SkipsOutsideTheAlphabet", " Q U\nJ\r\nD\tR-A*=\n=", "ABCD"},
                      Base64Case{"LeadingBlankAfterTheComma", " QUJD", "ABC"},
                      Base64Case{"DataEndsAtThePadding", "QQ==QUJD", "A"},
                      Base64Case{"StrayEqualsSkipped", "=Q=UJD", "ABC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeBase64, WrongPaddingIsAnError) {
  for (const std::string text : {"Q", "QQ", "QUJ", "QQ=", "QUJDQ", "QUJDQQ", "QUJDQUJ", "Q==="}) {
    EXPECT_THROW(decode_base64(text), Error) << text;
  }
}

TEST(DecodeImage, EveryFormatBecomesGrey) {
  // Black, white, mid-grey pixels in each format.
  const std::vector<std::uint8_t> rgb = {0, 0, 0, 255, 255, 255, 128, 128, 128};
  const std::vector<std::uint8_t> grey = {0, 255, 128};
  for (const std::string& bytes : {png_bytes(3, 1, 3, rgb), png_bytes(3, 1, 1, grey),
                                   bmp_bytes(3, 1, 3, rgb), jpeg_bytes(3, 1, 3, rgb)}) {
    const Image image = decode_image(bytes);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 1);
    ASSERT_EQ(image.byte_size(), 3u);
    EXPECT_NEAR(image.luma[0], 0, 3);
    EXPECT_NEAR(image.luma[1], 255, 3);
    EXPECT_NEAR(image.luma[2], 128, 3);
  }
}

TEST(DecodeImage, ColourBecomesLuma) {
  const Image image = decode_image(png_bytes(3, 1, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255}));
  EXPECT_THAT(image.luma, ElementsAre(76, 150, 29));
}

TEST(DecodeImage, TransparencyIsComposedOnWhite) {
  // Opaque black, transparent black, half-transparent black.
  const Image rgba = decode_image(png_bytes(3, 1, 4, {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 128}));
  EXPECT_THAT(rgba.luma, ElementsAre(0, 255, 127));
  const Image grey_alpha = decode_image(png_bytes(2, 1, 2, {0, 255, 0, 0}));
  EXPECT_THAT(grey_alpha.luma, ElementsAre(0, 255));
  const Image gif = decode_image(gif_bytes());
  EXPECT_EQ(gif.width, 1);
  EXPECT_THAT(gif.luma, ElementsAre(255));
}

TEST(DecodeImage, RejectsWhatIsNotAnImage) {
  const std::string png = white_png(4, 4);
  for (const std::string& bytes : {std::string(), std::string("not an image"), png.substr(0, 8),
                                   png.substr(0, png.size() / 2), std::string("GIF89a")}) {
    EXPECT_THROW(decode_image(bytes), Error);
  }
}

// Sets the dimensions in a header without touching the rest: the decoder
// must refuse the image from its header alone.
void put32(std::string& bytes, std::size_t at, std::uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
  }
}

TEST(DecodeImage, RefusesHugeDimensionsBeforeDecoding) {
  std::string png = white_png(2, 2);
  put32(png, 16, 8192, true);  // IHDR width
  put32(png, 20, 8193, true);  // IHDR height
  std::string bmp = bmp_bytes(2, 2, 3, std::vector<std::uint8_t>(12, 0));
  put32(bmp, 18, 65'536, false);
  put32(bmp, 22, 65'536, false);
  std::string tall = white_png(2, 2);
  put32(tall, 16, 4096, true);
  put32(tall, 20, 16385, true);
  for (const std::string& bytes : {png, bmp, tall}) {
    try {
      decode_image(bytes);
      FAIL() << "decoded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("image too large"));
    }
  }
}

TEST(DecodeImage, RefusesHeadersThatWouldNeedTooMuchDecoderMemory) {
  // Fewer pixels than the pixel bound, but four bytes each.
  std::string rgba = png_bytes(2, 2, 4, std::vector<std::uint8_t>(16, 0));
  put32(rgba, 16, 4096, true);
  put32(rgba, 20, 8193, true);
  // A GIF decoder keeps nine bytes a pixel.
  std::string gif = gif_bytes();
  gif[6] = 0x00, gif[7] = 0x10, gif[8] = 0x00, gif[9] = 0x10;  // 4096 x 4096
  // Sixteen bits a channel count twice: grey and alpha at 16 bits.
  std::string deep = png_bytes(2, 2, 2, std::vector<std::uint8_t>(8, 0));
  put32(deep, 16, 4096, true);
  put32(deep, 20, 8193, true);
  std::string shallow = deep;
  deep[24] = 16;  // bit depth
  for (const std::string& bytes : {rgba, gif, deep}) {
    try {
      decode_image(bytes);
      FAIL() << "decoded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("image too large to decode"));
    }
  }
  // The same header at 8 bits is within bounds: it fails only for its
  // missing pixel data.
  try {
    decode_image(shallow);
    FAIL() << "decoded";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("too large")));
  }
}

// A grey progressive JPEG of one DC scan whose every difference is zero
// (mid-grey), its one component sampled `sampling` x `sampling`: the
// decoder keeps its coefficients over the image padded to whole blocks of
// 8 x `sampling` pixels each way.
std::string grey_progressive_jpeg(int width, int height, int sampling) {
  const auto hi = [](int v) { return static_cast<char>(v >> 8 & 0xFF); };
  const auto lo = [](int v) { return static_cast<char>(v & 0xFF); };
  std::string jpeg("\xFF\xD8", 2);
  jpeg += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');  // quantiser
  jpeg += std::string("\xFF\xC2\x00\x0B\x08", 5);  // progressive frame, 8 bits
  jpeg += {hi(height),
           lo(height),
           hi(width),
           lo(width),
           '\x01',
           '\x01',
           static_cast<char>(sampling << 4 | sampling),
           '\x00'};
  // DC table 0: one code, "0", for a difference of zero.
  jpeg += std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(16, '\0');
  // Scan: component 1, table 0, coefficient 0 only, no approximation.
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
  const int blocks = (width + 7) / 8 * ((height + 7) / 8);
  jpeg += std::string(static_cast<std::size_t>(blocks + 7) / 8, '\0');  // one zero bit each
  return jpeg + std::string("\xFF\xD9", 2);
}

// A narrow JPEG's blocks hold far more than its pixels: the decoder's
// budget allows for them, so such an image decodes.
TEST(DecodeImage, NarrowJpegPaddedToWholeBlocksDecodes) {
  for (const int sampling : {1, 4}) {
    const Image image = decode_image(grey_progressive_jpeg(1, 20'000, sampling));
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 20'000);
    EXPECT_THAT(image.luma, ::testing::Each(128)) << sampling;
  }
}

// A PNG rebuilt from chunks: (type, data, length written in the header).
// stb_image does not check CRCs, so they are left zero.
struct PngChunk {
  std::string type;
  std::string data;
  std::optional<std::uint32_t> claimed_length;  // the data's size when unset
};

std::vector<PngChunk> png_chunks(const std::string& png) {
  std::vector<PngChunk> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[at + i]);
    chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length), std::nullopt});
    at += 12 + length;
  }
  return chunks;
}

std::string png_from(const std::vector<PngChunk>& chunks) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (const PngChunk& chunk : chunks) {
    std::string header(8, '\0');
    put32(header, 0, chunk.claimed_length.value_or(static_cast<std::uint32_t>(chunk.data.size())),
          true);
    header.replace(4, 4, chunk.type);
    png += header + chunk.data + std::string(4, '\0');
  }
  return png;
}

struct PngChunksCase {
  const char* name;
  // Rewrites the chunks of a 4 x 4 white PNG (IHDR, IDAT, IEND).
  std::function<void(std::vector<PngChunk>&)> edit;
  const char* error;  // what the refusal says; null when the image decodes
};

class PngChunksTest : public ::testing::TestWithParam<PngChunksCase> {};

// Chunks that claim more data than there is, and data that inflates far past
// the pixels, are refused before the decoder takes the memory they ask for;
// what the decoder reads as a whole image still decodes.
TEST_P(PngChunksTest, DecodesOrRefuses) {
  std::vector<PngChunk> chunks = png_chunks(white_png(4, 4));
  ASSERT_EQ(chunks.size(), 3u);
  ASSERT_EQ(chunks[1].type, "IDAT");
  GetParam().edit(chunks);
  const std::string png = png_from(chunks);
  if (GetParam().error == nullptr) {
    const Image image = decode_image(png);
    EXPECT_EQ(image.width, 4);
    EXPECT_THAT(image.luma, ::testing::Each(255));
  } else {
    try {
      decode_image(png);
      FAIL() << "decoded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    }
  }
}

// The rows of the 4 x 4 white image as the IDAT data holds them before
// compression: a filter byte, then the pixels.
std::string white_rows() {
  std::string rows;
  for (int y = 0; y < 4; ++y) rows += std::string(1, '\0') + std::string(4, '\xff');
  return rows;
}

constexpr const char* kTooMuchMemory = "needs more memory than its size allows";

INSTANTIATE_TEST_SUITE_P(
    Chunks, PngChunksTest,
    ::testing::Values(
        PngChunksCase{"AsWritten", [](auto&) {}, nullptr},
        PngChunksCase{"DataSplitOverTwoIdatChunks",
                      [](auto& c) {
                        const std::string data = c[1].data;
                        c[1].data = data.substr(0, 5);
                        c.insert(c.begin() + 2, PngChunk{"IDAT", data.substr(5), std::nullopt});
                      },
                      nullptr},
        PngChunksCase{"AncillaryChunkBeforeTheData",
                      [](auto& c) {
                        c.insert(c.begin() + 1, PngChunk{"tEXt", "Comment\0shop", std::nullopt});
                      },
                      nullptr},
        PngChunksCase{"ChunkAfterTheEndClaimsTwoGigabytes",
                      [](auto& c) {
                        c.push_back({"IDAT", "", 0x7FFFFFFF});
                      },
                      nullptr},
        PngChunksCase{"DataInflatesToALittleMoreThanTheRows",
                      [](auto& c) { c[1].data = zlib_bytes(white_rows() + std::string(64, '\0')); },
                      nullptr},
        PngChunksCase{"IdatClaimsTwoGigabytes", [](auto& c) { c[1].claimed_length = 0x7FFFFFFF; },
                      kTooMuchMemory},
        // Refused by the decoder itself, before it allocates: the data so
        // far and the claim together pass two gigabytes.
        PngChunksCase{"SecondIdatClaimsTwoGigabytes",
                      [](auto& c) {
                        c.insert(c.begin() + 2, PngChunk{"IDAT", "", 0x7FFFFFFF});
                      },
                      "cannot decode image"},
        PngChunksCase{"DataInflatesToEightMegabytes",
                      [](auto& c) {
                        c[1].data =
                            zlib_bytes(white_rows() + std::string(std::size_t{8} << 20, '\0'));
                      },
                      kTooMuchMemory},
        PngChunksCase{"IdatClaimsOneByteMoreThanTheRest",
                      [](auto& c) {
                        c.pop_back();  // no IEND: the IDAT's data and CRC end the file
                        c[1].claimed_length = static_cast<std::uint32_t>(c[1].data.size() + 5);
                      },
                      "cannot decode image"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageCache, KeyIsTheLowerCaseMd5OfTheSource) {
  EXPECT_EQ(ImageCache::key(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ImageCache::key("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ImageCache, DecodesEachSourceOnce) {
  ImageCache cache;
  const std::string src = data_source(white_png(3, 2));
  const auto first = cache.get(src);
  EXPECT_EQ(first->width, 3);
  EXPECT_EQ(first->height, 2);
  EXPECT_EQ(cache.get(src), first);
  EXPECT_EQ(cache.entries(), 1u);
  // One more character (a blank the decoder skips) is another source.
  const auto other = cache.get(src + " ");
  EXPECT_NE(other, first);
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.size_bytes(), 12u);
}

TEST(ImageCache, PayloadIsWhatFollowsTheFirstComma) {
  ImageCache cache;
  const std::string payload = encode_base64(white_png(1, 1));
  EXPECT_EQ(cache.get("data:image/jpeg;base64, " + payload)->width, 1);
  EXPECT_EQ(cache.get(payload)->width, 1);  // no comma: all of it
  EXPECT_THROW(cache.get("data:image/png;base64,x," + payload), Error);
}

TEST(ImageCache, EvictsTheLeastRecentlyUsed) {
  ImageCache cache(300);
  const std::string a = data_source(white_png(10, 10));  // 100 bytes each
  const std::string b = data_source(white_png(10, 10)) + "\n";
  const std::string c = data_source(white_png(10, 10)) + "\n\n";
  const std::string d = data_source(white_png(10, 10)) + "\n\n\n";
  const auto image_a = cache.get(a);
  const auto image_b = cache.get(b);
  cache.get(c);
  EXPECT_EQ(cache.get(a), image_a);  // a is now the most recent
  cache.get(d);                      // b leaves
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.size_bytes(), 300u);
  EXPECT_EQ(cache.get(a), image_a);
  EXPECT_NE(cache.get(b), image_b);  // decoded again
  EXPECT_EQ(image_b->width, 10);     // a handed-out image outlives its entry

  cache.set_capacity(150);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.size_bytes(), 100u);
  EXPECT_NE(cache.get(a), image_a);  // only b, the most recent, stayed
}

TEST(ImageCache, KeepsNoImageLargerThanItsBound) {
  ImageCache cache(50);
  const std::string src = data_source(white_png(10, 10));
  const auto image = cache.get(src);
  EXPECT_EQ(image->byte_size(), 100u);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_NE(cache.get(src), image);
}

TEST(ImageCache, FailuresCacheNothing) {
  ImageCache cache;
  EXPECT_THROW(cache.get("data:image/png;base64,Zm9v"), Error);  // "foo"
  EXPECT_THROW(cache.get("data:image/png;base64,QUJ"), Error);
  EXPECT_EQ(cache.entries(), 0u);
  cache.clear();
  EXPECT_EQ(cache.size_bytes(), 0u);
}

TEST(ImageCache, DefaultBoundIs32MiB) {
  EXPECT_EQ(ImageCache::instance().capacity(), std::size_t{32} * 1024 * 1024);
}

TEST(ImageCache, SharedBetweenThreads) {
  ImageCache cache(1000);
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i)
    sources.push_back(data_source(white_png(10, 10)) + std::string(i, ' '));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          for (const std::string& src : sources) EXPECT_EQ(cache.get(src)->byte_size(), 100u);
        }
      });
    }
  }
  EXPECT_LE(cache.size_bytes(), 1000u);
}

}  // namespace
}  // namespace tillport::receipt_layout
