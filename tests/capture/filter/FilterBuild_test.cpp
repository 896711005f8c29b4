// What the build must guarantee: a grammar without conflicts, a library that
// exports none of the generators' default names, and the tarvex-filter
// program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

// Runs a shell command; returns its exit status and standard output.
int run(const std::string &command, std::string *out) {
  // popen goes through the shell, so callers can use pipes and redirections. Standard error is
  // captured only where the command adds 2>&1.
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return -1;
  char buf[4096];
  size_t n;
  out->clear();
  // The output is read to its end before pclose waits; otherwise a command that fills the pipe
  // would block and never exit.
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    out->append(buf, n);
  int status = pclose(pipe);
  // A command ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FilterBuild, GrammarHasNoConflicts) {
  std::string out;
  const std::string grammar = std::string(TARVEX_SOURCE_DIR) + "/capture/filter/teskar_grammar.y";
  // Warnings leave bison's exit status at 0, so the output has to be empty too. The generated
  // parser is discarded.
  ASSERT_EQ(run("bison -Wall -o /dev/null " + grammar + " 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
}

TEST(FilterBuild, SharedLibraryExportsNoYySymbol) {
  std::string out;
  const std::string library = std::string(TARVEX_BINARY_DIR) + "/capture/libzorvik.so";
  // Undefined symbols are listed without an address, which would upset the reading in threes
  // below; --defined-only leaves them out.
  ASSERT_EQ(run("nm -D --defined-only " + library, &out), 0);
  std::istringstream lines(out);
  std::string address, type, name;
  bool parser = false, scanner = false;
  while (lines >> address >> type >> name) {
    EXPECT_NE(name.rfind("yy", 0), 0u) << name;
    EXPECT_NE(name.rfind("YY", 0), 0u) << name;
    // Finding both names shows that the list was read and contains the parser and the scanner; an
    // empty list would otherwise pass.
    parser |= name == "teskar_parse";
    scanner |= name == "teskar_lex_init_extra";
  }
  EXPECT_TRUE(parser);
  EXPECT_TRUE(scanner);
}

const std::string kProgram = std::string(TARVEX_BINARY_DIR) + "/tests/tarvex-filter/tarvex-filter";

TEST(FilterBuild, TarvexFilterPrintsEveryField) {
  std::string out;
  EXPECT_EQ(run(kProgram + " parse 'tcp dst port 80 or 443'", &out), 0);
  // The text is split around the port fields, the only ones in which the two "prim" lines differ.
  // Port 443 has no qualifiers of its own and takes protocol 4 and direction 2 from "tcp dst".
  const std::string fields =
      " level=0 header=0 protocol=4 direction=2 operation=3 not=0 device=0 interface=0 vlan_given=0 vlan=0"
      " mpls_given=0 mpls=0 mac=00:00:00:00:00:00 ip6=:: ip6_mask=:: ip=0.0.0.0 ip_mask=0.0.0.0";
  const std::string rest =
      " protocol_number=0 l7=0 bytes_protocol=0 bytes_offset=0 bytes_mask=0 bytes_op=0 bytes_value=0"
      " custom_name=- custom_value=-\n";
  EXPECT_EQ(out,
            "or level=0 header=0 protocol=0 direction=0 operation=0 not=0 device=0 interface=0 vlan_given=0"
            " vlan=0 mpls_given=0 mpls=0 mac=00:00:00:00:00:00 ip6=:: ip6_mask=:: ip=0.0.0.0 ip_mask=0.0.0.0"
            " port_low=0 port_high=0" + rest +
            "  prim" + fields + " port_low=80 port_high=80" + rest +
            "  prim" + fields + " port_low=443 port_high=443" + rest);
}

TEST(FilterBuild, TarvexFilterRefusesAndReadsStandardInput) {
  std::string out;
  // 65616 is above the largest port, 65535. The second message shows that parsing goes on after
  // the first error.
  EXPECT_EQ(run("printf 'port 65616 or tcp host 1.2.3.4' | " + kProgram + " parse -", &out), 1);
  EXPECT_EQ(out, "refused\nport 65616 out of range\nhost or net applied to unsupported protocol\n");
  // The status is that of grep, the last command in the pipe: 0 when the quoted value was found.
  EXPECT_EQ(run("printf 'field \"a b\"' | " + kProgram + " parse - | grep -c 'custom_value=\"a b\"'", &out), 0);
  EXPECT_EQ(run(kProgram + " 2>/dev/null", &out), 2);
}

}  // namespace
