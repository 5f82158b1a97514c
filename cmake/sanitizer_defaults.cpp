// Linked into every test binary of a sanitizer build: the project's suppressions for system
// libraries' one-time allocations apply even when the binary is run by hand or listed by
// CTest. Options given in the environment still take precedence.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=1:suppressions=" KV_ASAN_SUPPRESSIONS;
}

extern "C" const char* __lsan_default_options()
{
    return "suppressions=" KV_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}
