// tarvex: reads its options from the command line, or from a configuration
// file named as the only argument.
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Options.h"

int main(int argc, char *argv[]) {
  srand(static_cast<unsigned>(time(nullptr)));

  std::unique_ptr<Options> options;
  try {
    options = std::make_unique<Options>();
  } catch (int) {
    return 1;
  }

  bool configFile = argc == 2 && argv[1][0] != '-';
  int rc = configFile ? options->loadConfigFile(argv[1]) : options->parseCommandLine(argc, argv);
  if (rc < 0) return 255;

  return 0;
}
