#pragma once
// Small utilities of the updater: wide strings to Qt strings, walking parsed XML, and
// directory removal.
#include <QString>

#include <functional>

class CKV_ByteString;
class CKV_WideString;
class CXML_Element;

class Comm
{
public:
    // The wide string's code points up to the first NUL.
    static QString ws2qs(const CKV_WideString& text);

    // Calls visit with the name and value of each attribute of element, in document order.
    static void forEachAttribute(
        const CXML_Element& element,
        const std::function<void(const CKV_ByteString& name, const CKV_WideString& value)>& visit);
    // Calls visit with each child of element that is an element (text between them is passed
    // over), in document order.
    static void forEachChildElement(const CXML_Element& element,
                                    const std::function<void(CXML_Element& child)>& visit);

    // Removes the directory and everything below it. True when everything was removed or
    // the directory did not exist. Symbolic links are removed as links; their targets are
    // never entered or changed.
    static bool deleteDir(const QString& path);
};
