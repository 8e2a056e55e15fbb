// Force-included into every C++ file that clang compiles (cmake/zelk.cmake). libstdc++ 12's own
// stable_sort calls std::get_temporary_buffer, which C++23 deprecates, and clang reports that
// deprecation inside the system header wherever our code instantiates the sort. Including the
// header once under this pragma silences the warnings located in it, and only those: a
// deprecated call in our own code is still reported.
#pragma once
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
