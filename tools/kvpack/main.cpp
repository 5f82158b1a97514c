// kvpack: makes, lists, checks, unpacks and signs update packages.
#include "packagetool.h"

#include "kvversion.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

// Printed with fputs, so a percent sign in it would need no escaping. The default of -6 named here
// has to match the starting preset in runCreate.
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
    "  sign [--key PUB] PRIV PKG MODULE VERSION\n"
    "                           sign PKG as MODULE's version VERSION with the private key file\n"
    "                           PRIV; writes PKG.sig (signature, module and version); with --key\n"
    "                           PRIV must be the pair of the public key file PUB\n"
    "  --version                print the version\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason is printed), 2 wrong usage.\n";

// The unpacker's diagnostics are for the updater's log; the tool prints its own reasons.
void quietDebug(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Setting KVPACK_DEBUG to any value, even an empty one, lets debug messages through; warnings
    // and worse are printed regardless.
    if (type == QtDebugMsg && !qEnvironmentVariableIsSet("KVPACK_DEBUG"))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

// With a null problem this is the answer to a help request: text on stdout and kOk. With a
// problem, the reason and the text go to stderr and the result is kUsage, so stdout stays empty
// for scripts.
int usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "kvpack: %s\n\n", problem);
    std::fputs(kUsageText, problem ? stderr : stdout);
    return problem ? kvpack::kUsage : kvpack::kOk;
}

// Help is recognised at any position by exact match, so "verify --help" works, and a file really
// called "-h" has to be given as "./-h".
bool wantsHelp(const QString& command, const QStringList& args)
{
    return command == "--help" || command == "-h" || command == "help" || args.contains("--help") ||
           args.contains("-h");
}

// "create [-0..-9] DIR OUT"
int runCreate(QStringList args)
{
    int preset = 6;
    // Just a two-character first argument counts as the preset: "-9" gives 9, while "-10" stays in
    // the list, makes three arguments and ends in the usage message.
    if (!args.isEmpty() && args.first().size() == 2 && args.first()[0] == '-' && args.first()[1].isDigit())
        preset = args.takeFirst()[1].digitValue();
    if (args.size() != 2)
        return usage("create needs DIR and OUT");
    return kvpack::create(args[0], args[1], preset);
}

// "verify [--key PUB [--module M --version V]] PKG"
int runVerify(QStringList args)
{
    QString key, module, version;
    // Asking for at least three arguments leaves one for PKG after an option and its value are
    // taken off. "--key PUB" alone therefore stays as two arguments and is refused below. A
    // repeated option keeps its last value.
    while (args.size() >= 3 && (args[0] == "--key" || args[0] == "--module" || args[0] == "--version")) {
        (args[0] == "--key" ? key : args[0] == "--module" ? module : version) = args[1];
        args = args.mid(2);
    }
    // A module or version means something only for a signature check, so either one without a key
    // is wrong usage.
    if (args.size() != 1 || (key.isEmpty() && !(module.isEmpty() && version.isEmpty())))
        return usage("verify needs PKG (optionally --key PUB [--module M --version V] before it)");
    return kvpack::verify(args[0], key, module, version);
}

// "sign [--key PUB] PRIV PKG MODULE VERSION"
int runSign(QStringList args)
{
    QString key;
    // Six arguments are the option, its value and the four fixed ones.
    if (args.size() == 6 && args[0] == "--key") {
        key = args[1];
        args = args.mid(2);
    }
    // The "--" test catches "--key PUB PRIV PKG", which also has four arguments and would
    // otherwise use "--key" as the private key's path.
    if (args.size() != 4 || args[0].startsWith("--"))
        return usage("sign needs PRIV, PKG, MODULE and VERSION (optionally --key PUB before them)");
    return kvpack::sign(args[0], args[1], args[2], args[3], key);
}

// The commands that take a fixed number of arguments and no options.
struct FixedCommand
{
    const char* name;
    int argCount;
    const char* problem; // said when the count is wrong
    int (*run)(const QStringList& args);
};

// The lambdas index their list without checking it; runCommand compares argCount first, so a new
// row's count must cover the highest index its lambda uses.
const FixedCommand kFixedCommands[] = {
    {"list", 1, "list needs PKG", [](const QStringList& a) { return kvpack::list(a[0]); }},
    {"extract", 2, "extract needs PKG and DIR",
     [](const QStringList& a) { return kvpack::extract(a[0], a[1]); }},
    {"keygen", 2, "keygen needs PRIV and PUB",
     [](const QStringList& a) { return kvpack::keygen(a[0], a[1]); }},
};

int runCommand(const QString& command, const QStringList& args)
{
    if (command == "create")
        return runCreate(args);
    if (command == "verify")
        return runVerify(args);
    if (command == "sign")
        return runSign(args);
    for (const FixedCommand& fixed : kFixedCommands) {
        if (command != fixed.name)
            continue;
        if (args.size() != fixed.argCount)
            return usage(fixed.problem);
        return fixed.run(args);
    }
    return usage("unknown command");
}

} // namespace

int main(int argc, char** argv)
{
    // A file-size limit makes writes fail (and the half-written file is removed) rather than
    // killing the tool in the middle of one.
    std::signal(SIGXFSZ, SIG_IGN);
    // Installed before the application object exists, so messages from its construction are
    // filtered too.
    qInstallMessageHandler(quietDebug);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage("no command given");
    const QString command = args.takeFirst();
    // Only a lone "--version" prints the version; the option of the same name in verify comes
    // after the command and never gets here.
    if (command == "--version" && args.isEmpty()) {
        std::printf("kvpack %s\n", KV_VERSION_STRING);
        return kvpack::kOk;
    }
    // Tested before the command is looked up, so a help request succeeds even beside an unknown
    // command or a wrong argument count.
    if (wantsHelp(command, args))
        return usage(nullptr);
    return runCommand(command, args);
}
