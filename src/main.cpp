#include <cstdio>

int main() {
  std::printf("tarvex %s\n", TARVEX_VERSION);
  return 0;
}
