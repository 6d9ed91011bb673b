// The source of the test programs' shared precompiled header (GoogleTest's):
// the header is built with this file's flags, which are every test program's.
