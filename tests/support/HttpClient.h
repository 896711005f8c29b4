// Real HTTP(S) requests for the tests, over libcurl.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool withBody = false;
  std::string userAgent;  // none sent when empty
  bool pathAsIs = false;  // send "/a/../b" and "//" as they are
  std::string cookies;    // "name=value; name2=value2"
};

struct HttpReply {
  long status = 0;  // 0 when the transfer failed
  std::string error;
  std::string body;
  std::vector<std::string> headers;  // raw header lines, without line ends

  // The first value of a header (case-insensitive name), "" when absent.
  std::string header(const std::string &name) const;
  std::vector<std::string> headerValues(const std::string &name) const;
  // The value a Set-Cookie header gives to a cookie, "" when none sets it.
  std::string cookie(const std::string &name) const;
  // The whole Set-Cookie line of a cookie.
  std::string setCookieLine(const std::string &name) const;
};

HttpReply httpRequest(const HttpRequest &request);
HttpReply httpGet(const std::string &url, const std::vector<std::string> &headers = {},
                  const std::string &userAgent = "curl/8.0");

// "Authorization: Basic ..." for a user and password.
std::string basicAuthHeader(const std::string &user, const std::string &password);

// A member of a JSON text by a dotted path ("data.description"; a number
// picks an array element: "data.wan.0.interface"), as text;
// "" when absent or when the text is not JSON.
std::string jsonMember(const std::string &json, const std::string &path);

}  // namespace testsupport
