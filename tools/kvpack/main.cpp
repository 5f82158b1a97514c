// kvpack: makes, lists, checks, unpacks and signs update packages.
#include "packagetool.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

const char kUsageText[] =
    "Usage: kvpack COMMAND ARGS...\n"
    "\n"
    "  create [-0..-9] DIR OUT  pack the tree DIR into the package OUT (default -6)\n"
    "  list PKG                 show the header and the file index of PKG\n"
    "  verify [--key PUB [--module M --version V]] PKG\n"
    "                           check PKG as the updater does (magic, CRC, index, stream); with\n"
    "                           --key also the signature in PKG.sig against the public key file\n"
    "                           PUB, for module M and version V (default: those named in PKG.sig)\n"
    "  extract PKG DIR          unpack PKG into DIR exactly as the updater does\n"
    "  keygen PRIV PUB          make an Ed25519 key pair (PRIV is readable by its owner only)\n"
    "  sign PRIV PKG MODULE VERSION\n"
    "                           sign PKG as MODULE's version VERSION with the private key file\n"
    "                           PRIV; writes PKG.sig (signature, module and version)\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason is printed), 2 wrong usage.\n";

// The unpacker's diagnostics are for the updater's log; the tool prints its own reasons.
void quietDebug(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Only debug messages are dropped; warnings and worse still reach stderr. Setting KVPACK_DEBUG
    // to anything, even an empty value, lets debug messages through.
    if (type == QtDebugMsg && !qEnvironmentVariableIsSet("KVPACK_DEBUG"))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

// A null problem means that help was asked for: the text goes to stdout and the status is kOk.
// Otherwise the reason and the text go to stderr with kUsage, so a script reading stdout does not
// take them for a result.
int usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "kvpack: %s\n\n", problem);
    std::fputs(kUsageText, problem ? stderr : stdout);
    return problem ? kvpack::kUsage : kvpack::kOk;
}

} // namespace

int main(int argc, char** argv)
{
    // Installed before the application object, so messages from its construction are filtered too.
    qInstallMessageHandler(quietDebug);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage("no command given");
    const QString command = args.takeFirst();
    if (command == "--help" || command == "-h" || command == "help")
        return usage(nullptr);
    // Help wins anywhere after the command, so "create --help" packs nothing. A file really called
    // "-h" has to be given as "./-h".
    if (args.contains("--help") || args.contains("-h"))
        return usage(nullptr);

    if (command == "create") {
        int preset = 6;
        // Exactly one dash and one digit count as a preset: "-9" gives 9, while "-10" stays in the
        // list and then fails the argument count.
        if (!args.isEmpty() && args.first().size() == 2 && args.first()[0] == '-' &&
            args.first()[1].isDigit())
            preset = args.takeFirst()[1].digitValue();
        if (args.size() != 2)
            return usage("create needs DIR and OUT");
        return kvpack::create(args[0], args[1], preset);
    }
    if (command == "list") {
        if (args.size() != 1)
            return usage("list needs PKG");
        return kvpack::list(args[0]);
    }
    if (command == "verify") {
        QString key, module, version;
        // Takes option pairs from the front in any order; a repeated option keeps its last value.
        // Asking for three arguments leaves one for PKG, so "verify --key PUB" without a package
        // falls through to the usage error.
        while (args.size() >= 3 && (args[0] == "--key" || args[0] == "--module" || args[0] == "--version")) {
            (args[0] == "--key" ? key : args[0] == "--module" ? module : version) = args[1];
            args = args.mid(2);
        }
        // Module and version only matter to the signature check, so they are refused without a
        // key.
        if (args.size() != 1 || (key.isEmpty() && !(module.isEmpty() && version.isEmpty())))
            return usage("verify needs PKG (optionally --key PUB [--module M --version V] before it)");
        return kvpack::verify(args[0], key, module, version);
    }
    if (command == "extract") {
        if (args.size() != 2)
            return usage("extract needs PKG and DIR");
        return kvpack::extract(args[0], args[1]);
    }
    if (command == "keygen") {
        if (args.size() != 2)
            return usage("keygen needs PRIV and PUB");
        return kvpack::keygen(args[0], args[1]);
    }
    if (command == "sign") {
        if (args.size() != 4)
            return usage("sign needs PRIV, PKG, MODULE and VERSION");
        return kvpack::sign(args[0], args[1], args[2], args[3]);
    }
    // Every branch above returns, so only an unmatched command gets here.
    return usage("unknown command");
}
