#pragma once
// Percent-encoding of the values of the update query.
#include <QChar>
#include <QObject>
#include <QString>

class CKV_URLEncode : public QObject
{
public:
    explicit CKV_URLEncode(QObject* parent = nullptr);

    // True when the character must be percent-encoded: everything but 0-9, A-Z and a-z.
    bool IsUnsafe(QChar ch) const;
    // "%" and two lowercase hexadecimal digits per byte of the character.
    QString ConvertToHexString(QChar ch) const;
    // Unsafe characters encoded, safe ones copied, in order.
    QString URLEncode(const QString& text) const;
    // Every character encoded.
    QString URLEncodeAll(const QString& text) const;

    // Inclusive (low, high) ranges of the unsafe single-byte codes.
    static const int m_enum_unsafe_ascii_char_range[4][2];
};
