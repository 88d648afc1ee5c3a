// A DLL that a test client library imports, as the real one imports Qt's.
extern "C" __declspec(dllexport) int brisel_test_dependency_answer() { return 42; }
