/* The block form of a rule list: a chain of blocks whose AND is the filter,
 * each block an OR of rules, packed into one allocation at the end. */
#include <stdlib.h>
#include <string.h>

#include "filter/teskar_rules_internal.h"

void teskar_rule_blocks_release(TeskarRuleBlock *chain) {
  while (chain) {
    TeskarRuleBlock *next = chain->next;
    teskar_rule_list_release(chain->rules);
    free(chain);
    chain = next;
  }
}

void teskar_packed_rules_release(TeskarRuleBlock *packed) {
  free(packed);
}

static TeskarRule *last_rule(TeskarRule *list) {
  while (list->next)
    list = list->next;
  return list;
}

static int any_negated(const TeskarRule *list) {
  for (; list; list = list->next)
    if (list->negated)
      return 1;
  return 0;
}

static TeskarRuleBlock *single_block(const TeskarNode *node) {
  TeskarRuleBlock *block = calloc(1, sizeof(*block));
  TeskarRule *rule = calloc(1, sizeof(*rule));
  if (!block || !rule || (node->kind == TESKAR_PRIMITIVE && teskar_rule_from_node(rule, node) != 0)) {
    free(block);
    teskar_rule_list_release(rule);
    return NULL;
  }
  block->rules = rule;
  return block;
}

/* OR: the alternatives of two single blocks in one block. A side of more
 * blocks is an AND that one block of alternatives cannot hold. */
static TeskarRuleBlock *or_blocks(TeskarRuleBlock *left, TeskarRuleBlock *right) {
  if (left->next || right->next ||
      teskar_rule_list_length(left->rules) + teskar_rule_list_length(right->rules) >= TESKAR_RULES_MAX) {
    TESKAR_RULES_DEBUG("Error merging OR blocks\n");
    teskar_rule_blocks_release(left);
    teskar_rule_blocks_release(right);
    return NULL;
  }
  last_rule(left->rules)->next = right->rules;
  right->rules = NULL;
  teskar_rule_blocks_release(right);
  return left;
}

/* AND: two single blocks, one of one rule, cross into one block when no
 * rule is negated (a merge cannot hold a NOT); anything else is chained. */
static TeskarRuleBlock *and_blocks(TeskarRuleBlock *left, TeskarRuleBlock *right) {
  if (!left->next && !right->next && (!left->rules->next || !right->rules->next) &&
      !any_negated(left->rules) && !any_negated(right->rules)) {
    left->rules = teskar_rule_list_cross(left->rules, right->rules);
    right->rules = NULL;
    teskar_rule_blocks_release(right);
    if (!left->rules) {
      TESKAR_RULES_DEBUG("Error merging AND block into rule list\n");
      teskar_rule_blocks_release(left);
      return NULL;
    }
    return left;
  }
  TeskarRuleBlock *end = left;
  while (end->next)
    end = end->next;
  end->next = right;
  return left;
}

TeskarRuleBlock *teskar_node_to_rule_blocks(const TeskarNode *node) {
  if (!node)
    return NULL;
  switch (node->kind) {
  case TESKAR_EMPTY:
  case TESKAR_PRIMITIVE:
    return single_block(node);
  case TESKAR_AND:
  case TESKAR_OR: {
    if (node->negated) {
      TESKAR_RULES_DEBUG("Negated operator cannot be expressed with wildcard filters\n");
      return NULL;
    }
    TeskarRuleBlock *left = teskar_node_to_rule_blocks(node->left);
    TeskarRuleBlock *right = left ? teskar_node_to_rule_blocks(node->right) : NULL;
    if (!right) {
      teskar_rule_blocks_release(left);
      return NULL;
    }
    return node->kind == TESKAR_OR ? or_blocks(left, right) : and_blocks(left, right);
  }
  default:
    TESKAR_RULES_DEBUG("Unexpected node type\n");
    return NULL;
  }
}

/* Bytes of the packed form: per block its header, its rules and their
 * byte tests (every record a multiple of the pointer size). */
static size_t packed_size(const TeskarRuleBlock *chain) {
  size_t size = 0;
  for (; chain; chain = chain->next) {
    size += sizeof(TeskarRuleBlock);
    for (const TeskarRule *r = chain->rules; r; r = r->next) {
      size += sizeof(TeskarRule);
      for (const TeskarByteTest *t = r->bytes; t; t = t->next)
        size += sizeof(TeskarByteTest);
    }
  }
  return size;
}

TeskarRuleBlock *teskar_pack_rule_blocks(TeskarRuleBlock *chain) {
  if (!chain)
    return NULL;
  char *packed = malloc(packed_size(chain));
  if (!packed) {
    teskar_rule_blocks_release(chain);
    return NULL;
  }
  char *at = packed;
  TeskarRuleBlock *previous = NULL;
  for (const TeskarRuleBlock *b = chain; b; b = b->next) {
    TeskarRuleBlock *block = (TeskarRuleBlock *)at;
    at += sizeof(*block);
    *block = (TeskarRuleBlock){NULL, NULL};
    if (previous)
      previous->next = block;
    previous = block;
    TeskarRule **rule_link = &block->rules;
    for (const TeskarRule *r = b->rules; r; r = r->next) {
      TeskarRule *rule = (TeskarRule *)at;
      at += sizeof(*rule);
      *rule = *r;
      rule->next = NULL;
      rule->bytes = NULL;
      *rule_link = rule;
      rule_link = &rule->next;
      TeskarByteTest **test_link = &rule->bytes;
      for (const TeskarByteTest *t = r->bytes; t; t = t->next) {
        TeskarByteTest *test = (TeskarByteTest *)at;
        at += sizeof(*test);
        *test = *t;
        test->next = NULL;
        *test_link = test;
        test_link = &test->next;
      }
    }
  }
  teskar_rule_blocks_release(chain);
  return (TeskarRuleBlock *)packed;
}

TeskarRuleBlock *teskar_tree_to_packed_rules(TeskarTree *tree) {
  if (!tree || !teskar_tree_depth_check(tree, 1))
    return NULL;
  return teskar_pack_rule_blocks(teskar_node_to_rule_blocks(tree->root));
}
