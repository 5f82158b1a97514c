#pragma once
// Test helpers for the XML tree: a compact text form of a tree, and real-file streams.
//
// Tree form: an element is its qualified name, then its attributes in brackets and its
// children in braces, e.g.  r[a="1" x:b="2"]{"text" c{"more"}}.  Text is in double quotes;
// '"' and '\' are escaped with '\', other characters outside printable ASCII as \u{HEX}.
// A content child written as CDATA gets a leading C; a gap entry prints as _.
#include "kv_basic_stream.h"
#include "kv_file_testutil.h"
#include "kv_xml_parser.h"

#include <cstdio>
#include <string>
#include <vector>

std::string KVXML_TreeText(const CXML_Element* pElement);

// The same, with neighbouring content children joined into one: XML text cannot tell them
// apart, so this is the form that survives a write and a second parse.
std::string KVXML_TreeTextMerged(const CXML_Element* pElement);

std::string KVXML_WideToUTF8(const wchar_t* p, int len);
std::wstring KVXML_Wide(const CKV_WideString& s);

// Deletes a parsed tree at the end of a scope.
struct KVXML_TreeDeleter
{
    void operator()(CXML_Element* p) const { delete p; }
};

// Reads a real file through pread; counts the block reads it serves.
class CKVXML_TestFileRead final : public IKV_FileRead
{
public:
    static CKVXML_TestFileRead* Open(const std::string& path);
    void Release() override;
    KV_FILESIZE GetSize() override { return m_Size; }
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override;
    using IKV_FileRead::ReadBlock;

    std::vector<size_t> m_ReadSizes;
    std::vector<KV_FILESIZE> m_ReadOffsets;

private:
    CKVXML_TestFileRead() = default;
    ~CKVXML_TestFileRead();
    int m_Fd = -1;
    KV_FILESIZE m_Size = 0;
};

// Appends to a real file; remembers the size of every WriteBlock call.
class CKVXML_TestFileWrite final : public IKV_FileWrite
{
public:
    static CKVXML_TestFileWrite* Create(const std::string& path);
    void Release() override;
    KV_FILESIZE GetSize() override { return m_Size; }
    bool Flush() override { return true; }
    bool WriteBlock(const void* data, KV_FILESIZE offset, size_t size) override;
    using IKV_FileWrite::WriteBlock;

    std::vector<size_t> m_WriteSizes;

private:
    CKVXML_TestFileWrite() = default;
    ~CKVXML_TestFileWrite();
    int m_Fd = -1;
    KV_FILESIZE m_Size = 0;
};
