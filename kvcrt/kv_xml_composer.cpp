#include "kv_xml_composer.h"

#include <cstring>

const KV_BYTE gs_KVCRT_XML_EntityTypes[256] = {
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0x00, 0xA1, 0x00, 0x00, 0x00, 0xA2, 0xA3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x00, 0xA5, 0x00,
};

const char* const gs_KVCRT_XML_EntityStr[38] = {
    "&#x00;", "&#x01;", "&#x02;", "&#x03;", "&#x04;", "&#x05;", "&#x06;", "&#x07;", "&#x08;", "&#x09;",
    "&#x0A;", "&#x0B;", "&#x0C;", "&#x0D;", "&#x0E;", "&#x0F;", "&#x10;", "&#x11;", "&#x12;", "&#x13;",
    "&#x14;", "&#x15;", "&#x16;", "&#x17;", "&#x18;", "&#x19;", "&#x1A;", "&#x1B;", "&#x1C;", "&#x1D;",
    "&#x1E;", "&#x1F;", "&#x20;", "&quot;", "&amp;",  "&apos;", "&lt;",   "&gt;",
};

namespace {

const KV_BYTE kUTF8Prefix[] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// UTF-8 bytes of one character (up to six); 0 for negative values, which UTF-8 cannot carry.
inline int EncodeUTF8(wchar_t ch, KV_BYTE* out)
{
    if (ch < 0)
        return 0;
    KV_DWORD c = (KV_DWORD)ch;
    if (c < 0x80) {
        out[0] = (KV_BYTE)c;
        return 1;
    }
    int n = c <= 0x7FF ? 2 : c <= 0xFFFF ? 3 : c <= 0x1FFFFF ? 4 : c < 0x4000000 ? 5 : 6;
    out[0] = (KV_BYTE)((c >> (6 * (n - 1))) | kUTF8Prefix[n - 2]);
    for (int i = 1; i < n; i++)
        out[i] = (KV_BYTE)(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3F));
    return n;
}

inline void AppendLiteral(CKV_ByteTextBuf& buf, const char* text)
{
    buf.AppendBlock(text, (KV_STRSIZE)strlen(text));
}

} // namespace

CXML_Composer::CXML_Composer(KV_INT32 bRawText) : m_Buffer(nullptr), m_bRawText(bRawText) {}

void CXML_Composer::Flush(IKV_FileWrite* pWriter)
{
    if (pWriter && m_Buffer.GetSize() > 0) {
        pWriter->WriteBlock(m_Buffer.GetBuffer(), (size_t)m_Buffer.GetSize());
        m_Buffer.Clear();
    }
}

void CXML_Composer::AppendCharRef(wchar_t ch)
{
    // A value above the UTF-8 range (only a numeric reference can make one) would be lost
    // as UTF-8; as a reference it reads back as the same 32-bit value.
    char ref[16];
    static const char kHex[] = "0123456789ABCDEF";
    KV_DWORD c = (KV_DWORD)ch;
    int n = 0;
    ref[n++] = '&';
    ref[n++] = '#';
    ref[n++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4)
        ref[n++] = kHex[(c >> shift) & 0xF];
    ref[n++] = ';';
    m_Buffer.AppendBlock(ref, n);
}

void CXML_Composer::AppendChar(wchar_t ch)
{
    KV_BYTE bytes[6];
    int n = EncodeUTF8(ch, bytes);
    if (n == 1)
        m_Buffer.AppendByte(bytes[0]);
    else if (n > 1)
        m_Buffer.AppendBlock(bytes, n);
    else
        AppendCharRef(ch);
}

void CXML_Composer::AppendName(const CKV_ByteStringL& space, const CKV_ByteStringL& name, bool bAttribute)
{
    if (bAttribute) {
        // An attribute name is only read back when it begins with a name-start byte; a
        // leading ':' (an empty prefix, dropped again by the reader) keeps names such as
        // "1a", "1:a" or "" readable.
        const CKV_ByteStringL& first = space.IsEmpty() ? name : space;
        if (first.IsEmpty() || !(g_KVCRT_XML_ByteTypes[(KV_BYTE)first.GetPtr()[0]] & KVXML_BYTE_NAMESTART))
            m_Buffer.AppendByte(':');
    }
    if (!space.IsEmpty()) {
        m_Buffer.AppendBlock(space.GetPtr(), space.GetLength());
        m_Buffer.AppendByte(':');
    }
    if (!name.IsEmpty())
        m_Buffer.AppendBlock(name.GetPtr(), name.GetLength());
}

