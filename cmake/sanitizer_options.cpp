// Compiled into every sanitized program: undefined behaviour stops the
// process with an illegal instruction at the faulty line, and the address
// sanitizer reports that signal with its stack, as it does a bad access.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
#endif
