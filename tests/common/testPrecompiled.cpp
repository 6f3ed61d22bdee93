// The precompiled header every test program shares (see tests/CMakeLists.txt):
// GoogleTest and windows.h are most of what a test file costs to compile.
