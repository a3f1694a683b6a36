// Reading a font file into a FontImage and writing one out.
#include <cstring>

#include "font/font_image.h"
#include "io/failure.h"

namespace gaspall {

void ReadOffsetTable(FontImage& image, ByteFile& file) {
  SeekFile(file, 0);
  CheckIo();
  ReadBlock(file, &image.Header, kOffsetTableSize);
  CheckIo();
}

void ReadDirectory(FontImage& image, ByteFile& file) {
  image.TableCount = 0;
  SeekFile(file, kOffsetTableSize);
  CheckIo();
  const uint32_t count = Swap16(image.Header.numTables);
  // One entry at a time, so a file that claims many tables but ends early
  // stops at the first entry it does not hold.
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t slot = AddSlot(image);
    ReadBlock(file, &image.Tables[slot].Entry, kDirectoryEntrySize);
    CheckIo();
  }
}

void ReadTableBodies(FontImage& image, ByteFile& file) {
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    const uint32_t length = Swap32(table.Entry.length);
    const uint64_t padded = PaddedLength(length);
    table.Body = AllocateBlock(padded);
    if (padded > length) std::memset(table.Body + length, 0, padded - length);
    SeekFile(file, Swap32(table.Entry.offset));
    CheckIo();
    ReadBlock(file, table.Body, length);
    CheckIo();
  }
}

void WriteTableBodies(FontImage& image, ByteFile& file) {
  SeekFile(file, BodiesStart(image.TableCount));
  CheckIo();
  for (int32_t i = 0; i < image.TableCount; ++i) {
    FontTable& table = image.Tables[i];
    const uint64_t position = FilePosition(file);
    CheckIo();
    if (position > UINT32_MAX) PendingIoCode = kCodeTooLarge;
    CheckIo();
    table.Entry.offset = Swap32(static_cast<uint32_t>(position));
    WriteBlock(file, table.Body, PaddedLength(Swap32(table.Entry.length)));
    CheckIo();
  }
}

void WriteDirectory(FontImage& image, ByteFile& file) {
  SeekFile(file, kOffsetTableSize);
  CheckIo();
  for (int32_t i = 0; i < image.TableCount; ++i) {
    WriteBlock(file, &image.Tables[i].Entry, kDirectoryEntrySize);
    CheckIo();
  }
}

void WriteOffsetTable(FontImage& image, ByteFile& file) {
  const SearchFields fields = ComputeSearchFields(image.TableCount);
  image.Header.numTables = Swap16(static_cast<uint16_t>(image.TableCount));
  image.Header.searchRange = Swap16(fields.searchRange);
  image.Header.entrySelector = Swap16(fields.entrySelector);
  image.Header.rangeShift = Swap16(fields.rangeShift);
  SeekFile(file, 0);
  CheckIo();
  WriteBlock(file, &image.Header, kOffsetTableSize);
  CheckIo();
}

}  // namespace gaspall
