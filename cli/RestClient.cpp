/*
 * Sends a request to each host in turn and reduces the outcomes to 0 or -1. A call goes through
 * callHost, which picks the scheme, then request, which performs one transfer, then processReply,
 * which judges the JSON envelope. Two things outlive a request: the HTTPS choice and the learned
 * name, both stored in the host's entry. The index in current ties a reply to its entry, so it
 * must be set before the exchange starts.
 */
#include "RestClient.h"

#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <json-c/json.h>
#include <new>

#include "OutOfMemory.h"
#include "QueryString.h"
#include "ReplyPrinter.h"

namespace {

constexpr long kConnectTimeout = 5;  // seconds

size_t replyWriteCallback(char *chunk, size_t size, size_t count, void *buffer) {
  size_t bytes = size * count;
  // An exception must not travel through libcurl's C frames, so it is handled here.
  try {
    static_cast<std::string *>(buffer)->append(chunk, bytes);
  } catch (const std::bad_alloc &) {
    failNoMemory();
  }
  // Any other count would make libcurl abort the transfer with a write error.
  return bytes;
}

struct CurlHandle {
  CURL *curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

struct HeaderList {
  curl_slist *list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// Dropping the last reference frees the whole tree, including the members and strings borrowed
// from it, so these must not be used after this object is gone.
struct JsonRef {
  json_object *object;
  ~JsonRef() {
    if (object) json_object_put(object);
  }
};

}  // namespace

// The table is held by reference and the stream by pointer, so both must outlive the client.
RestClient::RestClient(HostTable &hosts, RestSettings settings, FILE *out)
    : hosts(hosts), settings(std::move(settings)), out(out) {}

int RestClient::call(const std::string &path, const char *body, bool printReply) {
  if (settings.debug) std::fprintf(out, "GET /%s\n", QueryString::maskSecrets(path).c_str());
  size_t blank = path.find(' ');
  // A blank with anything after it refuses the path before a host is contacted; escaped values
  // carry "%20" instead.
  if (blank != std::string::npos && blank + 1 < path.size()) return -1;

  int result = 0;
  for (size_t i = 0; i < hosts.count(); i++) {
    // processReply stores the reply's hostname under this index.
    current = i;
    if (hosts.count() > 1) {
      const HostEntry &entry = hosts.at(i);
      if (entry.hasLearnedName)
        std::fprintf(out, "%s\n", entry.learnedName.c_str());
      else
        std::fprintf(out, "#%zu\n", i);
    }
    // A failing host does not stop the loop: the remaining ones still get the request.
    if (callHost(i, path, body, printReply) != 0) result = -1;
  }
  return result;
}

// Makes at most two attempts. The first uses the entry's scheme; the second is HTTPS, made when
// plain HTTP failed in transport without timing out on an open connection.
int RestClient::callHost(size_t index, const std::string &path, const char *body, bool printReply) {
  HostEntry &entry = hosts.at(index);
  bool transportFailed = false, timedOut = false;
  auto send = [&](bool https, bool quiet) {
    std::string url = entry.baseUrl(https) + "/" + path;
    // transportFailed is left as it was. On the first attempt it is still false, so no fallback
    // follows. An HTTP URL of exactly 1023 characters passes, but its HTTPS form has 1024 and
    // stops here, with the flag still true from the first attempt.
    if (url.size() > kMaxUrl) {
      // Never sent cut short.
      std::fprintf(out, "ERROR: request too long (%zu characters, at most %zu)\n", url.size(), kMaxUrl);
      return -1;
    }
    return request(url, body, printReply, transportFailed, quiet, &timedOut);
  };

  // The HTTP attempt is quiet because a refused connection may just lead to the HTTPS one, which
  // prints its own errors.
  bool onHttp = !entry.useHttps;
  if (send(entry.useHttps, onHttp) == 0) return 0;
  // A daemon that accepted and then said nothing would not answer over
  // HTTPS either: the quiet first try's failure is told here.
  if (timedOut && onHttp)
    std::fprintf(out, "ERROR: REST request failure (no reply within %ld s)\n", settings.timeoutSeconds);
  // Without a transport failure a retry could carry out the same command twice on a daemon that
  // had already answered.
  if (!transportFailed || !onHttp || timedOut) return -1;
  // A daemon that does not answer on HTTP may listen on HTTPS only.
  int result = send(true, false);
  // The scheme sticks as soon as the HTTPS exchange completes, even when the reply itself reports
  // an error. Later calls then start with HTTPS and have no fallback.
  if (!transportFailed) entry.useHttps = true;
  return result;
}

int RestClient::request(const std::string &url, const char *body, bool printReply,
                        bool &transportFailed, bool quiet, bool *timedOutConnected) {
  // Both flags are reset first because callHost reuses the same variables for its second attempt.
  transportFailed = false;
  if (timedOutConnected) *timedOutConnected = false;
  CurlHandle handle;
  if (!handle.curl) return -1;
  CURL *curl = handle.curl;
  std::string reply;
  char errorText[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, replyWriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // Basic authentication from options, never from the URL, so that any
  // character of the user name or the password goes through.
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(curl, CURLOPT_USERNAME, settings.credentials.user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.credentials.password.c_str());
  // The smaller value wins: a timeout of 30 gives 5 seconds to connect, a timeout of 3 gives 3.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(settings.timeoutSeconds, kConnectTimeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
  HeaderList headers;
  if (body) {
    // Every body the client sends is JSON (bulk uploads, passwords).
    headers.list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!headers.list) failNoMemory();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    // Setting the fields makes the request a POST. libcurl keeps the pointer without copying, so
    // body must stay valid until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)));
  }

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OPERATION_TIMEDOUT && timedOutConnected) {
    curl_off_t connected = 0;
    // The connect time stays 0 when no connection was made. That tells a host that could not be
    // reached, where HTTPS is still tried, from one that accepted and stayed silent.
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    *timedOutConnected = connected > 0;
  }
  // An HTTP error status still counts as CURLE_OK here, so such replies go on to the envelope
  // check.
  if (code != CURLE_OK) {
    if (!quiet)
      std::fprintf(out, "ERROR: REST request failure (%s)\n",
                   errorText[0] ? errorText : curl_easy_strerror(code));
    transportFailed = true;
    return -1;
  }
  if (settings.debug) std::fprintf(out, "%s\n", reply.c_str());

