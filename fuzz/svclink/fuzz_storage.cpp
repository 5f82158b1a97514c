// Storage data: whatever text the direct writer of plain JSON takes, Qt's parser must accept and
// write back byte for byte the same; and the leak-free parse of text that names a member twice
// must never leak or crash.
#include "servicecommunication.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    if (SvcText::replacesContainer(text)) {
        // Qt's own parser would leak here; the request path parses such text this way.
        QJsonParseError error;
        SvcText::parseJson(text, &error);
        return 0;
    }
    QByteArray compact;
    if (!SvcText::writePlainCompactJson(text, &compact))
        return 0;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
        abort(); // taken though Qt refuses it
    if (doc.toJson(QJsonDocument::Compact) != compact)
        abort(); // written otherwise than Qt writes it
    return 0;
}
