#pragma once
// Update packages: a 28-byte header (magic, CRC-32 of the body, length of the LZMA stream),
// an LZMA-alone stream holding every packaged file back to back, and the file index. The
// package is checked whole (header, CRC, index) before anything is written; then the stream
// is decoded in one pass straight into each entry's file, in index order.
#include <QString>

#include <functional>

class CKV_Fzip
{
public:
    // Results of Unzip2. The caller treats anything <= 0 as failure.
    enum
    {
        kUnzipOk = 1,
        kUnzipCannotCreateFile = 0, // a packaged file cannot be created or written, or a name is refused
        kUnzipBadHeader = -1,       // wrong magic, short header, or stream longer than the body
        kUnzipBadCrc = -2,
        kUnzipCannotOpen = -3,
        kUnzipBadStream = -4, // stream undecodable, reaching too far back, or shorter than the index
    };

    // Why an unpacking failed, which its result code does not always tell: 0 stands both for
    // a file the disk refused and for an entry name the package may not use.
    enum class Failure
    {
        None,        // it succeeded
        WriteFailed, // an output file or directory could not be created or written (disk full,
                     // file too large, no permission); comes only with kUnzipCannotCreateFile
        BadPackage,  // the package is corrupt or refused (header, CRC, stream, index, entry name)
        ReadFailed,  // the package could not be opened or read
        NoMemory     // no memory for the unpacking's buffers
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

    // Checks and unpacks a package into targetDir (created, one level, when missing). A
    // failed unpacking removes everything it wrote. Returns one of the codes above.
    static int Unzip2(const QString& packagePath, const QString& targetDir);
    static int Unzip2(const QString& packagePath, const QString& targetDir, const Progress& progress);
    // The same, for a package and a target directory already open.
    static int Unzip2(int packageFd, int targetDirFd, const Progress& progress = Progress());
    // Everything Unzip2 checks and decodes, writing nothing: the result Unzip2 would give
    // into an empty directory, short of a file that cannot be written.
    static int Check(const QString& packagePath, const Progress& progress = Progress());

    // Why the last Unzip2 or Check made on the calling thread failed (None when it succeeded
    // or none was made), and the errno behind it (0 when there is none). The writer thread's
    // own errno reaches the caller only here.
    static Failure LastFailure();
    static int LastFailureErrno();
};
