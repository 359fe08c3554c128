#include <cstdio>
int main() { std::puts("tessarin"); return 0; }
