// Keeps the base library a valid archive while its units are being added.
namespace kvcrt {
int version() { return 1; }
}
