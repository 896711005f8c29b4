/* The runtime manager's settings text, for the library's own tests. */
#ifndef ZORVIK_RUNTIME_INTERNAL_H
#define ZORVIK_RUNTIME_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZORVIK_RM_HOST_MAX 127
#define ZORVIK_RM_PASSWORD_MAX 63

typedef struct ZorvikRmSettings {
  char host[ZORVIK_RM_HOST_MAX + 1]; /* a path when it begins with '/' */
  unsigned port;
  char password[ZORVIK_RM_PASSWORD_MAX + 1]; /* "" = none */
  unsigned db;
} ZorvikRmSettings;

/* "host[:port[:password]][@db]" (ZORVIK_REDIS_SETTINGS); 0, or -1 with a
 * message when the port is not a port number or the password is longer
 * than its field. */
int zorvik_rm_parse_settings(const char *text, ZorvikRmSettings *s);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_RUNTIME_INTERNAL_H */
