#pragma once
// Test support for the package layer: an encoder that makes packages in memory through
// liblzma's LZMA1 encoder, a stream that reaches far back, and the package CRC computed bit
// by bit from its definition as the reference for the product's fast one. None of it is in
// the updater.
#include "packageformat.h"

#include <QByteArray>
#include <QVector>

#include <cstddef>
#include <cstdint>

namespace KVPackage {

// Whole packages in memory, through liblzma's LZMA1 encoder (no end marker unless asked, as
// the maker's tooling writes them).
struct EncodeOptions
{
    uint32_t preset = 6;
    uint32_t dictionary = 1u << 20;  // window the encoder uses
    int64_t declaredDictionary = -1; // header's dictionary field; -1: the one used
    int64_t declaredSize = -1;       // header's unpacked size; -1: the data's size
    bool endMarker = false;
};
// An LZMA-alone stream of data; empty when liblzma refuses the options.
QByteArray encodeStream(const QByteArray& data, const EncodeOptions& options = EncodeOptions());
// Header (with the body's CRC) + stream + index.
QByteArray composePackage(const QByteArray& stream, const QByteArray& index);
struct PackageFile
{
    QByteArray name; // as stored; a directory entry ends with "/" and has no data
    QByteArray data;
};
QByteArray buildPackage(const QVector<PackageFile>& files, const EncodeOptions& options = EncodeOptions());

// An LZMA-alone stream made symbol by symbol: the byte 'B', then 'A' repeated up to
// `distance` bytes, then one match reaching `distance` bytes back to the 'B' ("BA" again).
// Small whatever the distance; its header declares the dictionary it needs.
QByteArray farReferenceStream(uint32_t distance);
// What farReferenceStream(distance) unpacks to: distance + 2 bytes.
quint64 farReferenceSize(uint32_t distance);

// The package CRC (MSB first, polynomial 0x19780625, init 0, no final XOR) one bit at a time.
uint32_t referenceCrc32(const void* data, size_t length);

} // namespace KVPackage
