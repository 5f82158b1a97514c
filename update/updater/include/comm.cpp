#include "comm.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"
#include "kv_xml_parser.h"

#include <cwchar>

QString Comm::ws2qs(const CKV_WideString& text)
{
    // One code point per element; an embedded NUL ends the text.
    const wchar_t* chars = text.GetCStr();
    const size_t length = ::wcsnlen(chars, static_cast<size_t>(text.GetLength()));
    return QString::fromUcs4(reinterpret_cast<const uint*>(chars), static_cast<int>(length));
}

void Comm::forEachAttribute(
    const CXML_Element& element,
    const std::function<void(const CKV_ByteString& name, const CKV_WideString& value)>& visit)
{
    const int count = static_cast<int>(element.CountAttrs());
    for (int i = 0; i < count; ++i) {
        CKV_ByteString prefix;
        CKV_ByteString name;
        CKV_WideString value;
        element.GetAttrByIndex(i, prefix, name, value);
        visit(name, value);
    }
}

void Comm::forEachChildElement(const CXML_Element& element,
                               const std::function<void(CXML_Element& child)>& visit)
{
    const KV_DWORD count = element.CountChildren();
    for (KV_DWORD i = 0; i < count; ++i) {
        // Null for a child that is text.
        if (CXML_Element* child = element.GetElement(i))
            visit(*child);
    }
}

bool Comm::deleteDir(const QString& path)
{
    // A link in place of the directory itself goes as a link: its target is someone else's.
    // Asked without its trailing separators, or the system would follow the link to see it.
    QString bare = path;
    while (bare.size() > 1 && bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    if (QFileInfo(bare).isSymLink()) {
        if (QFile::remove(bare))
            return true;
        qDebug() << "remove file" << bare << " faild!";
        return false;
    }
    QDir dir(path);
    if (!dir.exists())
        return true;

    QString base = QDir::toNativeSeparators(path);
    if (!base.endsWith(QDir::separator()))
        base += QDir::separator();

    // System is included so that dangling links, fifos and sockets are listed (and removed)
    // too; without it they would keep the directory from being removed.
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool ok = true;
    for (const QString& name : entries) {
        const QString full = base + name;
        const QFileInfo info(full);
        if (info.isDir() && !info.isSymLink()) {
            if (!deleteDir(full))
                ok = false;
            continue;
        }
        if (!info.isSymLink())
            QFile::setPermissions(full, QFileDevice::WriteOwner);
        if (!QFile::remove(full)) {
            qDebug() << "remove file" << full << " faild!";
            ok = false;
        }
    }
    if (!QDir().rmdir(QDir::toNativeSeparators(path))) {
        qDebug() << "remove dir" << path << " faild!";
        return false;
    }
    return ok;
}
