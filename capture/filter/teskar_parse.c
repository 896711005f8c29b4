/* teskar_tree_from_text: the parse driver, its allocator and its error
 * routine. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filter/teskar_parse_internal.h"

/* One parse at a time in the whole process. */
static pthread_rwlock_t parse_lock = PTHREAD_RWLOCK_INITIALIZER;

/* Every parse starts from this set: it is copied into the parse state before the scanner runs. */
const TeskarQualifiers teskar_undefined_qualifiers = {255, 255, 255, 0};

/* Fails the allocation the options ask to fail; counts every request. */
static int allocation_fails(TeskarParse *p) {
  if (!p)
    return 0;
  /* The index counts from zero and includes requests that are made to fail. In a text parse index
     0 is the tree itself, so fail_allocation = 0 fails before the lock is taken, and a negative
     value fails nothing. */
  long index = p->allocations++;
  return p->options && p->options->fail_allocation == index;
}

void *teskar_mem_alloc(TeskarParse *p, size_t size) {
  if (allocation_fails(p))
    return NULL;
  return malloc(size);
}

void *teskar_mem_zalloc(TeskarParse *p, size_t size) {
  if (allocation_fails(p))
    return NULL;
  return calloc(1, size);
}

void *teskar_mem_realloc(TeskarParse *p, void *ptr, size_t size) {
  if (allocation_fails(p))
    return NULL;
  /* On failure the old block is untouched and still belongs to the caller. */
  return realloc(ptr, size);
}

void teskar_mem_free(TeskarParse *p, void *ptr) {
  (void)p;
  free(ptr);
}

char *teskar_mem_strdup(TeskarParse *p, const char *text) {
  size_t len = strlen(text) + 1;
  char *copy = teskar_mem_alloc(p, len);
  if (copy)
    memcpy(copy, text, len);
  return copy;
}

void teskar_syntax_error(TeskarParse *p, const char *format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  size_t len = strlen(text);
  /* Trailing newlines go, so the report callback gets the bare message; text beyond 2047 bytes has
     already been cut. */
  while (len > 0 && text[len - 1] == '\n')
    text[--len] = '\0';
  p->errors++;
  if (p->options && p->options->report)
    p->options->report(text, p->options->report_arg);
}

void teskar_memory_error(TeskarParse *p) {
  fputs("Error in memory allocation\n", stderr);
  teskar_syntax_error(p, "Error in memory allocation");
}

/* Header and text share one block, so a single free releases both. The text needs no terminator of
   its own, since len bounds the copy. */
const char *teskar_save_text(TeskarParse *p, const char *text, size_t len) {
  TeskarText *t = teskar_mem_alloc(p, sizeof(*t) + len + 1);
  if (!t)
    return NULL;
  memcpy(t->text, text, len);
  t->text[len] = '\0';
  t->next = p->texts;
  p->texts = t;
  return t->text;
}

static void release_texts(TeskarParse *p) {
  while (p->texts) {
    TeskarText *next = p->texts->next;
    teskar_mem_free(p, p->texts);
    p->texts = next;
  }
}

void teskar_parse_set_root(TeskarParse *p, TeskarNode *root) {
  p->root = root;
  /* Kept apart from the pointer so that the driver can tell a parse that never delivered a root
     from one that delivered NULL. */
  p->root_set = 1;
}

/* Runs scanner and parser over a private copy of the text. */
static void run_parse(TeskarParse *p, const char *text) {
  size_t len = strlen(text);
  char *copy = teskar_mem_alloc(p, len + 2);
  if (!copy) {
    teskar_memory_error(p);
    return;
  }
  memcpy(copy, text, len);
  copy[len] = copy[len + 1] = '\0';
  if (teskar_scanner_open(p, copy, len + 2) == 0) {
    /* A parser failure that counted no error is counted here, because the driver judges the result
       by the error count alone. */
    if (teskar_parse(p) != 0 && p->errors == 0)
      teskar_syntax_error(p, "syntax error");
  }
  teskar_scanner_close(p);
  teskar_mem_free(p, copy);
  /* Saved token texts die here while the nodes live on, so a node must hold its own copy of any
     string it keeps. */
  release_texts(p);
}

TeskarTree *teskar_tree_from_text_with(const char *text, TeskarL7Resolver resolver,
                                       TeskarParseOptions *options) {
  TeskarParse parse;
  memset(&parse, 0, sizeof(parse));
  parse.options = options;

  TeskarTree *tree = teskar_mem_zalloc(&parse, sizeof(*tree));
  if (!tree) {
    if (options)
      options->allocations = parse.allocations;
    return NULL;
  }

  /* The report callback can run while this lock is held, so it must not start another parse. */
  pthread_rwlock_wrlock(&parse_lock);
  parse.resolver = resolver;
  parse.quals = teskar_undefined_qualifiers;
  run_parse(&parse, text);
  if (parse.errors) {
    teskar_node_release(parse.root);
    parse.root = NULL;
  } else if (!parse.root_set) {
    /* Text that parses without error but sets no root yields a single fresh node, so it is
       accepted. If that allocation fails the root stays NULL and the tree is refused below. */
    parse.root = teskar_node_alloc(&parse);
  }
  tree->root = parse.root;
  if (tree->root && teskar_program_build(tree, &parse) != 0) {
    teskar_memory_error(&parse);
    teskar_node_release(tree->root);
    tree->root = NULL;
  }
  if (options)
    options->allocations = parse.allocations;
  pthread_rwlock_unlock(&parse_lock);

  /* A counted error never leaves a root; so a tree without one is refused. */
  if (!tree->root) {
    free(tree);
    return NULL;
  }
  return tree;
}

TeskarTree *teskar_tree_from_text(const char *text, TeskarL7Resolver resolver) {
  return teskar_tree_from_text_with(text, resolver, NULL);
}