void CXML_Composer::AppendAttrValue(const CKV_WideStringL& value)
{
    const wchar_t* p = value.GetPtr();
    for (KV_STRSIZE i = 0; i < value.GetLength(); i++) {
        wchar_t ch = p[i];
        if (ch == L'"')
            AppendLiteral(m_Buffer, "&quot;");
        else if (ch == L'<')
            AppendLiteral(m_Buffer, "&lt;");
        else if (ch == L'&')
            AppendLiteral(m_Buffer, "&amp;");
        else
            AppendChar(ch);
    }
}

void CXML_Composer::AppendUTF8(const CKV_WideStringL& text)
{
    const wchar_t* p = text.GetPtr();
    for (KV_STRSIZE i = 0; i < text.GetLength(); i++)
        AppendChar(p[i]);
}

void CXML_Composer::AppendText(const CKV_WideStringL& text)
{
    const wchar_t* p = text.GetPtr();
    KV_STRSIZE len = text.GetLength();
    for (KV_STRSIZE i = 0; i < len; i++) {
        wchar_t ch = p[i];
        if (ch == L' ') {
            if (i == 0 || i == len - 1)
                AppendLiteral(m_Buffer, "&#x20;");
            else
                m_Buffer.AppendByte(' ');
        } else if (ch >= 0 && ch <= 0xFF && (gs_KVCRT_XML_EntityTypes[ch] & 0x80)) {
            AppendLiteral(m_Buffer, gs_KVCRT_XML_EntityStr[gs_KVCRT_XML_EntityTypes[ch] & 0x7F]);
        } else {
            AppendChar(ch);
        }
    }
}

void CXML_Composer::ComposeElement(const CXML_Element* pElement, IKV_FileWrite* pWriter)
{
    Flush(pWriter);
    m_Buffer.AppendByte('<');
    AppendName(pElement->m_QSpaceName, pElement->m_TagName, false);
    for (int i = 0; i < pElement->m_AttrMap.GetSize(); i++) {
        const CXML_AttrItem& item = pElement->m_AttrMap.GetAt(i);
        m_Buffer.AppendByte(' ');
        AppendName(item.m_QSpaceName, item.m_AttrName, true);
        m_Buffer.AppendBlock("=\"", 2);
        AppendAttrValue(item.m_Value);
        m_Buffer.AppendByte('"');
    }
    const CKV_ArrayTemplate<void*>& children = pElement->m_Children;
    if (children.GetSize() == 0) {
        m_Buffer.AppendBlock("/>\r\n", 4);
        return;
    }
    m_Buffer.AppendByte('>');
    for (KV_INT32 i = 0; i + 1 < children.GetSize(); i += 2) {
        CXML_Element::ChildType type = (CXML_Element::ChildType)(uintptr_t)children.GetAt(i);
        const void* pChild = children.GetAt(i + 1);
        if (type == CXML_Element::Element) {
            ComposeElement((const CXML_Element*)pChild, pWriter);
        } else if (type == CXML_Element::Content) {
            const CXML_Content* pContent = (const CXML_Content*)pChild;
            if (pContent->m_bCDATA) {
                m_Buffer.AppendBlock("<![CDATA[", 9);
                AppendUTF8(pContent->m_Content);
                m_Buffer.AppendBlock("]]>", 3);
            } else if (m_bRawText) {
                AppendUTF8(pContent->m_Content);
            } else {
                AppendText(pContent->m_Content);
            }
        }
    }
    m_Buffer.AppendBlock("</", 2);
    AppendName(pElement->m_QSpaceName, pElement->m_TagName, false);
    m_Buffer.AppendBlock(">\r\n", 3);
}

void CXML_Composer::Compose(const CXML_Element* pElement, IKV_FileWrite* pWriter, CKV_ByteStringL& out)
{
    if (!pElement)
        return;
    ComposeElement(pElement, pWriter);
    Flush(pWriter);
    if (!pWriter || m_Buffer.GetSize() == 0)
        KVXML_SetString(out, m_Buffer.GetByteString(), pElement->GetAllocator());
}

CKV_ByteString CXML_Element::OutputStream(KV_INT32 bRawText)
{
    CXML_Composer composer(bRawText);
    composer.ComposeElement(this, nullptr);
    return CKV_ByteString(composer.GetBuffer().GetByteString());
}

void CXML_Element::OutputStream(CKV_ByteStringL& output, KV_INT32 bRawText)
{
    CXML_Composer composer(bRawText);
    composer.Compose(this, nullptr, output);
}

void CXML_Element::OutputStream(IKV_FileWrite* pFileWrite, KV_INT32 bRawText)
{
    if (!pFileWrite)
        return;
    CXML_Composer composer(bRawText);
    CKV_ByteStringL unused;
    composer.Compose(this, pFileWrite, unused);
}
