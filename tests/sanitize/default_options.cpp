// Built into every program of the sanitizer build. The end-to-end tests start
// the programs with a clean environment, so the settings that make a finding
// fail the run cannot come from ASAN_OPTIONS alone (which still override).

// No strict_string_checks: GTK's stylesheet parser calls strspn at every
// token of its theme, and checking the whole rest of the text at each call
// made every start of the dialog cost two seconds of processor time (six
// times a start without it), the end-to-end tests' largest share. Our own
// code keeps its text in std::string and passes it whole.
extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:check_initialization_order=1";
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
