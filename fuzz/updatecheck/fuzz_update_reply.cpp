// Feeds arbitrary bytes to the reply evaluation and checks what the selection promises:
// only offered modules of the list asked for, the self flag exactly on the list's own
// module, and no internal service of update mode 2.
#include <QByteArray>
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

#include "creadermodulemanager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_update_reply";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    CReaderModuleManager manager(QStringLiteral("Update List"), nullptr);
    manager.EvaluateReply(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));

    for (const MODULEINFO* m : manager.m_selected) {
        if (!m || !m->bResult || m->strList != QLatin1String("Update List"))
            std::abort();
        if (m->nUpdateMode == 2 && m->strInternalService.startsWith(QLatin1String("TRUE")))
            std::abort();
        if (m->bSelf != (m->strName == QLatin1String("Update List")))
            std::abort();
    }
    return 0;
}
