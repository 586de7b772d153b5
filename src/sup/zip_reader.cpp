// A ZIP reader on zlib's raw inflate: only what release packages need, every length checked.
#include "sup/zip_reader.h"

#include <zlib.h>
#ifdef DROVIK_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/format.h"

namespace drovik::sup {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kDirectoryHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxComment = 65535;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr size_t kInputChunk = 64 * 1024;

uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
uint64_t le64(const char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

base::Error formatError(std::string_view what) { return base::Error("zip: " + std::string(what)); }

// Exactly `n` bytes at `offset`, which the caller has checked lie inside the archive.
base::Result<std::string> readExact(const platform::File& file, uint64_t offset, size_t n) {
  base::Result<std::string> bytes = file.readAt(static_cast<int64_t>(offset), n);
  if (bytes && bytes->size() != n) return formatError("archive shorter than its size");
  return bytes;
}

// Reads a range of the archive front to back through one buffer, so that walking a central
// directory of many small records costs a few large reads.
class RangeReader {
 public:
  RangeReader(const platform::File& file, uint64_t offset, uint64_t end)
      : file_(file), next_(offset), end_(end) {}

  // The next `n` bytes of the range, valid until the next call; an error past its end.
  base::Result<std::string_view> take(size_t n) {
    if (n > end_ - next_ + (buf_.size() - at_)) return formatError("central directory truncated");
    if (buf_.size() - at_ < n) {
      buf_.erase(0, at_);
      at_ = 0;
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(end_ - next_, std::max(n - buf_.size(), kChunk)));
      const size_t have = buf_.size();
      buf_.resize(have + want);
      base::Result<size_t> got =
          file_.readInto(static_cast<int64_t>(next_), buf_.data() + have, want);
      if (!got) return got.error();
      if (*got != want) return formatError("archive shorter than its size");
      next_ += want;
    }
    const std::string_view out(buf_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  const platform::File& file_;
  uint64_t next_;
  uint64_t end_;
  std::string buf_;
  size_t at_ = 0;
};

// Replaces the 32-bit fields that are saturated with the ZIP64 extra field's values, which come
// in the order: size, compressed size, local header offset.
base::Error applyZip64(std::string_view extra, ZipEntry& e, bool needSize, bool needCompressed,
                       bool needOffset) {
  while (extra.size() >= 4) {
    const uint16_t id = le16(extra.data());
    const uint16_t len = le16(extra.data() + 2);
    if (len > extra.size() - 4) break;
    std::string_view data = extra.substr(4, len);
    if (id == kZip64ExtraId) {
      for (auto [need, field] :
           {std::pair{needSize, &e.size}, std::pair{needCompressed, &e.compressedSize},
            std::pair{needOffset, &e.localHeaderOffset}}) {
        if (!need) continue;
        if (data.size() < 8) return formatError("ZIP64 extra field too short");
        *field = le64(data.data());
        data.remove_prefix(8);
      }
      return {};
    }
    extra.remove_prefix(4 + len);
  }
  return formatError("ZIP64 extra field missing");
}

}  // namespace

base::Result<ZipArchive> ZipArchive::open(const platform::File& file, int64_t size) {
  if (size < static_cast<int64_t>(kEndSize)) return formatError("not a valid zip archive");
  ZipArchive a(file, static_cast<uint64_t>(size));
  // The end record is the last thing in the archive: its comment must reach exactly to the end.
  const uint64_t tail = std::min<uint64_t>(a.size_, kEndSize + kMaxComment);
  base::Result<std::string> end = readExact(file, a.size_ - tail, static_cast<size_t>(tail));
  if (!end) return end.error();
  size_t at = std::string::npos;
  for (size_t i = end->size() - kEndSize + 1; i-- > 0;) {
    if (le32(end->data() + i) == kEndSignature &&
        le16(end->data() + i + 20) == end->size() - i - kEndSize) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return formatError("not a valid zip archive");
  const char* rec = end->data() + at;
  const uint64_t endOffset = a.size_ - tail + at;
  if (le16(rec + 4) != 0 || le16(rec + 6) != 0) {
    return formatError("multi-disk archives are not supported");
  }
  uint64_t count = le16(rec + 10);
  uint64_t dirSize = le32(rec + 12);
  uint64_t dirOffset = le32(rec + 16);
  if (le16(rec + 8) != count) return formatError("multi-disk archives are not supported");
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
    // A ZIP64 archive: the locator just before the end record points at the ZIP64 end record.
    if (endOffset < kEnd64LocatorSize) return formatError("ZIP64 locator missing");
    base::Result<std::string> loc =
        readExact(file, endOffset - kEnd64LocatorSize, kEnd64LocatorSize);
    if (!loc) return loc.error();
    if (le32(loc->data()) != kEnd64LocatorSignature) return formatError("ZIP64 locator missing");
    const uint64_t end64 = le64(loc->data() + 8);
    if (end64 > endOffset - kEnd64LocatorSize ||
        endOffset - kEnd64LocatorSize - end64 < kEnd64Size) {
      return formatError("ZIP64 end record out of bounds");
    }
    base::Result<std::string> rec64 = readExact(file, end64, kEnd64Size);
    if (!rec64) return rec64.error();
    if (le32(rec64->data()) != kEnd64Signature) return formatError("ZIP64 end record missing");
    if (le32(rec64->data() + 16) != 0 || le32(rec64->data() + 20) != 0 ||
        le64(rec64->data() + 24) != le64(rec64->data() + 32)) {
      return formatError("multi-disk archives are not supported");
    }
    count = le64(rec64->data() + 32);
    dirSize = le64(rec64->data() + 40);
    dirOffset = le64(rec64->data() + 48);
  }
  if (dirOffset > endOffset || dirSize > endOffset - dirOffset) {
    return formatError("central directory out of bounds");
  }
  // Every entry takes at least a fixed header: a count the directory cannot hold is a lie.
  if (count > dirSize / kDirectoryHeaderSize) return formatError("central directory truncated");
  a.count_ = count;
  a.directoryOffset_ = dirOffset;
  a.directorySize_ = dirSize;
  return a;
}

base::Result<std::vector<ZipEntry>> ZipArchive::readEntries() const {
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(count_));
  RangeReader in(*file_, directoryOffset_, directoryOffset_ + directorySize_);
  for (uint64_t i = 0; i < count_; ++i) {
    base::Result<std::string_view> head = in.take(kDirectoryHeaderSize);
    if (!head) return head.error();
    const char* h = head->data();
    if (le32(h) != kDirectorySignature) return formatError("central directory entry corrupt");
    ZipEntry e;
    e.host = static_cast<uint8_t>(le16(h + 4) >> 8);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressedSize = le32(h + 20);
    e.size = le32(h + 24);
    const uint16_t nameLen = le16(h + 28);
    const uint16_t extraLen = le16(h + 30);
    const uint16_t commentLen = le16(h + 32);
    e.externalAttributes = le32(h + 38);
    e.localHeaderOffset = le32(h + 42);
    base::Result<std::string_view> name = in.take(nameLen);
    if (!name) return name.error();
    e.name = std::string(*name);
    base::Result<std::string_view> extra = in.take(extraLen);
    if (!extra) return extra.error();
    const bool needSize = e.size == 0xFFFFFFFF;
    const bool needCompressed = e.compressedSize == 0xFFFFFFFF;
    const bool needOffset = e.localHeaderOffset == 0xFFFFFFFF;
    if (needSize || needCompressed || needOffset) {
      if (base::Error err = applyZip64(*extra, e, needSize, needCompressed, needOffset)) {
        return err;
      }
    }
    if (base::Result<std::string_view> comment = in.take(commentLen); !comment) {
      return comment.error();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

#ifdef DROVIK_LIBDEFLATE
namespace {

// Deflated entries up to this size (compressed and declared) are inflated in one call by
// libdeflate, about twice as fast as zlib's streaming inflate. Larger ones, and any that libdeflate
// does not inflate completely within the declared size plus one byte, go through zlib, which then
// reports what is wrong with them.
constexpr uint64_t kWholeEntryMax = 8 << 20;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace
#endif

struct ZipEntryReader::State {
  const platform::File* file = nullptr;
  std::string name;
  uint16_t method = 0;
  uint64_t size = 0;  // declared
  uint32_t wantCrc = 0;
  uint32_t crc = 0;
  uint64_t next = 0;  // archive offset of the next compressed byte
  uint64_t left = 0;  // compressed bytes not yet read
  bool ended = false;
  z_stream z{};
  bool zInit = false;
  std::string in;
  // The whole content when inflated in one call; `wholeAt` bytes of it have been read.
  bool wholeTried = false;
  std::optional<std::string> whole;
  size_t wholeAt = 0;

  ~State() {
    if (zInit) inflateEnd(&z);
  }

  base::Error error(std::string_view what) const {
    return base::errorf("zip: entry %q: %s", name, what);
  }

  // Called when the entry's data has ended: the content must match its checksum.
  base::Error finish() {
    ended = true;
    if (crc != wantCrc) return error("CRC-32 mismatch");
    return {};
  }

  base::Result<size_t> readStored(char* buf, size_t n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
    base::Result<size_t> got = file->readInto(static_cast<int64_t>(next), buf, want);
    if (!got) return got.error();
    if (*got != want) return error("data truncated");
    next += want;
    left -= want;
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(want)));
    if (left == 0) {
      if (base::Error err = finish()) return err;
    }
    return want;
  }

#ifdef DROVIK_LIBDEFLATE
  // Inflates the whole entry into `whole` when it is small enough and libdeflate succeeds;
  // leaves the position in the archive as it was either way.
  base::Error inflateWhole() {
    if (left > kWholeEntryMax || size > kWholeEntryMax) return {};
    std::string input(static_cast<size_t>(left), '\0');
    base::Result<size_t> got =
        file->readInto(static_cast<int64_t>(next), input.data(), input.size());
    if (!got) return got.error();
    if (*got != input.size()) return {};  // zlib's path reports the truncation
    static thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) return {};
    std::string out(static_cast<size_t>(size) + 1, '\0');
    size_t produced = 0;
    if (libdeflate_deflate_decompress_ex(decompressor.get(), input.data(), input.size(), out.data(),
                                         out.size(), nullptr, &produced) != LIBDEFLATE_SUCCESS) {
      return {};
    }
    out.resize(produced);
    whole = std::move(out);
    return {};
  }

  // Hands out the content inflated in one call; the checksum is checked in the call that reaches
  // its end, as on the streaming path.
  base::Result<size_t> readWhole(char* buf, size_t n) {
    const size_t take = std::min(n, whole->size() - wholeAt);
    std::memcpy(buf, whole->data() + wholeAt, take);
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, buf, take));
    wholeAt += take;
    if (wholeAt == whole->size()) {
      whole.reset();
      if (base::Error err = finish()) return err;
    }
    return take;
  }
#endif

