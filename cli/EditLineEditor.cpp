#include "EditLineEditor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <editline/readline.h>

namespace {

volatile sig_atomic_t interrupted = 0;
LineEditor::Completer completer;
std::vector<std::string> candidates;

void onInterrupt(int) { interrupted = 1; }

char *nextCandidate(const char *text, int state) {
  static size_t next;
  if (state == 0) {
    next = 0;
    candidates.clear();
    if (completer) completer(text, candidates);
  }
  if (next >= candidates.size()) return nullptr;
  return strdup(candidates[next++].c_str());
}

// The whole line is one word: candidates are complete lines.
char **completeLine(const char *text, int, int) {
  rl_attempted_completion_over = 1;
  return rl_completion_matches(text, nextCandidate);
}

}  // namespace

EditLineEditor::EditLineEditor() {
  rl_readline_name = "tarvex-cli";
  rl_catch_signals = 0;
  rl_basic_word_break_characters = "";
  rl_completer_word_break_characters = const_cast<char *>("");
  rl_completion_append_character = '\0';
  rl_attempted_completion_function = completeLine;
  using_history();
  stifle_history(100);
}

EditLineEditor::~EditLineEditor() {
  rl_attempted_completion_function = nullptr;
  completer = nullptr;
}

// Ctrl-C is caught only while a line is read: it ends readline with EINTR,
// and the caller shows a fresh prompt. Elsewhere it ends the program.
LineEditor::ReadResult EditLineEditor::readLine(const std::string &prompt, std::string &line) {
  struct sigaction action, previous;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  interrupted = 0;
  sigaction(SIGINT, &action, &previous);
  errno = 0;
  char *text = readline(prompt.c_str());
  int readError = errno;
  sigaction(SIGINT, &previous, nullptr);

  if (!text) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return interrupted || readError == EINTR ? ReadResult::Interrupted : ReadResult::EndOfInput;
  }
  line = text;
  std::free(text);
  return ReadResult::Line;
}

void EditLineEditor::addHistory(const std::string &line) { add_history(line.c_str()); }

void EditLineEditor::setCompleter(Completer newCompleter) { completer = std::move(newCompleter); }
