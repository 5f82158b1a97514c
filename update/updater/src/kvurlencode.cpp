#include "kvurlencode.h"

#include <QByteArray>

const int CKV_URLEncode::m_enum_unsafe_ascii_char_range[4][2] = {
    {0, 47},
    {58, 64},
    {91, 96},
    {123, 255},
};

namespace {

QString percentBytes(const QByteArray& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += QLatin1Char('%');
        out += QLatin1Char(kHex[b >> 4]);
        out += QLatin1Char(kHex[b & 0x0f]);
    }
    return out;
}

// A character above U+00FF has no single-byte code; a URL carries it as the percent-encoded
// bytes of its UTF-8 form. A surrogate pair is one code point and is encoded as such; a lone
// surrogate has no UTF-8 form and is sent as U+FFFD.
QByteArray utf8Of(uint codePoint)
{
    if (QChar::isSurrogate(codePoint) || codePoint > 0x10FFFF)
        codePoint = 0xFFFD;
    const char32_t c = codePoint;
    return QString::fromUcs4(&c, 1).toUtf8();
}

QString encodeCodePoint(uint codePoint)
{
    if (codePoint <= 0xFF)
        return percentBytes(QByteArray(1, static_cast<char>(codePoint)));
    return percentBytes(utf8Of(codePoint));
}

// Walks the text by code point, joining surrogate pairs.
template <typename Fn> void forEachCodePoint(const QString& text, Fn fn)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            fn(QChar::surrogateToUcs4(ch, text.at(i + 1)), QString(text.constData() + i, 2));
            ++i;
        } else {
            fn(ch.unicode(), QString(ch));
        }
    }
}

} // namespace

CKV_URLEncode::CKV_URLEncode(QObject* parent) : QObject(parent) {}

bool CKV_URLEncode::IsUnsafe(QChar ch) const
{
    const int code = ch.unicode();
    if (code > 0xFF)
        return true;
    for (const auto& range : m_enum_unsafe_ascii_char_range) {
        if (code >= range[0] && code <= range[1])
            return true;
    }
    return false;
}

QString CKV_URLEncode::ConvertToHexString(QChar ch) const
{
    return encodeCodePoint(ch.unicode());
}

QString CKV_URLEncode::URLEncode(const QString& text) const
{
    QString out;
    out.reserve(text.size() * 3);
    forEachCodePoint(text, [&](uint codePoint, const QString& original) {
        if (codePoint > 0xFF || IsUnsafe(QChar(static_cast<ushort>(codePoint))))
            out += encodeCodePoint(codePoint);
        else
            out += original;
    });
    return out;
}

QString CKV_URLEncode::URLEncodeAll(const QString& text) const
{
    QString out;
    out.reserve(text.size() * 3);
    forEachCodePoint(text, [&](uint codePoint, const QString&) { out += encodeCodePoint(codePoint); });
    return out;
}
