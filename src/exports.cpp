// The shared library's own translation unit.  The exported embedding interface
// (extern "C", default visibility) is defined in src/host; this file only makes
// sure the shared library has a source of its own.
