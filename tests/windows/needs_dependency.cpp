// Linked into a fake client library: a call into another DLL, so that the loader must find that
// DLL before the library loads at all.
extern "C" __declspec(dllimport) int brisel_test_dependency_answer();

// No dllexport here: with none, the linker exports every function, the fake's too.
extern "C" int brisel_test_needs_dependency() { return brisel_test_dependency_answer(); }
