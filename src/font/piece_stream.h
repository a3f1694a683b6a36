// A laid-out font file written through one window of memory that is used
// again and again, for a source of which only some bytes were read: the
// front, and what the pipeline looks at (a body's first and last bytes
// around its whole blocks, whose block sums are left at zero). Every other
// byte of a body is read from the source file straight into the window,
// summed there while it is in the cache, and written from there; the
// checksums those sums complete, the directories and the file's sum are set
// once every body is out, and the front is written last.
//
// Each byte of the new file lies in the window at the place its offset in
// the file takes modulo the window's size, so that with a window that starts
// on a multiple of 64 every byte leaves memory from an address whose
// difference to its offset in the file is a multiple of 64, whatever the
// table's shift between the source and the new file. The copy into the file
// then runs at the processor's best.
//
// Like the rest of this folder, this knows no operating system: the reads
// and the writes are the caller's.
#ifndef GASPALL_FONT_PIECE_STREAM_H_
#define GASPALL_FONT_PIECE_STREAM_H_

#include <cstdint>
#include <cstring>

#include "base/big_endian.h"
#include "base/failure.h"
#include "font/font_image.h"
#include "font/sfnt.h"

namespace gaspall {

// The window's size: a multiple of kSumBlock and of 64 that the processor's
// second-level cache holds.
constexpr uint64_t kStreamWindow = uint64_t{256} * kSumBlock;

// True when `data` points into the source's bytes.
inline bool InSource(const FontSource& source, const uint8_t* data) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  const auto bytes = reinterpret_cast<uintptr_t>(source.Bytes);
  return data != nullptr && source.Size > 0 && at >= bytes && at - bytes < source.Size;
}

// The ranges of a body that the pipeline reads from a source whose block
// sums are zero: the whole body where it covers no whole block, else the
// bytes before its first whole block and after its last. `load` (which
// returns a Failure) is handed each range as (position, count).
template <typename Load>
Failure ForEachReadRange(uint64_t position, uint32_t length, Load& load) {
  const uint64_t end = position + length;
  const uint64_t first = (position + kSumBlock - 1) / kSumBlock;
  const uint64_t last = end / kSumBlock;
  if (first >= last) return load(position, uint64_t{length});
  GASPALL_TRY(load(position, first * kSumBlock - position));
  return load(last * kSumBlock, end - last * kSumBlock);
}

// Writes the laid-out `file` through `window` (kStreamWindow bytes, on a
// multiple of 64): each body that lies in the source is read with
// `read(position, to, count)` unless it lies in the source's first `held`
// bytes, which are in memory; every other piece is copied from memory. A
// full window goes out with `write(from, count, position)`; the rest after
// the last piece. The checksum of each piece that lies in the source is
// left in `sums`: slot i's in sums[i] for a single font, body b's in
// sums[b] for a collection (its DSIG block is not summed). The front goes
// out here as laid out; StreamedChecksums corrects it, to be written again.
template <typename Read, typename Write>
Failure StreamFontFile(const FontFile& file, uint8_t* window, uint64_t held, Read& read,
                       Write& write, uint32_t* sums) {
  const FontSource& source = *file.Source;
  uint64_t at = 0;     // where the next byte goes in the new file
  uint64_t start = 0;  // where the window's first byte goes
  auto put = [&](const uint8_t* data, uint64_t size, uint32_t* sum) -> Failure {
    const bool in_source = InSource(source, data);
    const uint64_t from = in_source ? static_cast<uint64_t>(data - source.Bytes) : 0;
    for (uint64_t done = 0; done < size;) {
      const uint64_t room = kStreamWindow - (at - start);
      const uint64_t count = size - done < room ? size - done : room;
      uint8_t* to = window + (at - start);
      if (in_source && from + done + count > held) {
        GASPALL_TRY(read(from + done, to, count));
      } else {
        std::memcpy(to, data + done, static_cast<size_t>(count));
      }
      // Each count but the last is a multiple of 4 from the body's start,
      // since bodies start on a word and the window's size is one.
      if (sum != nullptr) *sum += TableChecksum(to, static_cast<uint32_t>(count));
      done += count;
      at += count;
      if (at - start == kStreamWindow) {
        GASPALL_TRY(write(window, kStreamWindow, start));
        start = at;
      }
    }
    return Succeeded();
  };
  auto body = [&](const uint8_t* data, uint32_t length, uint32_t* sum) -> Failure {
    if (sum != nullptr) *sum = 0;
    GASPALL_TRY(put(data, length, InSource(source, data) ? sum : nullptr));
    const Padding padding = PaddingOf(length);
    return put(padding.Zeros, padding.Size, nullptr);
  };
  GASPALL_TRY(put(file.Front.Get(), file.FrontSize, nullptr));
  if (!file.IsCollection) {
    const FontImage& font = file.SingleFont;
    for (int32_t i = 0; i < font.TableCount; ++i) {
      GASPALL_TRY(body(font.Tables[i].Body, font.Tables[i].Entry.length.Get(), &sums[i]));
    }
  } else {
    for (uint64_t b = 0; b < file.BodyCount; ++b) {
      GASPALL_TRY(body(file.Bodies[b].Body, file.Bodies[b].Length, &sums[b]));
    }
    if (file.HasDsigBlock) {
      GASPALL_TRY(body(file.DsigBlock, file.Dsig.ulDsigLength.Get(), nullptr));
    }
  }
  if (at > start) GASPALL_TRY(write(window, at - start, start));
  return Succeeded();
}

