// The out-of-line part of toml++, compiled into a program that must not load
// libtomlplusplus.so (and through it libstdc++.so) at every start. Built from
// the installed headers with the same settings as every other file, so the
// definitions match the declarations in use.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