  // Inflates until some output is made or the deflate stream ends; the checksum is checked in
  // the call that sees the end.
  base::Result<size_t> readDeflated(char* buf, size_t n) {
#ifdef DROVIK_LIBDEFLATE
    if (!wholeTried) {
      wholeTried = true;
      if (base::Error err = inflateWhole()) return err;
    }
    if (whole) return readWhole(buf, n);
#endif
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n, UINT32_MAX));
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(room);
    bool streamEnd = false;
    while (z.avail_out == room && !streamEnd) {
      if (z.avail_in == 0 && left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kInputChunk));
        in.resize(want);
        base::Result<size_t> got = file->readInto(static_cast<int64_t>(next), in.data(), want);
        if (!got) return got.error();
        if (*got != want) return error("data truncated");
        next += want;
        left -= want;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(want);
      }
      const int rc = ::inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        streamEnd = true;
      } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
        return error("data truncated");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return error("invalid deflate data");
      }
    }
    const size_t got = room - z.avail_out;
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
    if (streamEnd) {
      if (base::Error err = finish()) return err;
    }
    return got;
  }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

base::Result<ZipEntryReader> ZipEntryReader::open(const platform::File& file, uint64_t archiveSize,
                                                  const ZipEntry& e) {
  auto s = std::make_unique<State>();
  s->file = &file;
  s->name = e.name;
  s->method = e.method;
  s->size = e.size;
  s->wantCrc = e.crc32;
  if (e.flags & kFlagEncrypted) return s->error("encrypted entries are not supported");
  if (e.method != kMethodStored && e.method != kMethodDeflated) {
    return s->error(base::format("unsupported compression method %d", e.method));
  }
  if (e.localHeaderOffset > archiveSize ||
      archiveSize - e.localHeaderOffset < kLocalHeaderSize + e.name.size()) {
    return s->error("local header out of bounds");
  }
  base::Result<std::string> local = readExact(file, e.localHeaderOffset, kLocalHeaderSize);
  if (!local) return local.error();
  const char* h = local->data();
  if (le32(h) != kLocalSignature) return s->error("local header corrupt");
  // The local header must describe the same entry as the central directory, so that no other
  // reader of the archive sees another name or method. Its checksum and sizes may be zero when
  // they follow the data (flag bit 3), or saturated when a ZIP64 field holds them; otherwise
  // they must agree too.
  const uint16_t nameLen = le16(h + 26);
  if (le16(h + 8) != e.method || nameLen != e.name.size()) {
    return s->error("local header disagrees with the central directory");
  }
  if (!(le16(h + 6) & kFlagDataDescriptor)) {
    const uint32_t csize = le32(h + 18);
    const uint32_t usize = le32(h + 22);
    if (le32(h + 14) != e.crc32 || (csize != 0xFFFFFFFF && csize != e.compressedSize) ||
        (usize != 0xFFFFFFFF && usize != e.size)) {
      return s->error("local header disagrees with the central directory");
    }
  }
  base::Result<std::string> localName =
      readExact(file, e.localHeaderOffset + kLocalHeaderSize, nameLen);
  if (!localName) return localName.error();
  if (*localName != e.name) return s->error("local header disagrees with the central directory");
  const uint64_t start = e.localHeaderOffset + kLocalHeaderSize + nameLen + le16(h + 28);
  if (start > archiveSize || archiveSize - start < e.compressedSize) {
    return s->error("data out of bounds");
  }
  s->next = start;
  s->left = e.compressedSize;
  if (e.method == kMethodDeflated) {
    if (inflateInit2(&s->z, -MAX_WBITS) != Z_OK) return s->error("cannot start inflating");
    s->zInit = true;
  }
  if (e.method == kMethodStored && s->left == 0) {
    if (base::Error err = s->finish()) return err;
  }
  return ZipEntryReader(std::move(s));
}

base::Result<size_t> ZipEntryReader::read(char* buf, size_t n) {
  if (n == 0 || s_->ended) return size_t{0};
  return s_->method == kMethodStored ? s_->readStored(buf, n) : s_->readDeflated(buf, n);
}

}  // namespace drovik::sup
