#pragma once
// Update packages: a 28-byte header (magic, CRC-32 of the body, length of the LZMA stream),
// an LZMA-alone stream holding every packaged file back to back, and the file index.
#include <QString>

#include <functional>

class CKV_Fzip
{
public:
    // Results of Unzip2. The caller treats anything <= 0 as failure.
    enum
    {
        kUnzipOk = 1,
        kUnzipCannotCreateFile = 0, // a packaged file cannot be created, or a name is refused
        kUnzipBadHeader = -1,       // wrong magic, short header, or stream longer than the body
        kUnzipBadCrc = -2,
        kUnzipCannotOpen = -3,
        kUnzipBadStream = -4, // temporary file unusable, stream undecodable or shorter than the index
    };

    static constexpr unsigned long kMagic = 0x19780625UL;
    static constexpr unsigned long kPolynomial = 0x19780625UL;
    static constexpr int kHeaderSize = 28;

    // Progress of an unpacking: the phase done so far, in bytes of what that phase walks.
    enum class Phase
    {
        Check,
        Decode,
        Files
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

    // Checks and unpacks a package into targetDir; the temporary files live in
    // QDir::tempPath() + "/KelvraPagelet/uncompress/". Returns one of the codes above.
    static int Unzip2(const QString& packagePath, const QString& targetDir);
    static int Unzip2(const QString& packagePath, const QString& targetDir, const Progress& progress);
};
