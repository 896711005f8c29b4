/*
 * Turns the operator's host texts into checked entries and builds the URL prefix for each. The add
 * method splits a text into host and port, validates both parts and stores the entry last, so a
 * refused text leaves the table unchanged. A URL is put together on each call from the entry's
 * current fields, which lets a host move to HTTPS between requests.
 */
#include "HostTable.h"

#include <cctype>
#include <cstdlib>

namespace {

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool validName(const std::string &name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isNameChar(c)) return false;
  return true;
}

// Hex digits, ':' and '.', optionally followed by "%zone".
bool validIpv6(const std::string &address) {
  // For "fe80::1%eth0" the body is "fe80::1" and the zone "eth0"; without '%' the body is the
  // whole text. An empty zone is refused by validName.
  size_t zone = address.find('%');
  std::string body = address.substr(0, zone);
  if (body.find(':') == std::string::npos) return false;
  for (char c : body)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return zone == std::string::npos || validName(address.substr(zone + 1));
}

bool parsePort(const std::string &text, uint32_t &port) {
  // Five digits at most keep strtoul far from overflow; "65536" passes here and is refused by the
  // range check below.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

std::string HostEntry::baseUrl(bool https) const {
  std::string url = https ? "https://" : "http://";
  if (ipv6) {
    // A zone id is written "%25zone" inside the brackets.
    std::string address = host;
    size_t zone = address.find('%');
    if (zone != std::string::npos) address.replace(zone, 1, "%25");
    url += "[" + address + "]";
  } else {
    url += host;
  }
  return url + ":" + std::to_string(https ? httpsPort : httpPort);
}

HostTable::AddResult HostTable::add(const std::string &text) {
  // Checked before parsing, so a full table answers Full even for a malformed text.
  if (hosts.size() >= kMaxHosts) return AddResult::Full;
  HostEntry entry;
  std::string portText;
  bool hasPort = false;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return AddResult::Invalid;
    // For "[::1]:8443" the bracket closes at index 4, giving the host "::1" and the rest ":8443".
    entry.host = text.substr(1, close - 1);
    entry.ipv6 = true;
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return AddResult::Invalid;
      portText = rest.substr(1);
      hasPort = true;
    }
    if (!validIpv6(entry.host)) return AddResult::Invalid;
  } else {
    // One ':' at most: an IPv6 address comes in brackets, so that its last
    // group is never taken for a port.
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return AddResult::Invalid;
    entry.host = text.substr(0, colon);
    if (colon != std::string::npos) {
      portText = text.substr(colon + 1);
      hasPort = true;
    }
    if (!validName(entry.host)) return AddResult::Invalid;
  }
  // hasPort is kept apart from the text so that "host:" is refused for its empty port instead of
  // getting the defaults.
  if (hasPort) {
    uint32_t port;
    if (!parsePort(portText, port)) return AddResult::Invalid;
    entry.httpPort = entry.httpsPort = port;
  }
  hosts.push_back(entry);
  return AddResult::Added;
}

void HostTable::addDefault() {
  HostEntry entry;
  entry.host = "localhost";
  hosts.push_back(entry);
}

void HostTable::setAllHttps() {
  for (HostEntry &entry : hosts) entry.useHttps = true;
}
