// libzelkprobe.so.1, the library of the updater tests' stand-in program (probe_program.cpp),
// in two builds of one name: the one the program is linked against, and one that lacks the
// function the program calls when it starts, as a system may ship an older library.
extern "C" {

__attribute__((visibility("default"))) const char* zelk_probe_name() {
  return "probe";
}

#ifndef ZELK_PROBE_LACKS_TAG
__attribute__((visibility("default"))) const char* zelk_probe_tag() {
  return "new";
}
#endif
}
