// Thread sanitizer builds only: GLib, GIO and libsecret are not instrumented, so the threads
// that libsecret starts for the Secret Service (its D-Bus worker and thread pool) synchronise
// in ways the sanitizer cannot see, and every keyring call reports races inside those libraries.
// Races with a frame of ours on either side are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
