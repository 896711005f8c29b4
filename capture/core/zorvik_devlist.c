/* Device-list strings: "eth1,eth2.10@0-3,8" names interfaces (with an
 * optional VLAN id each) and the RX channels to capture from. */
#include <stdlib.h>
#include <string.h>

#include "zorvik.h"
#include "core/zorvik_devlist_internal.h"

/* Turns device-list text into a linked list of names with VLAN ids plus a 64-bit channel mask, and
   prints or frees the result. One pass over the characters collects a name and an optional VLAN
   id, storing them at each comma; an '@' hands the rest of the text to the channel parser. Any
   error discards the whole device list, whereas the channel parser used alone keeps the good
   items. The caller owns a returned list and frees it with zorvik_parsed_device_list_free. */
enum { kMaxVlanId = 4095 };

/* Reads a channel number at *s (decimal digits only). -1 when there are no
 * digits or the number is not a channel. */
static int read_channel(const char **s) {
  const char *p = *s;
  int value = 0;
  if (*p < '0' || *p > '9')
    return -1;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    /* Checked after each digit, so a long number can neither overflow value nor reach the shift
       that builds the mask. */
    if (value >= ZORVIK_MAX_CHANNELS)
      return -1;
    p++;
  }
  *s = p;
  return value;
}

int zorvik_channel_list_parse(const char *text, uint64_t *mask) {
  uint64_t bits = 0;
  const char *s = text;
  int rc = 0;
  while (*s != '\0') {
    if (*s == ',') { /* empty item */
      s++;
      continue;
    }
    /* A single number is a range of one. "0-3,8" sets bits 0 to 3 and bit 8, giving 0x10F. */
    int first = read_channel(&s), last = first;
    if (first >= 0 && *s == '-') {
      s++;
      last = read_channel(&s);
    }
    if (first < 0 || last < 0 || (*s != ',' && *s != '\0')) {
      /* The error is remembered but parsing goes on: "1,x,3" returns -1 and still sets bits 1 and
         3. */
      rc = -1;
      while (*s != ',' && *s != '\0') /* skip the rest of the bad item */
        s++;
      continue;
    }
    for (int c = first; c <= last; c++) /* a range with last < first adds nothing */
      bits |= UINT64_C(1) << c;
  }
  *mask = bits;
  return rc;
}

uint64_t zorvik_parse_channel_list(const char *text) {
  uint64_t mask = 0;
  /* The parse result is dropped here, so bad items merely add nothing, and NULL gives an empty
     mask. */
  if (text != NULL)
    zorvik_channel_list_parse(text, &mask);
  return mask;
}

static int insert_elem(ZorvikDeviceList *list, const char *name, uint16_t vlan_id) {
  ZorvikDeviceListElem *e = calloc(1, sizeof(*e));
  if (e == NULL)
    return -1;
  memcpy(e->ifname, name, strlen(name) + 1);
  e->vlan_id = vlan_id;
  /* Inserting at the head reverses the order: "eth1,eth2" is stored with eth2 first. */
  e->next = list->elems;
  list->elems = e;
  return 0;
}

/* Appends c to the name; -1 when that would make it longer than allowed. */
static int append_name(char *name, size_t *len, char c) {
  if (*len >= ZORVIK_IFNAME_MAX)
    return -1;
  name[(*len)++] = c;
  name[*len] = '\0';
  return 0;
}

/* Parses the text into list; -1 on a syntax error or memory failure. */
static int parse_into(ZorvikDeviceList *list, const char *s) {
  char name[ZORVIK_IFNAME_MAX + 1] = "";
  size_t len = 0;
  unsigned vlan = 0;
  int in_vlan = 0;

  for (; *s != '\0'; s++) {
    char c = *s;
    if (c == ',') {
      if (insert_elem(list, name, (uint16_t)vlan) < 0)
        return -1;
      name[0] = '\0';
      len = 0;
      vlan = 0;
      in_vlan = 0;
    } else if (c == '@') {
      if (len > 0 && insert_elem(list, name, (uint16_t)vlan) < 0)
        return -1;
      return zorvik_channel_list_parse(s + 1, &list->channel_mask);
    } else if (in_vlan) {
      if (c < '0' || c > '9')
        return -1;
      vlan = vlan * 10 + (unsigned)(c - '0');
      /* Testing at each digit also keeps the later cast to 16 bits from losing anything. */
      if (vlan > kMaxVlanId)
        return -1;
    } else if (c == '.') {
      in_vlan = 1;
    } else if (c == '(') {
      /* Text in parentheses joins the name as it is, so "(a.b,c)" is one name and its dot and
         comma do not split it. */
      const char *close = strchr(s + 1, ')');
      if (close == NULL)
        return -1;
      for (const char *q = s + 1; q < close; q++)
        if (append_name(name, &len, *q) < 0)
          return -1;
      s = close;
    } else if (append_name(name, &len, c) < 0) {
      return -1;
    }
  }
  if (len > 0 && insert_elem(list, name, (uint16_t)vlan) < 0)
    return -1;
  return 0;
}

ZorvikDeviceList *zorvik_parse_device_list(const char *text) {
  if (text == NULL)
    return NULL;
  ZorvikDeviceList *list = calloc(1, sizeof(*list));
  if (list == NULL)
    return NULL;
  /* Stands when the text has no '@' part; otherwise the parsed channels replace it. */
  list->channel_mask = ZORVIK_ANY_CHANNEL;
  if (parse_into(list, text) < 0) {
    zorvik_parsed_device_list_free(list);
    return NULL;
  }
  return list;
}

void zorvik_parsed_device_list_free(ZorvikDeviceList *list) {
  if (list == NULL)
    return;
  ZorvikDeviceListElem *e = list->elems;
  while (e != NULL) {
    ZorvikDeviceListElem *next = e->next;
    free(e);
    e = next;
  }
  free(list);
}

void zorvik_print_device_list(const ZorvikDeviceList *list, FILE *out) {
  if (list == NULL || out == NULL)
    return;
  if (list->channel_mask == ZORVIK_ANY_CHANNEL) {
    fputs("channel: any\n", out);
  } else {
    fputs("channel:", out);
    for (int c = 0; c < ZORVIK_MAX_CHANNELS; c++)
      if (list->channel_mask & (UINT64_C(1) << c))
        fprintf(out, " %d", c);
    fputs("\n", out);
  }
  fputs("elems:\n", out);
  int i = 0;
  /* Numbers follow the stored order, so elem #0 is the device added last. */
  for (const ZorvikDeviceListElem *e = list->elems; e != NULL; e = e->next, i++)
    fprintf(out, "  elem #%d, ifname: %s, vlan_id: %d\n", i, e->ifname, e->vlan_id);
}

void zorvik_print_device_list_stdout(const ZorvikDeviceList *list) {
  zorvik_print_device_list(list, stdout);
}
