// Built into the program and its test programs only under AddressSanitizer. ALSA's plug-ins, which
// PortAudio loads while it looks for devices, leave a few blocks behind and are
// unloaded before the leak check, so their stacks cannot be read with the fast
// unwinder: the slow one finds libasound in them, and those leaks are not ours.
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libasound.so\n"; }
