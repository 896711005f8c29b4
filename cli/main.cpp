#include <cstdio>

int main() {
  std::printf("tarvex-cli %s\n", TARVEX_VERSION);
  return 0;
}
