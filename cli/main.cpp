// tarvex-cli: runs one command with -C, or offers an interactive prompt.
#include <clocale>
#include <curl/curl.h>
#include <new>

#include "CliApp.h"
#include "Commands.h"
#include "EditLineEditor.h"
#include "OutOfMemory.h"

int main(int argc, char **argv) {
  std::set_new_handler(failNoMemory);
  // Characters of the terminal's locale while editing; numbers stay in "C".
  std::setlocale(LC_CTYPE, "");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CliApp app(CliEnvironment::fromProcess());
  int status = app.parseCommandLine(argc, argv);
  if (status == CliApp::kContinue) {
    Commands commands(app.client(), app.errorStream());
    if (app.hasOneShotCommand()) {
      status = app.runOneShot(commands);
    } else {
      EditLineEditor editor;
      status = app.runInteractive(editor, commands);
    }
  }
  curl_global_cleanup();
  return status;
}