  JsonRef json{json_tokener_parse(reply.c_str())};
  if (!json.object) {
    if (reply.empty())
      std::fprintf(out, "ERROR: authentication failure\n");
    else
      std::fprintf(out, "ERROR: failure parsing '%s'\n", reply.c_str());
    return -1;
  }
  return processReply(json.object, printReply);
}

int RestClient::processReply(json_object *reply, bool printReply) {
  // Stays 0 when the reply is no object or has no integer status, which then prints as "Error 0".
  int status = 0;
  bool failed = false;
  json_object *data = nullptr;
  const char *description = "";
  if (json_object_get_type(reply) == json_type_object) {
    // Members may come in any order, so the loop just collects them and the verdict follows after
    // it.
    json_object_object_foreach(reply, key, member) {
      json_type type = json_object_get_type(member);
      if (std::strcmp(key, "status") == 0 && type == json_type_int) {
        status = json_object_get_int(member);
      } else if (std::strcmp(key, "hostname") == 0 && type == json_type_string) {
        // This method is public and may be called when the table has no entry at the index.
        if (current < hosts.count()) {
          HostEntry &entry = hosts.at(current);
          entry.learnedName = json_object_get_string(member);
          // A daemon that is still starting has no name yet.
          entry.hasLearnedName = !entry.learnedName.empty();
        }
      } else if (std::strcmp(key, "data") == 0 && type == json_type_object) {
        data = member;
        json_object *result;
        if (json_object_object_get_ex(member, "return", &result) &&
            json_object_get_type(result) == json_type_string &&
            std::strcmp(json_object_get_string(result), "error") == 0)
          failed = true;
      } else if (std::strcmp(key, "description") == 0 && type == json_type_string) {
        description = json_object_get_string(member);
      }
    }
  }
  if (status != 200) {
    std::fprintf(out, "Error %d: %s\n", status, description);
    return -1;
  }
  // A status of 200 is not enough: data whose "return" is "error" fails the call, and nothing is
  // printed from here.
  if (failed) return -1;
  if (printReply && data) ReplyPrinter(out).printObject(data, 0);
  return 0;
}
