// The program that owns the test programs' precompiled GoogleTest header; it
// is built for that header only and never run.
int main() { return 0; }