namespace piece_stream_detail {

// The checksum the pipeline gave `table` from its source with zero block
// sums, made whole with the sum of its bytes as streamed.
inline void CompleteChecksum(const FontSource& source, FontTable& table, uint32_t streamed) {
  const uint32_t length = table.Entry.length.Get();
  const uint32_t partial =
      SourceChecksum(source, static_cast<uint64_t>(table.Body - source.Bytes), length);
  table.Entry.checkSum.Set(table.Entry.checkSum.Get() - partial + streamed);
}

}  // namespace piece_stream_detail

// Once StreamFontFile has written `file` and left its `sums`: completes
// every checksum of a body that lies in the source, encodes the
// directories into the front again and sets a single font's sum of words,
// as the layout would have with the whole source. For an edit without
// OpenType's checksums (no head table's copy to adjust).
inline void StreamedChecksums(FontFile& file, const uint32_t* sums) {
  const FontSource& source = *file.Source;
  if (!file.IsCollection) {
    FontImage& font = file.SingleFont;
    for (int32_t i = 0; i < font.TableCount; ++i) {
      FontTable& table = font.Tables[i];
      if (InSource(source, table.Body)) {
        piece_stream_detail::CompleteChecksum(source, table, sums[i]);
      }
    }
    EncodeDirectory(font, file.Front.Get());
    uint32_t sum = TableChecksum(file.Front.Get(), static_cast<uint32_t>(file.FrontSize));
    for (int32_t i = 0; i < font.TableCount; ++i) sum += font.Tables[i].Entry.checkSum.Get();
    file.WholeSum = sum;
    return;
  }
  // A slot's body is the distinct body placed at its offset (Bodies are in
  // the order of their places).
  for (uint32_t k = 0; k < file.FontCount; ++k) {
    FontImage& font = file.Font(k);
    for (int32_t i = 0; i < font.TableCount; ++i) {
      FontTable& table = font.Tables[i];
      if (!InSource(source, table.Body)) continue;
      const uint64_t offset = table.Entry.offset.Get();
      uint64_t low = 0, high = file.BodyCount;
      while (high - low > 1) {
        const uint64_t middle = low + (high - low) / 2;
        if (file.Bodies[middle].Position <= offset) {
          low = middle;
        } else {
          high = middle;
        }
      }
      piece_stream_detail::CompleteChecksum(source, table, sums[low]);
    }
  }
  // Each member's directory where the header's offsets put it.
  const uint8_t* offsets = file.Front.Get() + sizeof(TTCHeader);
  for (uint32_t i = 0; i < file.MemberCount; ++i) {
    EncodeDirectory(Member(file, i), file.Front.Get() + ReadBigEndian32(offsets + 4 * i));
  }
}

}  // namespace gaspall

#endif  // GASPALL_FONT_PIECE_STREAM_H_
