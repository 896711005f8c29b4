// Handles that a vendor module's test opens: kept in a list, so that the
// fixture closes whatever a test leaves open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zorvik.h"

namespace vendortest {

// Opens, sets the socket mode (unless send and receive) and enables; the
// handle joins the list. nullptr when the open fails.
inline ZorvikHandle *openTracked(std::vector<ZorvikHandle *> &handles, const std::string &name, uint32_t caplen,
                                 uint32_t flags, int mode, bool enable) {
  ZorvikHandle *h = zorvik_open(name.c_str(), caplen, flags);
  if (h == nullptr) return nullptr;
  handles.push_back(h);
  if (mode != ZORVIK_SOCKET_SEND_AND_RECV) {
    EXPECT_EQ(zorvik_set_socket_mode(h, mode), 0);
  }
  if (enable) {
    EXPECT_EQ(zorvik_enable(h), 0) << name;
  }
  return h;
}

inline void closeTracked(std::vector<ZorvikHandle *> &handles, ZorvikHandle *h) {
  auto it = std::find(handles.begin(), handles.end(), h);
  if (it != handles.end()) handles.erase(it);
  zorvik_close(h);
}

}  // namespace vendortest
