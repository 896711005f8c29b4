// The daemons the client sends every command to, at most 32.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "HostEntry.h"

class HostTable {
 public:
  static constexpr size_t kMaxHosts = 32;
  static constexpr uint32_t kDefaultHttpPort = 8880;
  static constexpr uint32_t kDefaultHttpsPort = 4443;

  enum class AddResult { Added, Full, Invalid };

  // Adds a host from "host", "host:port", "[v6addr]" or "[v6addr]:port"; a
  // port serves both HTTP and HTTPS. Text with two ':' outside brackets is
  // refused.
  AddResult add(const std::string &text);
  // The single host used when none was named.
  void addDefault();
  void setAllHttps();

  size_t count() const { return hosts.size(); }
  HostEntry &at(size_t index) { return hosts.at(index); }
  const HostEntry &at(size_t index) const { return hosts.at(index); }

 private:
  std::vector<HostEntry> hosts;
};
