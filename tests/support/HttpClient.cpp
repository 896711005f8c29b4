/*
 * Runs one blocking libcurl transfer per request and gathers status, header lines and body into a
 * reply. The callbacks write straight into that reply while the transfer runs, and the header and
 * cookie lookups later search the collected lines. A failed transfer is reported through the
 * reply's error text instead of an exception. Separate helpers build a Basic credentials header
 * and pick values out of JSON bodies.
 */
#include "HttpClient.h"

#include <cstring>
#include <strings.h>

#include <curl/curl.h>
#include <json-c/json.h>
#include <openssl/evp.h>

namespace testsupport {

namespace {

size_t collectBody(char *data, size_t size, size_t count, void *user) {
  // Returning any other count than the one received would make libcurl abort the transfer.
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char *data, size_t size, size_t count, void *user) {
  // libcurl hands over one header line per call, neither NUL-terminated nor stripped. The status
  // line comes this way too, while the blank line that ends the headers is dropped.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) static_cast<std::vector<std::string> *>(user)->push_back(line);
  return size * count;
}

}  // namespace

std::vector<std::string> HttpReply::headerValues(const std::string &name) const {
  std::vector<std::string> values;
  for (const std::string &line : headers) {
    size_t colon = line.find(':');
    // The colon must stand right after a name of equal length, so "Set" does not match
    // "Set-Cookie". Status lines without a colon are skipped here.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    values.push_back(start == std::string::npos ? "" : line.substr(start));
  }
  return values;
}

std::string HttpReply::header(const std::string &name) const {
  std::vector<std::string> values = headerValues(name);
  return values.empty() ? "" : values.front();
}

std::string HttpReply::setCookieLine(const std::string &name) const {
  for (const std::string &value : headerValues("Set-Cookie"))
    if (value.compare(0, name.size() + 1, name + "=") == 0) return value;
  return "";
}

std::string HttpReply::cookie(const std::string &name) const {
  std::string line = setCookieLine(name);
  if (line.empty()) return "";
  // For "sid=abc; Path=/" and the name "sid" this leaves "abc; Path=/", and the cut at ';' gives
  // "abc". Without attributes the find returns npos and the whole rest is kept.
  std::string value = line.substr(name.size() + 1);
  return value.substr(0, value.find(';'));
}

HttpReply httpRequest(const HttpRequest &request) {
  HttpReply reply;
  CURL *curl = curl_easy_init();
  if (!curl) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  struct curl_slist *headers = nullptr;
  for (const std::string &header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes just the method word. Without NOBODY, libcurl would wait for a
  // body that a HEAD reply does not have.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.withBody) {
    // libcurl keeps this pointer without copying, so the body must live until the transfer is
    // done. The explicit size lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!request.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (!request.cookies.empty()) curl_easy_setopt(curl, CURLOPT_COOKIE, request.cookies.c_str());
  if (request.pathAsIs) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // The tests' certificates are self-signed.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  else
    reply.error = curl_easy_strerror(rc);
  // The list has to outlive the transfer, because libcurl refers to it rather than copying it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

HttpReply httpGet(const std::string &url, const std::vector<std::string> &headers,
                  const std::string &userAgent) {
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.userAgent = userAgent;
  return httpRequest(request);
}

std::string basicAuthHeader(const std::string &user, const std::string &password) {
  std::string plain = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // The 7 bytes of "user:pw" need 4 * 3 + 1 = 13, and the resize below cuts that to 12.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()),
                          reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Authorization: Basic " + encoded;
}

std::string jsonMember(const std::string &json, const std::string &path) {
  json_object *root = json_tokener_parse(json.c_str());
  if (!root) return "";
  json_object *node = root;
  size_t start = 0;
  // Takes one path part per pass. With <=, an empty path or one ending in a dot still looks up an
  // empty last part. A JSON null is a null pointer in json-c, so it ends the walk and reads as
  // absent.
  while (node && start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    json_object *child = nullptr;
    if (json_object_is_type(node, json_type_array)) {
      char *end = nullptr;
      unsigned long index = strtoul(part.c_str(), &end, 10);
      // The whole part must be digits to strtoul, so "1x" selects no array element.
      bool number = !part.empty() && *end == '\0';
      node = number && index < json_object_array_length(node) ? json_object_array_get_idx(node, index) : nullptr;
    } else if (!json_object_object_get_ex(node, part.c_str(), &child)) {
      node = nullptr;
    } else {
      node = child;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string text;
  // Strings come out without quotes, other types as JSON text. The copy must be made before the
  // root is released, since node and its text belong to the root.
  if (node) text = json_object_is_type(node, json_type_string) ? json_object_get_string(node)
                                                               : json_object_to_json_string(node);
  json_object_put(root);
  return text;
}

}  // namespace testsupport
