/*
 * Turns an XML element tree into one line of text that tests can compare, converts wide text, and
 * offers streams over real files. Both tree functions go through one recursive walk, whose merge
 * flag decides whether neighbouring text children are joined. The streams come from Open or
 * Create, which return null on failure, and destroy themselves in Release; they log each requested
 * block size before doing the work.
 */
#include "kv_xml_testutil.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void AppendEscaped(std::string& out, const wchar_t* p, int len)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (int i = 0; i < len; i++) {
        wchar_t ch = p[i];
        if (ch == L'"' || ch == L'\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch >= 0x20 && ch < 0x7F) {
            out += (char)ch;
        } else {
            out += "\\u{";
            KV_DWORD c = (KV_DWORD)ch;
            bool started = false;
            for (int shift = 28; shift >= 0; shift -= 4) {
                int d = (c >> shift) & 0xF;
                if (d || started || shift == 0) {
                    out += kHex[d];
                    started = true;
                }
            }
            out += '}';
        }
    }
    out += '"';
}

void AppendBytes(std::string& out, const CKV_ByteStringL& s)
{
    if (s.GetLength())
        out.append((const char*)s.GetPtr(), (size_t)s.GetLength());
}

// Attributes keep the order of the map, so trees that differ only there give different text. An
// element without children gets no braces.
void AppendTree(std::string& out, const CXML_Element* e, bool bMerge)
{
    if (!e->m_QSpaceName.IsEmpty()) {
        AppendBytes(out, e->m_QSpaceName);
        out += ':';
    }
    AppendBytes(out, e->m_TagName);
    int nAttrs = e->m_AttrMap.GetSize();
    if (nAttrs) {
        out += '[';
        for (int i = 0; i < nAttrs; i++) {
            const CXML_AttrItem& item = e->m_AttrMap.GetAt(i);
            if (i)
                out += ' ';
            if (!item.m_QSpaceName.IsEmpty()) {
                AppendBytes(out, item.m_QSpaceName);
                out += ':';
            }
            AppendBytes(out, item.m_AttrName);
            out += '=';
            AppendEscaped(out, item.m_Value.GetPtr(), item.m_Value.GetLength());
        }
        out += ']';
    }
    KV_DWORD nChildren = e->CountChildren();
    if (!nChildren)
        return;
    out += '{';
    bool first = true;
    std::wstring pending;
    // Kept apart from pending.empty(), so that a run of empty content still prints as "".
    bool havePending = false;
    auto flushPending = [&]() {
        if (!havePending)
            return;
        if (!first)
            out += ' ';
        first = false;
        AppendEscaped(out, pending.data(), (int)pending.size());
        pending.clear();
        havePending = false;
    };
    for (KV_DWORD i = 0; i < nChildren; i++) {
        CXML_Element::ChildType type = e->GetChildType(i);
        // Content "a", content "b", element c, content "d" prints as {"ab" c "d"}; a CDATA child
        // joins the run and loses its C.
        if (type == CXML_Element::Content && bMerge) {
            const CKV_WideStringL* p = e->GetContentPtr(i);
            pending.append(p->GetPtr(), (size_t)p->GetLength());
            havePending = true;
            continue;
        }
        flushPending();
        if (!first)
            out += ' ';
        first = false;
        if (type == CXML_Element::Element) {
            AppendTree(out, e->GetElement(i), bMerge);
        } else if (type == CXML_Element::Content) {
            // m_Children uses two slots for each child with the pointer in the second, so child 3
            // is at slot 7. GetContentPtr would give the text but not the CDATA flag.
            const CXML_Content* c = (const CXML_Content*)e->m_Children.GetAt((KV_INT32)i * 2 + 1);
            if (c->m_bCDATA)
                out += 'C';
            AppendEscaped(out, c->m_Content.GetPtr(), c->m_Content.GetLength());
        } else {
            out += '_';
        }
    }
    // A run at the end of the list has no later child to flush it.
    flushPending();
    out += '}';
}

} // namespace

std::string KVXML_TreeText(const CXML_Element* pElement)
{
    if (!pElement)
        return "null";
    std::string out;
    AppendTree(out, pElement, false);
    return out;
}

std::string KVXML_TreeTextMerged(const CXML_Element* pElement)
{
    if (!pElement)
        return "null";
    std::string out;
    AppendTree(out, pElement, true);
    return out;
}

// Takes each wchar_t as a whole code point: 0x20AC falls in the three-byte range and gives E2 82
// AC.
std::string KVXML_WideToUTF8(const wchar_t* p, int len)
{
    std::string out;
    for (int i = 0; i < len; i++) {
        KV_DWORD c = (KV_DWORD)p[i];
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring KVXML_Wide(const CKV_WideString& s)
{
    CKV_WideStringC view(s);
    // The length comes from the view, so embedded NULs survive; the fallback keeps a null pointer
    // out of the std::wstring constructor.
    return std::wstring(view.GetPtr() ? view.GetPtr() : L"", (size_t)view.GetLength());
}

CKVXML_TestFileRead* CKVXML_TestFileRead::Open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    CKVXML_TestFileRead* p = new CKVXML_TestFileRead();
    p->m_Fd = fd;
    // The size is fixed here; bytes added to the file later are out of range for ReadBlock.
    p->m_Size = (KV_FILESIZE)st.st_size;
    return p;
}

CKVXML_TestFileRead::~CKVXML_TestFileRead()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

void CKVXML_TestFileRead::Release()
{
    delete this;
}

bool CKVXML_TestFileRead::ReadBlock(void* buffer, KV_FILESIZE offset, size_t size)
{
    m_ReadSizes.push_back(size);
    m_ReadOffsets.push_back(offset);
    // With size 100, 10 bytes at 90 pass and 20 at 90 are refused whole, though already logged.
    if (offset < 0 || offset + (KV_FILESIZE)size > m_Size)
        return false;
    size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so the loop goes on from done; zero, the end of
        // the file, counts as failure.
        ssize_t n = ::pread(m_Fd, (char*)buffer + done, size - done, (off_t)(offset + (KV_FILESIZE)done));
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

CKVXML_TestFileWrite* CKVXML_TestFileWrite::Create(const std::string& path)
{
    // O_TRUNC empties an existing file, which matches m_Size starting at 0.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    CKVXML_TestFileWrite* p = new CKVXML_TestFileWrite();
    p->m_Fd = fd;
    return p;
}

CKVXML_TestFileWrite::~CKVXML_TestFileWrite()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

void CKVXML_TestFileWrite::Release()
{
    delete this;
}

bool CKVXML_TestFileWrite::WriteBlock(const void* data, KV_FILESIZE offset, size_t size)
{
    m_WriteSizes.push_back(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n =
            ::pwrite(m_Fd, (const char*)data + done, size - done, (off_t)(offset + (KV_FILESIZE)done));
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    // Grows only when the block ends past the old end: at size 100, 10 bytes at 95 make it 105,
    // while 10 at 20 change nothing. A failed write doesn't get here.
    if (offset + (KV_FILESIZE)size > m_Size)
        m_Size = offset + (KV_FILESIZE)size;
    return true;
}
