#pragma once
// Writes an element tree back out as UTF-8 XML: no declaration, no indentation, CR LF after
// every closing tag.
#include "kv_basic_buffer.h"
#include "kv_xml_parser.h"

// Escape tables: a type with the high bit set selects, by its low 7 bits, an escape string.
extern const KV_BYTE gs_KVCRT_XML_EntityTypes[256];
extern const char* const gs_KVCRT_XML_EntityStr[38];

class CXML_Composer
{
public:
    explicit CXML_Composer(KV_INT32 bRawText = 0);
    CXML_Composer(const CXML_Composer&) = delete;
    CXML_Composer& operator=(const CXML_Composer&) = delete;

    // With a writer the text goes out through it (nothing is left in out); without one
    // the whole text is copied into out, from the element's allocator.
    void Compose(const CXML_Element* pElement, IKV_FileWrite* pWriter, CKV_ByteStringL& out);
    void ComposeElement(const CXML_Element* pElement, IKV_FileWrite* pWriter);

    // The text composed so far (what a writer has not received yet).
    const CKV_ByteTextBuf& GetBuffer() const { return m_Buffer; }

private:
    void AppendName(const CKV_ByteStringL& space, const CKV_ByteStringL& name, bool bAttribute);
    void AppendAttrValue(const CKV_WideStringL& value);
    void AppendText(const CKV_WideStringL& text);
    void AppendUTF8(const CKV_WideStringL& text);
    void AppendChar(wchar_t ch);
    void AppendCharRef(wchar_t ch);
    void Flush(IKV_FileWrite* pWriter);

    // Scratch output from the default manager: a grow-only pool cannot grow a buffer.
    CKV_ByteTextBuf m_Buffer;
    KV_INT32 m_bRawText;
};
