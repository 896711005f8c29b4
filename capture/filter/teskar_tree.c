/* Tree and node life, the depth check and the helpers of the constructors. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filter/teskar_parse_internal.h"

/* Debug lines name this source `rules` and the line they come from. */
#define TESKAR_DEBUG(format, ...) printf("[debug][%s:%d] " format, "rules", __LINE__, ##__VA_ARGS__)

/* Manages the life of filter trees: nodes are released and copied recursively, and a copied tree
   gets a newly built program instead of sharing the old one. The depth check works from the leaves
   up, writing each node's level and the tree's all_negated flag. Release accepts null and
   half-built nodes, which the copy relies on when memory runs out. Two address helpers stand apart
   from the trees. */
void teskar_node_release(TeskarNode *node) {
  if (!node)
    return;
  free(node->custom_name);
  free(node->custom_value);
  teskar_node_release(node->left);
  teskar_node_release(node->right);
  free(node);
}

void teskar_tree_release(TeskarTree *tree) {
  if (!tree)
    return;
  teskar_node_release(tree->root);
  teskar_program_release(tree->program);
  free(tree);
}

TeskarNode *teskar_node_new(void) {
  return calloc(1, sizeof(TeskarNode));
}

static TeskarNode *copy_node(const TeskarNode *node) {
  TeskarNode *copy = malloc(sizeof(*copy));
  if (!copy)
    return NULL;
  *copy = *node;
  /* Cleared before anything is duplicated, so that a release after a failure frees only what the
     copy owns and not the source's strings and children. */
  copy->custom_name = NULL;
  copy->custom_value = NULL;
  copy->left = NULL;
  copy->right = NULL;
  if ((node->custom_name && !(copy->custom_name = strdup(node->custom_name))) ||
      (node->custom_value && !(copy->custom_value = strdup(node->custom_value))) ||
      (node->left && !(copy->left = copy_node(node->left))) ||
      (node->right && !(copy->right = copy_node(node->right)))) {
    teskar_node_release(copy);
    return NULL;
  }
  return copy;
}

TeskarNode *teskar_node_copy(const TeskarNode *node) {
  if (!node)
    return NULL;
  TeskarNode *copy = copy_node(node);
  if (!copy)
    fputs("Error in memory allocation\n", stderr);
  return copy;
}

TeskarTree *teskar_tree_copy(const TeskarTree *tree) {
  if (!tree)
    return NULL;
  TeskarTree *copy = calloc(1, sizeof(*copy));
  if (!copy)
    return NULL;
  copy->root = teskar_node_copy(tree->root);
  /* A null root is a valid empty tree; only a root that the source has and the copy lacks means
     failure. */
  if ((tree->root && !copy->root) || teskar_program_build(copy, NULL) != 0) {
    teskar_tree_release(copy);
    return NULL;
  }
  return copy;
}

static int depth_check(TeskarTree *tree, TeskarNode *node, int max_levels) {
  if (!node) {
    TESKAR_DEBUG("Empty operator subtree\n");
    return 0;
  }
  switch (node->kind) {
  case TESKAR_EMPTY:
    node->level = 0;
    return 1;
  case TESKAR_PRIMITIVE:
    if (!node->negated)
      tree->all_negated = 0;
    node->level = 0;
    return 1;
  case TESKAR_AND:
  case TESKAR_OR:
    if (!depth_check(tree, node->left, max_levels) || !depth_check(tree, node->right, max_levels))
      return 0;
    node->level = node->left->level > node->right->level ? node->left->level : node->right->level;
    /* An AND directly above an OR costs one level, other pairings none. For a AND (b OR (c AND (d
       OR e))) the levels are 0 for d OR e, 1 for the inner AND, 1 for the outer OR and 2 for the
       root. */
    if (node->kind == TESKAR_AND && (node->left->kind == TESKAR_OR || node->right->kind == TESKAR_OR))
      node->level++;
    if (node->level > max_levels) {
      TESKAR_DEBUG("Too many nested levels (%d) or different operators mixed: not supported with capture "
                   "filters\n",
                   node->level);
      return 0;
    }
    return 1;
  default:
    TESKAR_DEBUG("Unexpected node type\n");
    return 0;
  }
}

int teskar_tree_depth_check(TeskarTree *tree, int max_levels) {
  /* Cleared by the first primitive that is not negated. It speaks for the whole tree only when the
     check succeeds, since a failure ends the walk early. */
  tree->all_negated = 1;
  return depth_check(tree, tree->root, max_levels);
}

/* Reads up to four decimal parts into the low end of value: "10.1" gives 0x0A01 and 16 bits. */
int teskar_parse_dotted_net(const char *text, uint32_t *value, int *bits) {
  uint32_t v = 0;
  int parts = 0, cut = 0;
  const char *s = text;
  while (parts < 4 && *s >= '0' && *s <= '9') {
    uint32_t part = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
      /* A part of 300 sets cut and is kept as 300 & 0xff = 44; value and bits are written even
         when -1 is returned. */
      if (part * 10 + (uint32_t)(*s - '0') > 255)
        cut = 1;
      part = (part * 10 + (uint32_t)(*s - '0')) & 0xff;
    }
    v = v << 8 | part;
    parts++;
    if (*s != '.')
      break;
    s++;
  }
  *value = v;
  *bits = parts * 8;
  return cut ? -1 : 0;
}

int teskar_ipv6_is_zero(const uint8_t address[16]) {
  for (int i = 0; i < 16; i++)
    if (address[i])
      return 0;
  return 1;
}
