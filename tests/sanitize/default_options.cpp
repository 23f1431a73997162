// Built into every program of the sanitizer build. The end-to-end tests start
// the programs with a clean environment, so the settings that make a finding
// fail the run cannot come from ASAN_OPTIONS alone (which still override).

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

// The system's toolkit libraries are not built with the sanitizers and keep
// allocations of their own until the process ends. Only those libraries are
// named here: a leak whose allocation passes through none of them still
// fails the run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n";
}
