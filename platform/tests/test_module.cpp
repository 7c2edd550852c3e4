// Small library loaded by the shared-library tests.
extern "C" {
__attribute__((visibility("default"))) int tovarin_test_module_twice(int x) {
    return 2 * x;
}
int tovarin_test_module_hidden(int x) {
    return x;
}
}
