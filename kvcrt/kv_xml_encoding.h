#pragma once
// The encoding of an XML document, told by its start, and its conversion to UTF-8 (the form
// the parser reads).
//
// Read: UTF-8 (the default), US-ASCII, ISO-8859-1, the Windows code pages that have tables
// here (874, 932, 936, 949, 950, 1250-1258, under any name the charset-name table knows, such
// as "windows-1252" or "Shift_JIS") and UTF-16 in either byte order, told by its byte order
// mark or by "<?" in its first two characters. A UTF-8 or UTF-16 byte order mark wins over a
// declaration. Any other declared encoding, and UTF-16 declared on bytes that are not UTF-16,
// cannot be read: such a document gives no tree rather than garbled text.
#include "kv_basic.h"
#include "kv_xml_parser.h"

// The document is read as it stands (UTF-8).
#define KVXML_ENCODING_UTF8 65001
#define KVXML_ENCODING_ASCII 20127
#define KVXML_ENCODING_LATIN1 28591
// Not decided by the bytes seen so far: the declaration may go on beyond them.
#define KVXML_ENCODING_UNDECIDED (-2)
// A declared encoding that cannot be read.
#define KVXML_ENCODING_UNSUPPORTED (-1)

// The encoding of a document that starts with p[0, n); bComplete: these are all its bytes.
// A code page number (KVXML_ENCODING_UTF8, _ASCII, _LATIN1, 1200, 1201 or a table's), or one
// of the two negative results.
KV_INT32 KVXML_DetectEncoding(const KV_BYTE* p, size_t n, bool bComplete);

// Converts the document from encoding (a code page number from KVXML_DetectEncoding, not
// UTF-8) into UTF-8 appended to out. Bytes with no character (a US-ASCII byte from 0x80, a
// byte a table does not map) become U+FFFD or the table's default character. False without
// memory or for a document of 2 GiB or more.
bool KVXML_ConvertToUTF8(KV_INT32 encoding, const KV_BYTE* p, size_t n, CXML_ScratchBuf<KV_BYTE>& out);

// The bytes of the document that the conversion turned into the first `chars` characters.
size_t KVXML_SourceBytes(KV_INT32 encoding, const KV_BYTE* p, size_t n, size_t chars);
