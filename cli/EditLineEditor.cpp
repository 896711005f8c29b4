#include "EditLineEditor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include "History.h"

namespace {

volatile sig_atomic_t interrupted = 0;
// The signal mask to wait with: SIGINT is blocked everywhere else while a line
// is read, so that it can only arrive while we wait for a key.
sigset_t waitMask;
LineEditor::Completer completer;
std::vector<std::string> candidates;

void onInterrupt(int) { interrupted = 1; }

// One byte of the terminal, or EOF at its end or once Ctrl-C was pressed.
int readByte(int fd) {
  for (;;) {
    if (interrupted) return EOF;
    struct pollfd waiting = {fd, POLLIN, 0};
    if (ppoll(&waiting, 1, nullptr, &waitMask) < 0) {
      if (errno == EINTR) continue;
      return EOF;
    }
    unsigned char byte;
    ssize_t n = read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return EOF;
  }
}

// libedit asks for one character at a time: bytes are put together into a
// character of the locale. EOF ends the line being read.
int readKey(FILE *in) {
  std::mbstate_t state{};
  for (;;) {
    int byte = readByte(fileno(in));
    if (byte == EOF) return EOF;
    char c = static_cast<char>(byte);
    wchar_t key;
    size_t used = std::mbrtowc(&key, &c, 1, &state);
    if (used == static_cast<size_t>(-2)) continue;  // more bytes to come
    if (used == static_cast<size_t>(-1)) {
      state = std::mbstate_t{};  // not a character: dropped
      continue;
    }
    return static_cast<int>(key);
  }
}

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
  rl_getc_function = readKey;
  using_history();
  stifle_history(static_cast<int>(History::kMaxEntries));
}

EditLineEditor::~EditLineEditor() {
  rl_attempted_completion_function = nullptr;
  completer = nullptr;
}

// Ctrl-C is caught only while a line is read: it ends readline, and the
// caller shows a fresh prompt. Elsewhere it ends the program.
LineEditor::ReadResult EditLineEditor::readLine(const std::string &prompt, std::string &line) {
  struct sigaction action, previous;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigset_t interrupt, oldMask;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  interrupted = 0;
  sigprocmask(SIG_BLOCK, &interrupt, &oldMask);
  waitMask = oldMask;
  sigdelset(&waitMask, SIGINT);
  sigaction(SIGINT, &action, &previous);

  char *text = readline(prompt.c_str());

  sigaction(SIGINT, &previous, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (!text) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return interrupted ? ReadResult::Interrupted : ReadResult::EndOfInput;
  }
  line = text;
  std::free(text);
  return ReadResult::Line;
}

void EditLineEditor::addHistory(const std::string &line) { add_history(line.c_str()); }

void EditLineEditor::setCompleter(Completer newCompleter) { completer = std::move(newCompleter); }
