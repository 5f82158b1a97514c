#pragma once
// Update packages: a 28-byte header (magic, CRC-32 of the body, length of the LZMA stream),
// an LZMA-alone stream holding every packaged file back to back, and the file index. The
// package is checked whole (header, CRC, index) before anything is written; then the stream
// is decoded by liblzma in one pass straight into each entry's file, in index order, and on
// to the stream's end, which must be where its header puts it.
#include "packageresult.h"

#include <QString>

#include <atomic>
#include <functional>

class CKV_Fzip
{
public:
    // Results of Unzip2. The caller treats anything <= 0 as failure.
    enum
    {
        kUnzipOk = 1,
        // A packaged file cannot be created or written (or has no room), or a name is refused.
        kUnzipCannotCreateFile = 0,
        kUnzipBadHeader = -1, // wrong magic, short header, or stream longer than the body
        kUnzipBadCrc = -2,
        kUnzipCannotOpen = -3,
        // The stream cannot be decoded, reaches too far back, ends against its header or before
        // the index is served.
        kUnzipBadStream = -4,
        kUnzipCancelled = -5, // stopped through the cancel flag; everything written was removed
    };

    static constexpr unsigned long kMagic = 0x19780625UL;
    static constexpr unsigned long kPolynomial = 0x19780625UL;
    static constexpr int kHeaderSize = 28;

    // Progress of an unpacking: the body's CRC, then the unpacked bytes written.
    enum class Phase
    {
        Check,
        Unpack
    };
    using Progress = std::function<void(Phase phase, quint64 done, quint64 total)>;

    CKV_Fzip() = default;
    virtual ~CKV_Fzip() = default;

    // MSB-first CRC table: entry i is the CRC register after shifting byte i through it.
    static void BuildTable64(unsigned long polynomial, unsigned long* table);
    // CRC-32, most significant bit first, initial value 0, no final XOR.
    static unsigned long RunCRC32(const unsigned char* data, unsigned long length, unsigned long polynomial);

    // Decodes one LZMA-alone stream file into an output file: 1, or 0 when the input cannot be
    // opened or decoded at all or the output cannot be created.
    static int UnzipFileToFile(const QString& inPath, const QString& outPath);

    // Checks and unpacks a package into targetDir (created, one level, when missing). Before
    // the first byte is written, the index's total is compared with the free space there. A
    // failed unpacking removes everything it wrote. Returns one of the codes above.
    static int Unzip2(const QString& packagePath, const QString& targetDir);
    static int Unzip2(const QString& packagePath, const QString& targetDir, const Progress& progress);
    // The same, for a package and a target directory already open.
    static int Unzip2(int packageFd, int targetDirFd, const Progress& progress = Progress());
    // Everything Unzip2 checks and decodes, writing nothing: the result Unzip2 would give
    // into an empty directory, short of a file that cannot be written.
    static int Check(const QString& packagePath, const Progress& progress = Progress());

    // The same operations with the whole result: its code() is what the ones above return,
    // its kind() and error() say why, its text() was logged.
    static CPackageResult Unpack(const QString& packagePath, const QString& targetDir,
                                 const Progress& progress = Progress());
    static CPackageResult Unpack(int packageFd, int targetDirFd, const Progress& progress = Progress());
    // The same, stopped when *cancel is set: it is looked at between every two pieces read
    // (checking) or decoded (unpacking), and a stop removes everything written (Cancelled).
    static CPackageResult Unpack(int packageFd, int targetDirFd, const Progress& progress,
                                 const std::atomic<bool>* cancel);
    static CPackageResult Verify(const QString& packagePath, const Progress& progress = Progress());
};
