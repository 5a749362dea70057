#include "support/content_coding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace ps5x::test {

namespace {

std::string Deflate(std::string_view body, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, uLong(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = uInt(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

std::string Encode(std::string_view body, std::string_view coding) {
  if (coding == "gzip") return Deflate(body, 16 + 15);
  if (coding == "deflate") return Deflate(body, 15);
  if (coding == "raw-deflate") return Deflate(body, -15);
  if (coding == "br") {
    size_t size = BrotliEncoderMaxCompressedSize(body.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                               reinterpret_cast<const uint8_t*>(body.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
      throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
  }
  throw std::invalid_argument("no such content coding: " + std::string(coding));
}

}  // namespace ps5x::test
