// The one source of lumeth_test_pch, the target whose precompiled header every test
// program reuses (tests/CMakeLists.txt); it is never linked.
int main() { return 0; }
